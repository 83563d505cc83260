#pragma once

#include "util/fs.hpp"
#include "util/result.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnwick::update {

// A tree installed from a release package (ROOT/bin/tarnwick, ROOT/share/...), which an update replaces whole.
struct Installation {
    fs::path root;
    fs::path executable; // ROOT/bin/NAME
};

// Present only in trees unpacked from a release package: a tree that a package manager or `cmake --install`
// laid out (for example under /usr) has no marker and is never replaced. The release script writes it: a few
// lines of text, then the line "files:" and every entry of the package's tree, one a line, relative to the
// tree with "/" between names and a final "/" on folders (the marker itself included).
inline constexpr std::string_view self_update_marker = "share/tarnwick/self-update";

// The entries that a marker's text lists; none when it has no list (packages made before it carried one) or
// an entry is not a plain relative path.
std::optional<std::set<std::string>> marker_entries(std::string_view marker);

// The installation of `executable` when it is a self-updating tree that this user may replace; otherwise a
// failure that says why ("이 설치본은 스스로 업데이트할 수 없어요" with the detail beneath). A tree is replaced
// only while it holds nothing but the entries its marker lists, and never when the data folder lies inside it:
// a package unpacked straight into a shared prefix such as ~/.local must not take that prefix's other files
// (or the worlds) with it. Blocking: walks the whole tree, and stops at the first entry it cannot account for.
Result<Installation> replaceable_installation(fs::path const& executable, fs::path const& data_dir);

// Beside the installation, on the same file system: ROOT.update. Everything of an update that is not yet
// verified stays inside it.
fs::path staging_folder(Installation const& installation);

// Makes the staging folder anew: whatever is at its path is removed first, except a link, which is refused
// (left as it is), as is anything that cannot be removed. The new folder is this user's, mode 0700.
Status prepare_staging(fs::path const& staging);

// Puts the staged tree in place of `root` and then removes the old tree (failures of that removal are
// ignored). The file system's atomic exchange is used where it has one; otherwise `swap_by_renames`.
Status swap_in(fs::path const& staged, fs::path const& root);

// ROOT to ROOT.old, then the staged tree to ROOT; when the second rename fails, ROOT.old is put back. The old
// tree is removed only once the new one is in place.
Status swap_by_renames(fs::path const& staged, fs::path const& root);

} // namespace tarnwick::update
