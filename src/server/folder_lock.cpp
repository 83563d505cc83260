#include "server/folder_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::server {

Result<FileLock> lock_server_folder(fs::path const& server_folder)
{
    auto path = server_folder / folder_lock_name;
    // Never through a link: the lock is a file of this folder, and one placed elsewhere would guard nothing.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); // flock needs no write access
    if (fd < 0) {
        int e = errno;
        struct stat st { };
        if (e == ENOENT && ::stat(server_folder.c_str(), &st) != 0)
            return FileLock {};
        return fail("서버 폴더를 잠그지 못했어요", path.string() + ": " + error_text({ e, std::system_category() }));
    }
    FileLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EINTR)
            continue;
        if (e == EWOULDBLOCK)
            return fail("다른 작업이 진행 중이에요", "another copy of the program holds " + path.string());
        // A file system that keeps no locks: the job goes on as it did before there was a lock.
        if (e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS)
            return FileLock {};
        return fail("서버 폴더를 잠그지 못했어요", path.string() + ": " + error_text({ e, std::system_category() }));
    }
    return lock;
}

awaitable<Result<std::shared_ptr<FolderHold>>> hold_server_folder(Core& core, fs::path const& server_folder)
{
    // The folder is known by what it is, not by its path: one reached under another name (a link, a second
    // server's record of the same folder) is the same folder and the same lock file.
    struct stat st { };
    bool known = ::stat(server_folder.c_str(), &st) == 0;
    auto device = static_cast<std::uint64_t>(st.st_dev);
    auto inode = static_cast<std::uint64_t>(st.st_ino);
    if (known) {
        auto s = co_await core.state.lock();
        std::erase_if(s->folder_holds, [](auto const& weak) { return weak.expired(); });
        for (auto const& weak : s->folder_holds) {
            auto held = weak.lock();
            if (held && held->device == device && held->inode == inode)
                co_return held;
        }
    }
    // Outside the core lock: it opens a file, which on a network folder may take a while.
    auto locked = lock_server_folder(server_folder);
    if (!locked)
        co_return std::move(locked).failure();
    auto hold = std::make_shared<FolderHold>();
    hold->lock = std::move(*locked);
    if (known) {
        hold->device = device;
        hold->inode = inode;
        auto s = co_await core.state.lock();
        s->folder_holds.push_back(hold);
    }
    co_return hold;
}

} // namespace tarnwick::server
