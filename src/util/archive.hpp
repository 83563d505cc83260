#pragma once

#include "util/fs.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Unpacks an archive (.tar.gz; zip is read too) into `destination`, dropping the first path component of every
// entry (the archive's top folder) and keeping execute bits. Entries whose path is absolute or holds "..",
// symbolic links whose target would leave the destination or climbs ("..") anywhere but at its start, hard links
// to symbolic links, and entries of other kinds than file, folder and link are not written. Blocking. The
// destination is removed first.
Status extract_tree_stripped(fs::path const& archive, fs::path const& destination);

// An archive entry's path as components, "." and empty components dropped; none when it is empty, absolute, holds
// a NUL byte or a ".." component.
std::optional<std::vector<std::string>> safe_path_components(std::string_view name);

} // namespace tarnwick
