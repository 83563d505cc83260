#pragma once

#include "util/fs.hpp"

#include <cstdint>
#include <map>
#include <string>

// What a failed install left in a server folder. An install that fails keeps what it wrote (a jar, the loader's
// installer, eula.txt), and names each of those entries in a marker file with what identifies that very entry, so a
// later install under the same slug may replace them. Anything else there, and any of those entries once replaced or
// changed, is the user's.
namespace tarnwick::install {

// The marker file in the server folder; it goes once an install has finished.
inline constexpr char const* install_marker_name = ".tarnwick.installing";

// What tells one folder entry from another under the same name: a file written again, replaced, copied in from
// elsewhere or made anew by the user has another inode or another change time (which no program can set back).
struct EntryStamp {
    char type { 'o' }; // 'f' a file, 'd' a folder, 'l' a link, 'o' anything else
    std::uint64_t inode { 0 };
    std::uint64_t size { 0 };
    std::int64_t change_seconds { 0 };
    std::int64_t change_nanoseconds { 0 };
    bool operator==(EntryStamp const&) const = default;
};

// Entry name to its stamp.
using FolderStamps = std::map<std::string, EntryStamp>;

// The entries directly in `folder`, links not followed, the marker left out. Empty when the folder is missing or
// cannot be read; an entry that vanishes while it is looked at is left out.
FolderStamps stamp_folder(fs::path const& folder);

// The entries of `folder` that failed installs of ours left there and that are still exactly as they left them.
// A marker in another format, one that cannot be read, or one copied in from another folder vouches for nothing.
FolderStamps own_leftovers(fs::path const& folder);

// After a failed install: names in the marker what the folder now holds of ours: `kept` (earlier failures'
// leftovers, as own_leftovers gave them before the install) where still unchanged, and every entry that is new or
// changed since `before`. With nothing to name, the marker is removed. Nothing happens when the folder is missing.
Status record_leftovers(fs::path const& folder, FolderStamps const& before, FolderStamps const& kept);

} // namespace tarnwick::install
