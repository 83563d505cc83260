#include "install/install.hpp"
#include "commands/commands.hpp"
#include "install/create.hpp"
#include "install/versions.hpp"
#include "server/registry.hpp"

namespace tarnwick {

namespace {

    awaitable<Result<json>> list_versions_command(CommandContext& c)
    {
        auto kind = c.args.text("kind");
        if (!c.args.ok())
            co_return json();
        auto versions = co_await install::list_versions(*c.core, std::move(*kind));
        if (!versions)
            co_return std::move(versions).failure();
        co_return json(std::move(*versions));
    }

    awaitable<Result<json>> install_server_command(CommandContext& c)
    {
        auto id = c.args.i64("id");
        auto kind = c.args.text("kind");
        auto version = c.args.text("version");
        auto memory = c.args.u32("memoryMb");
        auto eula = c.args.boolean("eula");
        if (!c.args.ok())
            co_return json();
        co_return null_result(
            co_await install::install_server(c.core, *id, std::move(*kind), std::move(*version), *memory, *eula));
    }

    awaitable<Result<json>> create_server_command(CommandContext& c)
    {
        install::CreateServerRequest request;
        auto name = c.args.text("name");
        auto slug = c.args.text("slug");
        auto icon = c.args.text("icon");
        auto kind = c.args.text("kind");
        auto version = c.args.text("version");
        auto memory = c.args.u32("memoryMb");
        auto eula = c.args.boolean("eula");
        if (!c.args.ok())
            co_return json();
        // A named request: GCC 12 mis-destroys aggregate temporaries inside a co_await expression.
        request = { std::move(*name), std::move(*slug), std::move(*icon), std::move(*kind), std::move(*version),
            *memory, *eula };
        co_return null_result(co_await install::create_server(c.core, std::move(request)));
    }

} // namespace

void add_install_commands(CommandTable& t)
{
    t.push_back({ "list_versions", Diagnostics::Print, list_versions_command });
    t.push_back({ "install_server", Diagnostics::Print, install_server_command });
    t.push_back({ "create_server", Diagnostics::Print, create_server_command });
}

} // namespace tarnwick
