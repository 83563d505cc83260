/*
 * Command bodies for version lists, installing into an existing server record, and creating a new
 * server. Each reads all its arguments before one check, so the first bad key is the one reported.
 * Install and create receive c.core, the shared pointer, rather than the Core itself.
 */
#include "install/install.hpp"
#include "commands/bodies.hpp"
#include "install/create.hpp"
#include "install/versions.hpp"
#include "server/registry.hpp"

namespace tarnwick {

namespace commands {

    awaitable<Result<json>> list_versions_command(CommandContext& c)
    {
        auto kind = c.args.text("kind");
        if (!c.args.ok())
            co_return json();
        CO_TRY_ASSIGN(auto versions, co_await install::list_versions(*c.core, std::move(*kind)));
        // The version list is converted to a json array as returned.
        co_return json(std::move(versions));
    }

    awaitable<Result<json>> install_server_command(CommandContext& c)
    {
        auto id = c.args.i64("id");
        auto kind = c.args.text("kind");
        auto version = c.args.text("version");
        // memoryMb must be a non-negative integer no larger than 4294967295. eula must be a JSON
        // boolean, so the string "true" is refused.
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
        // The request is moved into create_server and is not used again here.
        co_return null_result(co_await install::create_server(c.core, std::move(request)));
    }

} // namespace commands

} // namespace tarnwick
