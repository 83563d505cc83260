#pragma once

#include "util/fs.hpp"

#include <string>

namespace tarnwick::test {

// Makes the folder a server's folder as an installation leaves it: a `tarnwick.json` of a Paper server whose slug
// is the folder's name (no backup token yet). Only the archives of such a server carry its mark.
void write_server_record(fs::path const& server_folder);

// Records backups/`file_name` of the server folder as an archive the server wrote, in the record that earlier
// versions of the program kept beside `tarnwick.json` ("tarnwick-backups.json": the folder's inode, and each
// archive's name, inode, size and modification time in nanoseconds), as a data folder of an upgrading user holds
// it. Answers whether it was written.
bool record_as_earlier_version(fs::path const& server_folder, std::string const& file_name);

// The text of a `tarnwick.json` without the backup token that the first backup adds to it, for comparing a
// server folder's other files before and after a world operation.
std::string without_backup_token(std::string const& text);

} // namespace tarnwick::test
