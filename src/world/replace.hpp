#pragma once

#include "core/core.hpp"
#include "world/archive.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::world {

// The commands that replace the world of a stopped server. A restore and an import first read their map whole
// into a staging folder in the server folder, so that a damaged archive or an unreadable source fails with the
// world untouched. Then each writes a "before-*" archive (when there is a world), deletes the world folders and
// writes the new state; nothing is rolled back, and a failure after the deletion names the archive that holds
// the previous world beneath its sentence.
awaitable<Status> world_restore(Core& core, std::string file_name);
awaitable<Status> world_reset(Core& core, std::string seed, bool flat);
awaitable<Status> world_import(Core& core, std::string path);

// The entry-path prefix of the world in a map archive: the shallowest "level.dat"; among several at that depth
// the level that `level_at` gives for their folder (what a server.properties beside them names), then the one
// whose folder name its siblings extend with "_" (world beside world_nether and world_the_end), then exactly
// "world", then the first path in byte order. Names are compared as the system that made each entry did
// (names of another case are one folder on Windows). Nothing when the archive holds no "level.dat".
std::optional<std::vector<std::string>> archive_world_root(std::vector<EntryPath> const& entries,
    std::function<std::optional<std::string>(std::vector<std::string> const&)> const& level_at = {});

} // namespace tarnwick::world
