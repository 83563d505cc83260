#pragma once

#include "util/fs.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::test {

// Writes a ZIP archive with exactly these entries (name, bytes), in order and with names unchanged; a name
// ending in '/' is a folder entry. The entries are marked as made on a Unix host, or on Windows with `windows`.
void write_zip_entries(
    fs::path const& path, std::vector<std::pair<std::string, std::string>> const& entries, bool windows = false);

// Damages the stored data of one entry of a ZIP archive in place: a run of bytes in the middle of its compressed
// data is inverted, so the archive still lists (its central directory and headers are untouched) but reading that
// entry fails on its data or its checksum. Answers whether the entry was found with data to damage.
bool damage_zip_entry(fs::path const& path, std::string const& name);

// Runs a shell command and answers its exit status and standard output.
std::pair<int, std::string> run_shell(std::string const& command);

// The files below a folder, relative path to bytes.
std::vector<std::pair<std::string, std::string>> folder_files(fs::path const& folder);

} // namespace tarnwick::test
