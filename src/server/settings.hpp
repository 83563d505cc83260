#pragma once

#include "core/core.hpp"
#include "server/props.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The everyday settings of the selected server (in `server.properties`, its configuration and, for the
// name, its relay record), its automatic-backup fields, and the raw editor of `server.properties`.
namespace tarnwick::server {

struct Settings {
    std::string name;
    std::string difficulty;
    std::string gamemode;
    std::uint32_t max_players { 20 };
    bool whitelist { false };
    std::uint32_t memory_mb { 0 };
};

// The page's form of the record: name, difficulty, gamemode, maxPlayers, whitelist, memoryMb, in that order.
json settings_json(Settings const& settings);

inline constexpr std::array<std::string_view, 4> difficulties { "peaceful", "easy", "normal", "hard" };
inline constexpr std::array<std::string_view, 4> game_modes { "survival", "creative", "adventure", "spectator" };

// The property's value as the game server takes it: one of `values` by name (exactly, case counts) or by
// its number 0 to 3 (a decimal integer: an optional sign, ASCII digits); otherwise, or with no file or no
// key, the fallback.
std::string read_property_choice(fs::path const& path, std::string_view key,
    std::array<std::string_view, 4> const& values, std::string_view fallback);

// A boolean property as the game server takes it: true when the value is "true" in any case.
bool read_property_flag(fs::path const& path, std::string_view key);

// An unsigned 32-bit decimal: an optional '+', then ASCII digits only; nothing for anything else.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

awaitable<Result<Settings>> get_settings(Core& core);

// Checks every value first (name, memory, difficulty, game mode, maximum players), renames the relay record
// only when the trimmed name changed, writes the properties this save changes, then the name and memory of
// the configuration, then the core's lists; emits `state`. The page sends the whole record on every save, so
// a property is written only when its value differs from what get_settings reads now (`motd` only with a
// new name): a key the user did not change keeps its own spelling, which the game may read otherwise than
// this program (a number for the difficulty, a value it does not know), and a missing key stays missing.
awaitable<Status> save_settings(Core& core, Settings settings);

// What a save of `wanted` writes to the properties file at `path` (see save_settings): each of the four
// properties whose value differs from what get_settings reads there now, and `motd` when `renamed`.
PropertyEntries settings_property_changes(fs::path const& path, Settings const& wanted, bool renamed);

// The three automatic-backup fields of the selected server's configuration; emits `state`.
awaitable<Status> set_auto_backup(Core& core, bool on_stop, std::uint32_t hours, std::uint32_t keep);

// Keys that only the program sets: hidden from the editor and refused by it.
inline constexpr std::array<std::string_view, 5> protected_property_keys {
    "server-ip",
    "level-name",
    "server-port",
    "rcon.password",
    "management-server-secret",
};

// Every key line of the selected server's `server.properties` but the protected ones, in file order; an
// empty list when the file is missing or unreadable.
awaitable<Result<PropertyEntries>> get_properties(Core& core);

// Checks every change before anything is written (the key's form, protected keys, the value's length and
// line breaks), then sets them all in one rewrite of the file, under its writer lock. Emits nothing.
awaitable<Status> set_properties(Core& core, PropertyEntries changes);

} // namespace tarnwick::server
