#pragma once

#include "util/fs.hpp"
#include "util/result.hpp"

namespace tarnwick {

// Unpacks an archive (.tar.gz; zip is read too) into `destination`, dropping the first path component of every
// entry (the archive's top folder) and keeping execute bits. Entries whose path is absolute or holds "..", links
// whose target would leave the destination, and entries of other kinds than file, folder and link are not
// written. Blocking. The destination is removed first.
Status extract_tree_stripped(fs::path const& archive, fs::path const& destination);

} // namespace tarnwick
