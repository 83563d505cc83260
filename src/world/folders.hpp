#pragma once

#include "core/core.hpp"
#include "server/folder_lock.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "world/backups.hpp"

#include <cstdint>
#include <memory>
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

// Refuses a `level-name` that the game would use although it is no world folder here ("plugins", "saves/w1",
// ".."): the game keeps its world there while every world operation would act on "world".
Status check_level_name(fs::path const& server_folder);

// The folder named like the level and every folder named level + "_" + anything, sorted by name. A link to a
// folder counts wherever it leads (a world moved to another disk is still the world), but never one that
// leads to the server folder or above it. Never fails: what cannot be read is left out.
std::vector<fs::path> world_folders(fs::path const& server_folder, std::string const& level);

// The same list for an operation that archives or deletes the world: a server folder that cannot be read
// whole fails, so that no part of the world is missed. A missing server folder has no world.
Result<std::vector<fs::path>> read_world_folders(fs::path const& server_folder, std::string const& level);

// Where a world folder's files are: the folder itself, or the folder that its link leads to.
fs::path world_folder_place(fs::path const& folder);

// Bytes of every file below the folder; links inside count their own size and are never followed. Never
// fails.
std::uint64_t folder_size(fs::path const& folder);

// Writes one console line for each file that a backup (or, with its own words, an import) left out: at most a
// screenful, then a count.
awaitable<void> log_left_out(
    Core& core, std::vector<std::string> const& left_out, std::string_view what = "백업에 넣지 않은 파일");

// A world operation's hold on its server folder that other processes see (server/folder_lock.hpp): `busy`
// serialises the operations of one copy of the program; this lock those of two copies on one data folder,
// which would otherwise both restore and leave a mix of two archives, or restore under the other's running game.
using server::lock_server_folder;

// What the guard hands to the operation: the selected server's folder and the hold on it.
struct WorldOperation {
    fs::path folder;
    std::shared_ptr<FolderHold> hold;
};

// The guard of every operation that rewrites or archives the world of a stopped server: sets `busy`, locks the
// server folder (server::hold_server_folder) and answers both. The caller ends the operation with end_world_operation
// when its job has ended.
awaitable<Result<WorldOperation>> begin_world_operation(Core& core);

// Drops the operation's hold on the folder (the lock is released unless another job of this copy shares it),
// then clears `busy` under the core lock (in that order, so another copy never finds the lock still held once
// this one's slot is free).
awaitable<void> end_world_operation(Core& core, WorldOperation& operation);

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
