#pragma once

#include "core/core.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::world {

// The command `world_backup`: an online backup while the server runs, else an offline one under the guard.
awaitable<Status> world_backup(CorePtr core);

// Archives the running server's world with the game's saving paused: "save-off" and "save-all flush", the
// game's "Saved the game" or "Saved the world" (at most 60 s; without it no archive is written), the archive,
// "save-on". An "auto" backup prunes the automatic archives whatever it came to. Holds `busy` throughout.
awaitable<Status> online_backup(CorePtr core, std::optional<std::string> reason);

// The automatic backups of one run: every 30 s it checks the run, and every `autoBackupHours` hours it takes
// an online backup with the reason "auto". Ends at the first tick after the run is over.
awaitable<void> auto_backup_task(CorePtr core, std::int64_t server_id);

// Starts `auto_backup_task` as a detached task.
void start_auto_backup_timer(CorePtr core, std::int64_t server_id);

// After the server's process has ended: an "auto" archive when the server's configuration asks for one and
// the slot is still idle and free, then the prune; reports only through log lines.
awaitable<void> backup_on_stop(CorePtr core, std::int64_t server_id);

// The command `world_delete_backup`.
awaitable<Status> world_delete_backup(Core& core, std::string file_name);

} // namespace tarnwick::world
