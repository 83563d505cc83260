#include "commands/commands.hpp"
#include "server/console.hpp"
#include "server/process.hpp"

namespace tarnwick {

namespace {

    awaitable<Result<json>> start_server_command(CommandContext& c)
    {
        co_return null_result(co_await server::start_server(c.core));
    }

    awaitable<Result<json>> stop_server_command(CommandContext& c)
    {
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
        auto answers = co_await server::gamerules(*c.core, std::move(*names));
        if (!answers)
            co_return std::move(answers).failure();
        json out = json::array();
        for (auto& [name, value] : *answers)
            out.push_back(json::array({ name, value }));
        co_return out;
    }

    awaitable<Result<json>> set_gamerule_command(CommandContext& c)
    {
        auto name = c.args.text("name");
        auto value = c.args.text("value");
        if (!c.args.ok())
            co_return json();
        auto now = co_await server::set_gamerule(*c.core, std::move(*name), std::move(*value));
        if (!now)
            co_return std::move(now).failure();
        co_return json(std::move(*now));
    }

} // namespace

void add_server_commands(CommandTable& t)
{
    t.push_back({ "start_server", Diagnostics::Print, start_server_command });
    t.push_back({ "stop_server", Diagnostics::Quiet, stop_server_command });
    t.push_back({ "send_command", Diagnostics::Print, send_command_command });
    t.push_back({ "gamerules", Diagnostics::Print, gamerules_command });
    t.push_back({ "set_gamerule", Diagnostics::Print, set_gamerule_command });
}

} // namespace tarnwick
