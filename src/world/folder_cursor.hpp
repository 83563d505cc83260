#pragma once

// Folders reached by handles: a world may nest deeper than the longest path the system accepts (4,096 bytes),
// so the backup, the deletion and the archive reader open each folder from its parent's descriptor, one name at
// a time, and never build a path to hand to the system.

#include "util/fs.hpp"
#include "util/result.hpp"
#include "world/archive_io.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::world {

using SharedFd = std::shared_ptr<archive_io::Fd const>;

// A folder below an open folder, by the names of the folders on the way (none: the open folder itself).
struct FolderAt {
    SharedFd root;
    std::vector<std::string> components;
};

// Opens folders below open folders. Each name on the way must be a folder, never a link (a link there fails
// with ELOOP or ENOTDIR), so a folder is never reached through something swapped in behind the caller's back.
// The folders on the way to the last one stay open, up to `max_held`, so the next folder of a walk in depth
// order costs one or two opens; deeper folders are reached again from the deepest one held. One thread.
class FolderCursor {
public:
    // The folder's descriptor, owned by the cursor and valid until its next call; a failure carries the
    // system's text for the name that could not be opened.
    Result<int> open(FolderAt const& at);
    // The system's error number of the last open that failed.
    int last_error() const { return m_error; }

private:
    static constexpr std::size_t max_held = 64;

    int current() const;

    SharedFd m_root;
    // The names of the folder last opened; m_held[i] is the folder of the first i + 1 names, and m_tail the
    // folder of all of them when they are more than m_held holds.
    std::vector<std::string> m_path;
    std::vector<archive_io::Fd> m_held;
    archive_io::Fd m_tail;
    int m_error { 0 };
};

// Where an open file or folder is now, every link resolved, as the system names it; none when the system
// cannot say (a path longer than it gives, or no /proc).
std::optional<fs::path> path_of(int fd);

} // namespace tarnwick::world
