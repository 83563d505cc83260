/*
 * Reads and saves the selected server's settings, which live in two places: difficulty, game mode,
 * player limit, whitelist and the name (as `motd`) in `server.properties`, and the name, memory
 * and auto-backup choices in the server's config. A save checks every field first, renames the
 * relay record only when the name changed, then writes just the changed properties under the
 * file's writer lock, and last stores the name and memory in the config while renaming the
 * matching remote record in core state. The raw property editor hides protected keys when listing
 * and refuses them, odd keys and unsafe values when setting.
 */
#include "server/settings.hpp"

#include "account/relay.hpp"
#include "core/config_update.hpp"
#include "core/snapshot.hpp"
#include "server/property_writes.hpp"
#include "server/registry.hpp"
#include "util/unicode_text.hpp"

#include <algorithm>
#include <limits>

namespace tarnwick::server {

namespace {

    fs::path properties_path(Core const& core, ServerConfig const& config)
    {
        return server_folder(core.data_dir, config) / "server.properties";
    }

    bool is_one_of(std::string_view value, std::array<std::string_view, 4> const& values)
    {
        return std::find(values.begin(), values.end(), value) != values.end();
    }

    bool is_protected_key(std::string_view key)
    {
        return std::find(protected_property_keys.begin(), protected_property_keys.end(), key)
            != protected_property_keys.end();
    }

    // 1 to 64 ASCII letters, digits, '.', '-' or '_', so a key the user sets never holds a space,
    // '=', ':', '#' or '!'.
    bool is_valid_property_key(std::string_view key)
    {
        if (key.empty() || key.size() > 64)
            return false;
        return std::all_of(key.begin(), key.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
                || c == '_';
        });
    }

    // Counted in characters, not bytes: 500 Hangul syllables are accepted.
    bool is_valid_property_value(std::string_view value)
    {
        // NUL is refused with the line breaks: the file is line text, and a NUL there would cut the value
        // short for the game server's reader.
        if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
            return false;
        // Text that is not valid UTF-8 is counted in bytes, which is never fewer than its
        // characters would be.
        auto decoded = decode_utf8(value);
        auto length = decoded ? decoded->size() : value.size();
        return length <= 500;
    }

} // namespace

json settings_json(Settings const& settings)
{
    json out = json::object();
    out["name"] = settings.name;
    out["difficulty"] = settings.difficulty;
    out["gamemode"] = settings.gamemode;
    out["maxPlayers"] = settings.max_players;
    out["whitelist"] = settings.whitelist;
    out["memoryMb"] = settings.memory_mb;
    return out;
}

std::string read_property_choice(fs::path const& path, std::string_view key,
    std::array<std::string_view, 4> const& values, std::string_view fallback)
{
    // A missing or unreadable file, or a missing key, gives the fallback.
    auto value = read_property(path, key);
    if (!value)
        return std::string(fallback);
    if (is_one_of(*value, values))
        return *value;
    // A number picks by position, as the game's own parse of the value as an integer does.
    std::string_view digits = *value;
    // The sign is taken off here, so a second '+' left in front (as in "++1") is refused below
    // even though parse_u32_decimal would skip it.
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    auto number = parse_u32_decimal(digits);
    if (digits.empty() || digits.front() == '+' || !number)
        return std::string(fallback);
    // The index must be below 4, and a minus sign passes only on zero: with the difficulty names,
    // "2" picks values[2], "-0" picks values[0], "-1" and "7" give the fallback.
    if (*number < values.size() && (!negative || *number == 0))
        return std::string(values[*number]);
    return std::string(fallback);
}

bool read_property_flag(fs::path const& path, std::string_view key)
{
    auto value = read_property(path, key);
    // Compared without case: "TRUE" and "True" are on; any other value, or none, is off.
    return value && lower_case(*value) == "true";
}

// An optional '+' and then only digits; the value is checked after each digit so it never passes
// the 32-bit limit: "4294967295" is read, "4294967296" gives nothing.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

namespace {

    // The four values of the settings that live in `server.properties`, as get_settings reports them.
    Settings read_settings_properties(fs::path const& path)
    {
        Settings out;
        out.difficulty = read_property_choice(path, "difficulty", difficulties, "easy");
        out.gamemode = read_property_choice(path, "gamemode", game_modes, "survival");
        auto max_players = read_property(path, "max-players");
        // A missing key or a value that is not a plain number reads as 20; "0" reads as 0.
        out.max_players = max_players ? parse_u32_decimal(*max_players).value_or(20) : 20;
        out.whitelist = read_property_flag(path, "white-list");
        return out;
    }

} // namespace

// Each setting is compared with what the file yields now, fallbacks included: with no `difficulty`
// line the file reads as "easy", so wanting "easy" writes nothing and the key stays absent.
PropertyEntries settings_property_changes(fs::path const& path, Settings const& wanted, bool renamed)
{
    auto now = read_settings_properties(path);
    PropertyEntries entries;
    // The name is not compared with the file's `motd`: it is written whenever the caller says the
    // server was renamed.
    if (renamed)
        entries.emplace_back("motd", wanted.name);
    if (wanted.difficulty != now.difficulty)
        entries.emplace_back("difficulty", wanted.difficulty);
    if (wanted.gamemode != now.gamemode)
        entries.emplace_back("gamemode", wanted.gamemode);
    if (wanted.max_players != now.max_players)
        entries.emplace_back("max-players", std::to_string(wanted.max_players));
    if (wanted.whitelist != now.whitelist)
        entries.emplace_back("white-list", wanted.whitelist ? "true" : "false");
    return entries;
}

awaitable<Result<Settings>> get_settings(Core& core)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    auto out = read_settings_properties(properties_path(core, config));
    out.name = config.name;
    out.memory_mb = config.memory_mb;
    co_return out;
}

awaitable<Status> save_settings(Core& core, Settings settings)
{
    // Every check runs before the relay call or any file write, so a refused save changes nothing.
    CO_TRY_ASSIGN(std::string name, validate_server_name(settings.name));
    auto memory = check_memory(core, settings.memory_mb);
    if (!memory)
        co_return memory;
    if (!is_one_of(settings.difficulty, difficulties))
        co_return fail("난이도 값이 올바르지 않아요");
    if (!is_one_of(settings.gamemode, game_modes))
        co_return fail("게임 모드 값이 올바르지 않아요");
    if (settings.max_players < 1 || settings.max_players > 200)
        co_return fail("최대 인원은 1~200명 사이로 정해 주세요");

    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    std::int64_t const id = config.id;

    // The trimmed name is compared with the stored one; only a real rename needs a session and the
    // relay.
    if (name != config.name) {
        CO_TRY_ASSIGN(auto token, co_await session_token(core));
        if (!core.relay_api)
            co_return fail(account::no_relay_text);
        std::optional<std::string> new_name = name;
        CO_TRY_STATUS(co_await account::update_relay_server(*core.relay_api, token, id, new_name, std::nullopt));
    }

    {
        auto path = properties_path(core, config);
        // The lock is held to the end of this block, so the read in settings_property_changes and
        // the write below see no other writer in between.
        auto turn = co_await lock_properties(core, path);
        // Only what this save changes is written (see the header): the file is read again under the lock.
        settings.name = name;
        auto entries = settings_property_changes(path, settings, name != config.name);
        if (!entries.empty()) {
            // An empty change list leaves the file untouched, so a file the game could not read is
            // not reported as a failure when nothing in it changes.
            auto written = update_properties(path, entries);
            if (!written)
                co_return written;
        }
    }

    // Only the name and the memory are this command's: a backup setting or a resource pack stored while the
    // relay call above was under way stays as it is.
    std::uint32_t const memory_mb = settings.memory_mb;
    ConfigChange change = [name, memory_mb](ServerConfig& c) {
        c.name = name;
        c.memory_mb = memory_mb;
    };
    StateChange rename_record = [name, id](CoreState& s) {
        edit_remote_servers(s, [name, id](std::vector<account::RemoteServer>& records) {
            auto it = std::find_if(records.begin(), records.end(), [&](auto const& r) { return r.id == id; });
            if (it != records.end())
                it->name = name;
        });
    };
    CO_TRY_STATUS(co_await update_server_config(core, id, change, rename_record));

    co_await emit_state(core);
    co_return Status();
}

// Hours may be 0 to 24 and the kept count 1 to 50; nothing else in the config is touched.
awaitable<Status> set_auto_backup(Core& core, bool on_stop, std::uint32_t hours, std::uint32_t keep)
{
    if (hours > 24)
        co_return fail("백업 간격은 24시간까지 정할 수 있어요");
    if (keep < 1 || keep > 50)
        co_return fail("보관 개수는 1~50개 사이로 정해 주세요");
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));

    ConfigChange change = [on_stop, hours, keep](ServerConfig& c) {
        c.auto_backup_on_stop = on_stop;
        c.auto_backup_hours = hours;
        c.auto_backup_keep = keep;
    };
    CO_TRY_STATUS(co_await update_server_config(core, config.id, change));

    co_await emit_state(core);
    co_return Status();
}

awaitable<Result<PropertyEntries>> get_properties(Core& core)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    // A missing or unreadable file lists as empty rather than failing.
    auto bytes = read_file(properties_path(core, config));
    if (!bytes)
        co_return PropertyEntries {};
    // A text the game cannot read also lists as empty; a key found twice is listed twice.
    auto pairs = property_pairs(properties_text(*bytes));
    std::erase_if(pairs, [](auto const& pair) { return is_protected_key(pair.first); });
    co_return pairs;
}

awaitable<Status> set_properties(Core& core, PropertyEntries changes)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    // Every change is checked before any is written: one bad key or value refuses the whole set.
    for (auto const& [key, value] : changes) {
        if (!is_valid_property_key(key))
            co_return fail("설정 이름이 올바르지 않아요");
        if (is_protected_key(key))
            co_return fail(key + " 항목은 여기서 바꿀 수 없어요");
        // The value may not hold CR, LF or NUL and may be at most 500 characters long.
        if (!is_valid_property_value(value))
            co_return fail(key + " 값이 너무 길거나 줄바꿈이 들어 있어요");
    }
    co_return co_await update_server_properties(core, properties_path(core, config), std::move(changes));
}

} // namespace tarnwick::server
