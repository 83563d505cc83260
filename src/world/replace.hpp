#pragma once

#include "core/core.hpp"

#include <string>

namespace tarnwick::world {

// The commands that replace the world of a stopped server. Each writes a "before-*" archive first (when
// there is a world), then deletes the world folders, then writes the new state; nothing is rolled back, and a
// failure after the deletion names the archive that holds the previous world.
awaitable<Status> world_restore(Core& core, std::string file_name);
awaitable<Status> world_reset(Core& core, std::string seed, bool flat);
awaitable<Status> world_import(Core& core, std::string path);

// Deletes every world folder of the server (links among them are removed, never followed).
Status delete_world_folders(fs::path const& server_folder);

// The level name that an archive's own entries give: the first top folder holding "level.dat" directly,
// when it is a usable level name.
std::optional<std::string> archive_level_name(std::vector<std::string> const& entry_names);

// The entry-path prefix of the shallowest "level.dat" (the first among equals), or nothing.
std::optional<std::vector<std::string>> archive_world_root(std::vector<std::string> const& entry_names);

} // namespace tarnwick::world
