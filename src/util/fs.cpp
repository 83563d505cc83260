#include "util/fs.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

bool path_within(fs::path const& inner, fs::path const& outer)
{
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty())
            continue;
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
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

namespace {

    // Links followed before a write gives up, as the system does for a path (its own limit is 40).
    constexpr int max_link_hops = 40;

    // The file a write lands in: the path itself, or for a symbolic link the file it finally points to, each
    // relative link text read from the link's own folder. A target that does not exist yet is where the new
    // file goes, as opening the link would create it.
    Result<fs::path> write_target(fs::path path)
    {
        for (int hop = 0; hop <= max_link_hops; ++hop) {
            struct stat st { };
            if (::lstat(path.c_str(), &st) != 0) {
                if (errno == ENOENT)
                    return path;
                return fail(error_text(last_error()));
            }
            if (!S_ISLNK(st.st_mode))
                return path;
            std::error_code ec;
            auto text = fs::read_symlink(path, ec);
            if (ec)
                return fail(error_text(ec));
            path = text.is_absolute() ? text : path.parent_path() / text;
        }
        return fail(error_text({ ELOOP, std::system_category() }));
    }

    // "PID-N" (two groups) or "PID-N-R" (three) of decimal digits; the first is the process id.
    std::optional<long> pid_of_groups(std::string_view text, int groups)
    {
        std::optional<long> pid;
        for (int i = 0; i < groups; ++i) {
            auto dash = i + 1 < groups ? text.find('-') : text.size();
            if (dash == std::string_view::npos)
                return std::nullopt;
            auto digits = text.substr(0, dash);
            if (digits.empty() || digits.size() > 19
                || digits.find_first_not_of("0123456789") != std::string_view::npos)
                return std::nullopt;
            if (i == 0) {
                // A process id is a positive int; anything else (0 and -1 included) names no process.
                if (digits.size() > 10)
                    return std::nullopt;
                auto value = std::stoll(std::string(digits));
                if (value <= 0 || value > std::numeric_limits<pid_t>::max())
                    return std::nullopt;
                pid = static_cast<long>(value);
            }
            text.remove_prefix(std::min(text.size(), dash + 1));
        }
        return pid;
    }

    // Whether a process of that id exists: one of another user answers EPERM, and counts.
    bool process_exists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

} // namespace

Result<bool> rename_no_replace(fs::path const& from, fs::path const& to)
{
    auto failed = [](int e) { return fail(error_text({ e, std::system_category() })); };
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return failed(errno);
    struct stat st { };
    if (::lstat(from.c_str(), &st) != 0)
        return failed(errno);
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), 0700) != 0)
            return errno == EEXIST ? Result<bool>(false) : failed(errno);
    } else {
        int claim = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (claim < 0)
            return errno == EEXIST ? Result<bool>(false) : failed(errno);
        ::close(claim);
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        auto e = errno;
        if (S_ISDIR(st.st_mode))
            ::rmdir(to.c_str());
        else
            ::unlink(to.c_str());
        return failed(e);
    }
    return true;
}

std::optional<long> owned_temp_pid(std::string_view name)
{
    // Only the program's own form: a user's dated copies ("ops.json.copy-2023-12-25", "notes.tmp-1999-12")
    // look like other temporary names and must never be taken for leftovers.
    constexpr std::string_view own_prefix = ".tarnwick-";
    auto base = name.ends_with(".part") ? name.substr(0, name.size() - 5) : name;
    if (!base.starts_with(own_prefix))
        return std::nullopt;
    auto rest = base.substr(own_prefix.size());
    auto dash = rest.find('-');
    auto tag = rest.substr(0, dash);
    if (dash == std::string_view::npos || tag.empty()
        || tag.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string_view::npos)
        return std::nullopt;
    return pid_of_groups(rest.substr(dash + 1), 2);
}

std::size_t remove_stale_temp_files(fs::path const& folder)
{
    std::size_t removed = 0;
    auto const self = static_cast<long>(::getpid());
    auto const now = std::chrono::system_clock::now();
    auto const where = folder.empty() ? fs::path(".") : folder;
    // A folder that is a link leads to a place of the user's choosing: nothing there is swept.
    struct stat folder_st { };
    if (::lstat(where.c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode))
        return 0;
    std::error_code ec;
    fs::directory_iterator it(where, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto const& path = it->path();
        auto pid = owned_temp_pid(path.filename().native());
        if (!pid || *pid == self)
            continue;
        // Not following a link: only a plain file of this user is a temporary file this program made.
        struct stat st { };
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        auto changed
            = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (now - changed < stale_temp_age)
            continue;
        if (process_exists(*pid))
            continue;
        if (::unlink(path.c_str()) == 0)
            ++removed;
    }
    return removed;
}

fs::path owned_temp_path(fs::path const& folder, std::string_view tag)
{
    static std::atomic<std::uint64_t> counter { 0 };
    return folder
        / (".tarnwick-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
}

Status write_file_atomic(fs::path const& path, std::string_view bytes, FileMode mode, AtLink at_link)
{
    auto resolved = at_link == AtLink::Replace ? Result<fs::path>(path) : write_target(path);
    if (!resolved)
        return std::move(resolved).failure();
    auto const& target = *resolved;
    // Only a folder reached without a link is tidied: the folder a link leads to is the user's own.
    if (target == path)
        remove_stale_temp_files(target.parent_path());

    // The permission bits of the file being replaced (a server.properties kept 0600 for its RCON password
    // stays so); a secret is 0600 whatever it was before.
    std::optional<mode_t> keep;
    if (mode == FileMode::OwnerOnly) {
        keep = 0600;
    } else {
        // A link being replaced is no file of ours to keep: lstat sees the link, not the file it leads to.
        struct stat st { };
        auto found = at_link == AtLink::Replace ? ::lstat(target.c_str(), &st) : ::stat(target.c_str(), &st);
        if (found == 0 && S_ISREG(st.st_mode))
            keep = st.st_mode & 0777;
    }

    auto tmp = owned_temp_path(target.parent_path(), "write");
    int fd = ::open(
        tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode == FileMode::OwnerOnly ? 0600 : 0644);
    if (fd < 0)
        return fail(error_text(last_error()));
    auto cleanup = [&](std::error_code ec) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(error_text(ec));
    };
    // fchmod, unlike the mode given to open, is not narrowed by the umask: the bits stay exactly as they were.
    if (keep && ::fchmod(fd, *keep) != 0)
        return cleanup(last_error());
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
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        auto ec = last_error();
        ::unlink(tmp.c_str());
        return fail(error_text(ec));
    }
    return {};
}

namespace {

    // Reads a folder stream to its end and closes it. A read that fails is tried again: a file system that
    // cannot read one entry or one block goes on with the next, and the entries after it still count. A stream
    // that fails this many times in a row is broken.
    FolderListing read_listing(DIR* dir, std::string const& shown)
    {
        constexpr int max_failed_reads = 8;
        FolderListing listing;
        int failed = 0;
        for (;;) {
            errno = 0;
            dirent const* entry = ::readdir(dir);
            if (!entry && errno == 0)
                break;
            if (!entry) {
                if (!listing.error)
                    listing.error = shown + ": " + error_text(last_error());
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

} // namespace

Result<FolderListing> list_folder(fs::path const& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return fail(folder.string() + ": " + error_text(last_error()));
    return read_listing(dir, folder.string());
}

Result<FolderListing> list_open_folder(int folder, std::string const& shown)
{
    // A descriptor of its own: the stream reads from its own place, and closing it leaves `folder` open.
    int own = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0)
        return fail(shown + ": " + error_text(last_error()));
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        auto ec = last_error();
        ::close(own);
        return fail(shown + ": " + error_text(ec));
    }
    return read_listing(dir, shown);
}

FileLock::FileLock(FileLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLock wait_for_folder_lock(fs::path const& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) { }
    if (rc != 0) {
        ::close(fd);
        return {};
    }
    return FileLock(fd);
}

void FileLock::release()
{
    // Closing the one descriptor ends the flock.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace tarnwick
