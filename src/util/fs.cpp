#include "util/fs.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

std::string error_text(std::error_code ec)
{
    // Keep the system's wording and its number, as the diagnostics of other tools do.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
    return ec.message();
}

namespace {
    std::error_code last_error() { return { errno, std::system_category() }; }
}

Result<std::string> read_file(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(error_text(last_error()));
    struct stat st { };
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(error_text({ EISDIR, std::system_category() }));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto ec = last_error();
            ::close(fd);
            return fail(error_text(ec));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_file_atomic(fs::path const& path, std::string_view bytes, FileMode mode)
{
    static std::atomic<unsigned> counter { 0 };
    auto tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode == FileMode::OwnerOnly ? 0600 : 0644);
    if (fd < 0)
        return fail(error_text(last_error()));
    auto cleanup = [&](std::error_code ec) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(error_text(ec));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return cleanup(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        return cleanup(last_error());
    if (::close(fd) != 0) {
        auto ec = last_error();
        ::unlink(tmp.c_str());
        return fail(error_text(ec));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        auto ec = last_error();
        ::unlink(tmp.c_str());
        return fail(error_text(ec));
    }
    return {};
}

Result<FolderListing> list_folder(fs::path const& folder)
{
    // A read that fails is tried again: a file system that cannot read one entry or one block goes on with the
    // next, and the entries after it still count. A stream that fails this many times in a row is broken.
    constexpr int max_failed_reads = 8;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return fail(folder.string() + ": " + error_text(last_error()));
    FolderListing listing;
    int failed = 0;
    for (;;) {
        errno = 0;
        dirent const* entry = ::readdir(dir);
        if (!entry && errno == 0)
            break;
        if (!entry) {
            if (!listing.error)
                listing.error = folder.string() + ": " + error_text(last_error());
            if (++failed >= max_failed_reads) {
                listing.complete = false;
                break;
            }
            continue;
        }
        failed = 0;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        listing.names.emplace_back(name);
    }
    ::closedir(dir);
    return listing;
}

} // namespace tarnwick
