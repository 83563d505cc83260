/*
 * Command bodies that control the running server: start and stop it, pass a console command, and
 * read or set game rules. The bodies that take arguments read every one, stop if any read failed,
 * then await the server call and turn its answer into JSON.
 */
#include "commands/bodies.hpp"
#include "server/console.hpp"
#include "server/process.hpp"

namespace tarnwick {

namespace commands {

    awaitable<Result<json>> start_server_command(CommandContext& c)
    {
        // The start call is given the core pointer itself rather than the Core it points to.
        co_return null_result(co_await server::start_server(c.core));
    }

    awaitable<Result<json>> stop_server_command(CommandContext& c)
    {
        // Whatever the stop awaits to, this body answers a JSON null.
        co_await server::stop_running_server(*c.core);
        co_return json(nullptr);
    }

    awaitable<Result<json>> send_command_command(CommandContext& c)
    {
        auto command = c.args.text("command");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await server::send_command(*c.core, std::move(*command)));
    }

    awaitable<Result<json>> gamerules_command(CommandContext& c)
    {
        auto names = c.args.text_list("names");
        if (!c.args.ok())
            co_return json();
        CO_TRY_ASSIGN(auto answers, co_await server::gamerules(*c.core, std::move(*names)));
        json out = json::array();
        // Each answer becomes a two-element array in the order the server call returned them, so
        // names a and b answered "true" and "3" give [["a","true"],["b","3"]].
        for (auto& [name, value] : answers)
            out.push_back(json::array({ name, value }));
        co_return out;
    }

    awaitable<Result<json>> set_gamerule_command(CommandContext& c)
    {
        auto name = c.args.text("name");
        auto value = c.args.text("value");
        if (!c.args.ok())
            co_return json();
        CO_TRY_ASSIGN(auto now, co_await server::set_gamerule(*c.core, std::move(*name), std::move(*value)));
        co_return json(std::move(now));
    }

} // namespace commands

} // namespace tarnwick
