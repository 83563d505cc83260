#pragma once

#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

namespace fs = std::filesystem;

// The whole file as bytes; the failure's message is the system's error text.
Result<std::string> read_file(fs::path const& path);

// Whether `inner` is `outer` or lies below it, compared by components as written (resolve links first where
// they matter). Empty components (a trailing "/") are passed over.
bool path_within(fs::path const& inner, fs::path const& outer);

enum class FileMode {
    Normal,
    OwnerOnly, // 0600: the file holds a secret
};

// What a write does with a path that is a symbolic link.
enum class AtLink {
    // Writes the file the link finally points to: a file the user edits through the program (server.properties,
    // the player lists) and shares between servers by a link stays shared.
    WriteThrough,
    // Puts the new file where the link was and leaves what it pointed to alone: a file the program makes whole
    // from something else (the icon from a picture) never lands in a file of the user's elsewhere.
    Replace,
};

// Writes the bytes to a temporary file (owned_temp_path, tag "write") beside the file, flushes it and renames it
// into place, so a crash or a full disk never leaves a truncated file. The folder must exist.
// - An existing file keeps its permission bits; a new one is 0644 (less the umask), and OwnerOnly is always 0600.
//   A link that is replaced gives its place, not its target's bits, so the new file is a new one.
// - A path that is a symbolic link: see AtLink. Written through, the temporary file goes in the final file's own
//   folder and the link stays a link.
// - Leftovers of earlier writes cut short in the file's folder are removed first (remove_stale_temp_files), but
//   not in the folder a link leads to.
Status write_file_atomic(fs::path const& path, std::string_view bytes, FileMode mode = FileMode::Normal,
    AtLink at_link = AtLink::WriteThrough);

// A short name of the program's own in `folder` for a file that is being made (a download, a copy):
// ".tarnwick-TAG-PID-N". It stays far below the length limit whatever the final name is, and never ends in a
// content ending (".jar", ".zip"), so the game never loads an unfinished file. TAG is lower-case letters.
fs::path owned_temp_path(fs::path const& folder, std::string_view tag);

// Gives `from` (a file or a folder) the name `to` unless something already holds it: true when moved, false when
// the name is taken, whose holder stays as it was. The system's rename that never replaces; where the file
// system lacks it, the name is first claimed by an exclusive create (a new file, or a new empty folder for a
// folder) and the one rename then replaces only that claim. A failure's message is the system's error text.
Result<bool> rename_no_replace(fs::path const& from, fs::path const& to);

// The process id in a temporary name of this program, or none for any other name. Only the one form that
// nothing but this program makes counts: .tarnwick-TAG-PID-N of owned_temp_path, also with a download's ".part"
// after it. Names other programs and users make alike ("ops.json.copy-2023-12-25") are never the program's.
std::optional<long> owned_temp_pid(std::string_view file_name);

// Removes the temporary files of this program in `folder` (not below it, and nothing when `folder` is itself a
// link) that a crash left behind: plain files of this user, named by owned_temp_pid, whose process no longer
// runs and which have not changed for `stale_temp_age`. A live process of that id (its own or one that reused
// the id) keeps the file, and so does a recent file, which may belong to a copy of the program that this one
// cannot see (another machine on a shared folder, another process namespace). Failures are ignored. Answers how
// many files were removed.
std::size_t remove_stale_temp_files(fs::path const& folder);

// How long a temporary file of a dead process must have stayed unchanged before it is removed.
inline constexpr std::chrono::seconds stale_temp_age { 10 * 60 };

// The system's text for an error code, as the user sees it.
std::string error_text(std::error_code ec);

// The names in a folder ("." and ".." left out), in the order the file system gives them.
struct FolderListing {
    std::vector<std::string> names;
    // The first read that failed. A failed read is retried, so the names after it still come; a caller that
    // must see every entry (an archive, a deletion) treats any error as a failure.
    std::optional<std::string> error;
    // Whether the listing reached the end: false when reads kept failing and it stopped.
    bool complete { true };
};

// Lists a folder; fails only when the folder cannot be opened.
Result<FolderListing> list_folder(fs::path const& folder);

// Lists an open folder, by a descriptor of its own so `folder` is left as it was; `shown` names the folder in
// the listing's errors. A folder reached by handles may lie deeper than any path the system accepts.
Result<FolderListing> list_open_folder(int folder, std::string const& shown);

// An exclusive `flock` held through one open file description of a file. Such a lock is seen by every other
// open of the file, in this process as in another: within one process, only the owner of this object holds it.
// Released when destroyed or moved from; an empty one holds nothing.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd)
        : m_fd(fd)
    {
    }
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(FileLock const&) = delete;
    FileLock& operator=(FileLock const&) = delete;
    ~FileLock() { release(); }

    void release();
    // Whether the lock is held: false where the file system keeps no locks, and once released.
    bool held() const { return m_fd >= 0; }

private:
    int m_fd { -1 };
};

// Waits for an exclusive `flock` on the folder itself, for short read-and-rewrite steps that two copies of the
// program (or two servers sharing a folder) must not interleave. A folder that cannot be opened or locked (a file
// system without locks) gives an empty lock, and the caller goes on unlocked.
FileLock wait_for_folder_lock(fs::path const& folder);

} // namespace tarnwick
