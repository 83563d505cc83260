#pragma once

#include "core/core.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "world/backups.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::world {

// Names that the program or the game keep for their own folders in a server folder. A `level-name` equal to
// one of them (ASCII case ignored) is not a world: otherwise a reset would delete the backups it has just
// written, or a backup would archive the plugins.
bool is_reserved_folder_name(std::string_view name);

// Whether a trimmed `level-name` value can name a world folder (see `level_name`).
bool is_usable_level_name(std::string_view name);

// The main world folder's name from `server.properties`: "world" when the value is missing, blank, "." or
// "..", holds '/', '\\', ':' or a control character, or names a reserved folder.
std::string level_name(fs::path const& server_folder);

// The folder named like the level and every folder named level + "_" + anything, sorted by name. A link
// counts when it leads to a folder inside the server folder; nothing outside the server folder is a world.
std::vector<fs::path> world_folders(fs::path const& server_folder, std::string const& level);

// Bytes of every file below the folder; links count their own size and are never followed. Never fails.
std::uint64_t folder_size(fs::path const& folder);

// The guard of every operation that rewrites or archives the world of a stopped server: sets `busy` and
// answers the selected server's folder. The caller clears `busy` when its job has ended.
awaitable<Result<fs::path>> begin_world_operation(Core& core);

// Clears `busy` under the core lock.
awaitable<void> end_world_operation(Core& core);

struct WorldInfo {
    std::string level_name;
    bool exists { false };
    std::uint64_t size { 0 };
    std::string seed;
    bool flat { false };
    std::vector<BackupEntry> backups;
};

WorldInfo read_world_info(fs::path const& server_folder);
json to_json(WorldInfo const& info);

// The command `world_info`.
awaitable<Result<WorldInfo>> world_info(Core& core);

// Runs a blocking job and turns anything it throws into a failure, so a job that breaks off still gives its
// caller one answer.
template <typename T, typename F> awaitable<Result<T>> run_job(Core& core, F fn)
{
    try {
        co_return co_await run_blocking(core.blocking, std::move(fn));
    } catch (std::exception const& e) {
        co_return fail("작업이 중간에 멈췄어요", e.what());
    }
}

} // namespace tarnwick::world
