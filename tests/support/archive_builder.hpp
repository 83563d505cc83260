#pragma once

#include "util/fs.hpp"

#include <string>
#include <vector>

namespace tarnwick::test {

// One entry of an archive built by a test.
struct ArchiveEntry {
    enum class Kind { File, Folder, Symlink, Hardlink };
    std::string name;
    std::string content; // the file's bytes, or the link's target
    Kind kind { Kind::File };
    int mode { 0644 };
};

// Writes a gzip-compressed tar archive with exactly these entries, in order, names unchanged.
void write_tar_gz(fs::path const& path, std::vector<ArchiveEntry> const& entries);
std::string tar_gz_bytes(std::vector<ArchiveEntry> const& entries);
// The same entries as a ZIP archive (links as the Unix zip tools store them).
void write_zip(fs::path const& path, std::vector<ArchiveEntry> const& entries);

} // namespace tarnwick::test
