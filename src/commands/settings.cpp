/*
 * Command bodies for a server's settings, properties, auto-backup, player lists and image. Most
 * read their arguments, stop if any read failed and await the matching server call; the reading
 * commands convert its answer to JSON. decode_settings checks the settings object member by member
 * by hand, so each member's problem is recorded through the same Args as the plain arguments.
 */
#include "server/settings.hpp"
#include "commands/bodies.hpp"
#include "server/icon.hpp"
#include "server/players.hpp"

namespace tarnwick {

namespace commands {

    // The `settings` record: all six members required, each of its own JSON type.
    std::optional<server::Settings> decode_settings(Args& args)
    {
        // An absent object ends decoding at once with no value.
        auto object = args.object("settings");
        if (!object)
            return std::nullopt;
        server::Settings out;
        // Finds a key and records a missing one against `settings`; it is called even after an
        // earlier rejection, so reject runs for each missing key, while type checks run only while
        // no rejection is recorded.
        auto member = [&](char const* key) -> json const* {
            auto it = object->find(key);
            if (it == object->end()) {
                args.reject("settings", std::string("missing field `") + key + "`");
                return nullptr;
            }
            return &*it;
        };
        auto text = [&](char const* key, std::string& into) {
            if (auto const* v = member(key); v && args.ok()) {
                if (v->is_string())
                    into = v->get<std::string>();
                else
                    args.reject("settings", "invalid type: " + describe_json(*v) + ", expected a string");
            }
        };
        auto u32 = [&](char const* key, std::uint32_t& into) {
            if (auto const* v = member(key); v && args.ok()) {
                // Only integers pass the type test; then a negative signed value or anything above
                // 4294967295 is refused as a value: -1 and 4294967296 are rejected, 2048 is
                // stored. The sign test comes first, so a negative value is never read as
                // unsigned.
                if (!v->is_number_integer())
                    args.reject("settings", "invalid type: " + describe_json(*v) + ", expected u32");
                else if ((!v->is_number_unsigned() && v->get<std::int64_t>() < 0)
                    || v->get<std::uint64_t>() > 0xFFFFFFFFu)
                    args.reject("settings", "invalid value: integer `" + v->dump() + "`, expected u32");
                else
                    into = static_cast<std::uint32_t>(v->get<std::uint64_t>());
            }
        };
        text("name", out.name);
        text("difficulty", out.difficulty);
        text("gamemode", out.gamemode);
        u32("maxPlayers", out.max_players);
        if (auto const* v = member("whitelist"); v && args.ok()) {
            if (v->is_boolean())
                out.whitelist = v->get<bool>();
            else
                args.reject("settings", "invalid type: " + describe_json(*v) + ", expected a boolean");
        }
        u32("memoryMb", out.memory_mb);
        // Any rejection, including one from the first member, discards the partly filled record.
        if (!args.ok())
            return std::nullopt;
        return out;
    }

    awaitable<Result<json>> get_settings_command(CommandContext& c)
    {
        CO_TRY_ASSIGN(auto settings, co_await server::get_settings(*c.core));
        co_return server::settings_json(settings);
    }

    awaitable<Result<json>> save_settings_command(CommandContext& c)
    {
        auto settings = decode_settings(c.args);
        // decode_settings records its rejections in c.args, which is what this check reads before
        // the optional is dereferenced.
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await server::save_settings(*c.core, std::move(*settings)));
    }

    awaitable<Result<json>> set_auto_backup_command(CommandContext& c)
    {
        auto on_stop = c.args.boolean("onStop");
        auto hours = c.args.u32("hours");
        auto keep = c.args.u32("keep");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await server::set_auto_backup(*c.core, *on_stop, *hours, *keep));
    }

    awaitable<Result<json>> get_properties_command(CommandContext& c)
    {
        CO_TRY_ASSIGN(auto pairs, co_await server::get_properties(*c.core));
        json out = json::array();
        // Each property becomes a [key, value] array, in the order get_properties returned them.
        for (auto& [key, value] : pairs)
            out.push_back(json::array({ key, value }));
        co_return out;
    }

    awaitable<Result<json>> set_properties_command(CommandContext& c)
    {
        auto changes = c.args.text_pairs("changes");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await server::set_properties(*c.core, std::move(*changes)));
    }

    awaitable<Result<json>> player_lists_command(CommandContext& c)
    {
        CO_TRY_ASSIGN(auto lists, co_await server::player_lists(*c.core));
        co_return server::player_lists_json(lists);
    }

    awaitable<Result<json>> set_server_image_command(CommandContext& c)
    {
        auto path = c.args.text("path");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await server::set_server_image(*c.core, std::move(*path)));
    }

    awaitable<Result<json>> clear_server_image_command(CommandContext& c)
    {
        co_return null_result(co_await server::clear_server_image(*c.core));
    }

} // namespace commands

} // namespace tarnwick
