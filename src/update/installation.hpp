#pragma once

#include "util/fs.hpp"
#include "util/result.hpp"

#include <string_view>

namespace tarnwick::update {

// A tree installed from a release package (ROOT/bin/tarnwick, ROOT/share/...), which an update replaces whole.
struct Installation {
    fs::path root;
    fs::path executable; // ROOT/bin/NAME
};

// Present only in trees unpacked from a release package: a tree that a package manager or `cmake --install`
// laid out (for example under /usr) has no marker and is never replaced.
inline constexpr std::string_view self_update_marker = "share/tarnwick/self-update";

// The installation of `executable` when it is a self-updating tree that this user may replace; otherwise a
// failure that says why ("이 설치본은 스스로 업데이트할 수 없어요" with the detail beneath).
Result<Installation> replaceable_installation(fs::path const& executable);

// Beside the installation, on the same file system: ROOT.update. Everything of an update that is not yet
// verified stays inside it.
fs::path staging_folder(Installation const& installation);

// Puts the staged tree in place of `root` and then removes the old tree (failures of that removal are
// ignored). The file system's atomic exchange is used where it has one; otherwise `swap_by_renames`.
Status swap_in(fs::path const& staged, fs::path const& root);

// ROOT to ROOT.old, then the staged tree to ROOT; when the second rename fails, ROOT.old is put back. The old
// tree is removed only once the new one is in place.
Status swap_by_renames(fs::path const& staged, fs::path const& root);

} // namespace tarnwick::update
