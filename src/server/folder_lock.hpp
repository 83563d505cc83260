#pragma once

#include "core/core.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

#include <memory>
#include <string_view>

namespace tarnwick::server {

// The name of the file in a server folder that the program locks. It is the program's own and stays: never a
// world folder (it is a file), never archived (only world folders are), and named like the install marker rather
// than like a temporary file (".tarnwick-TAG-PID-N"), so no sweep takes it for a leftover.
inline constexpr std::string_view folder_lock_name = ".tarnwick.lock";

// Takes an exclusive `flock` on folder_lock_name in the server folder without waiting: while another process
// (or another open of the file) holds it, fails with the sentence of a busy slot ("다른 작업이 진행 중이에요").
// A world operation lasts seconds to minutes and a game runs for hours, so a short wait would rarely outlast
// the other one, and a long one would leave the user's press unanswered. A missing server folder holds nothing
// to guard and gives an empty lock, as does a file system without locks.
Result<FileLock> lock_server_folder(fs::path const& server_folder);

// The hold of this copy of the program on a server folder, for a job that changes or reads the folder's world:
// a running server for the life of its game process, a world operation, a backup. Two copies of the program on
// one data folder (two sessions, or two PCs on one network folder) thus never work on one world at once. Within
// one copy the jobs are kept apart by `busy` and the status, and the lock only between copies: a job of this
// copy shares a hold that another of its jobs has on the same folder (the backups of a running server, the
// backup on stop), and otherwise takes the lock with lock_server_folder. The lock is released when the last
// sharer drops its hold.
awaitable<Result<std::shared_ptr<FolderHold>>> hold_server_folder(Core& core, fs::path const& server_folder);

} // namespace tarnwick::server
