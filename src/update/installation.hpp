#pragma once

#include "util/fs.hpp"
#include "util/result.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// Held by every folder the updater makes beside an installation, from its making on, with a random token of that
// folder's own. The same token, with the folder's place and identity (device and inode), goes into the program's
// own record of its folders in the data folder. Only a folder that both name alike is the updater's own: a copy
// a user kept of a leftover (its mark and token copied too), or a folder later put at a recorded place, is not.
inline constexpr std::string_view own_folder_mark = ".tarnwick-updater";

// The record of the folders the updater made and has not removed yet, in the data folder.
inline constexpr std::string_view own_folders_record = "updater-folders.json";

// Whether `folder` is one the updater made: a folder (not a link) of this user's whose mark (a file) holds the
// token that the record in `data_dir` keeps for this place and this folder. Blocking; never fails.
bool made_by_updater(fs::path const& folder, fs::path const& data_dir);

// Removes a folder the updater made and, once it is gone, its entry in the record. Failures are ignored: a
// folder that stays keeps its entry and is removed next time.
void remove_own_folder(fs::path const& folder, fs::path const& data_dir);

// The names the updater may give a folder of one kind beside the installation: ROOT.SUFFIX, then ROOT.SUFFIX-2
// to ROOT.SUFFIX-20.
std::vector<fs::path> own_folder_names(fs::path const& root, std::string_view suffix);

// Makes a new folder beside `root` (so on its file system), of this user's, mode 0700, holding only the mark,
// under the first of `own_folder_names` that is free, and records it in `data_dir`. Folders of the updater's own
// at those names are removed first; anything else there (a user's folder, a file, a link) is passed over and
// left as it is. The folder is made by one mkdir, which fails rather than take a name that something took
// meanwhile; a folder that cannot be recorded is removed again and the call fails.
Result<fs::path> make_own_folder(fs::path const& root, std::string_view suffix, fs::path const& data_dir);

// The staging folder for one update, made by `make_own_folder` as ROOT.update (or the next free name); the
// updater's leftovers of earlier updates, staged trees and old trees, are removed first. Everything of an
// update that is not yet verified stays inside it.
Result<fs::path> make_staging(Installation const& installation, fs::path const& data_dir);

// Puts the staged tree in place of `root` and then removes the old tree (failures of that removal are
// ignored). The file system's atomic exchange is used where it has one, which leaves the old tree at the staged
// tree's place; otherwise `swap_by_renames`.
Status swap_in(fs::path const& staged, fs::path const& root, fs::path const& data_dir);

// Moves ROOT into a new folder of the updater's own (ROOT.old, or the next free name), then the staged tree to
// ROOT; when the second rename fails, the old tree is put back. The old tree is removed only once the new one
// is in place; when it cannot be put back, it stays where the failure says.
Status swap_by_renames(fs::path const& staged, fs::path const& root, fs::path const& data_dir);

} // namespace tarnwick::update
