#pragma once

#include "core/core.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <string>
#include <vector>

// The selected server's operators, allow list and bans, read from the game server's own list files. The
// program never writes them.
namespace tarnwick::server {

struct PlayerLists {
    std::vector<std::string> ops;
    std::vector<std::string> whitelist;
    std::vector<std::string> banned;
};

// {"ops": [...], "whitelist": [...], "banned": [...]}
json player_lists_json(PlayerLists const& lists);

// The "name" strings of a JSON array of objects, untrimmed and with duplicates, sorted case-insensitively
// (stable, so names that differ only in case keep their file order). Every other element is skipped; a
// missing, unreadable or malformed file gives an empty list.
std::vector<std::string> read_player_names(fs::path const& path);

// Fails only with the selection's messages.
awaitable<Result<PlayerLists>> player_lists(Core& core);

} // namespace tarnwick::server
