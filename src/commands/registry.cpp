/*
 * Command bodies for picking, changing the icon of, deleting and opening the folder of a server.
 * Each reads its arguments from the context, returns early once any read has failed, and otherwise
 * awaits the matching server call and answers through null_result.
 */
#include "server/registry.hpp"
#include "commands/bodies.hpp"

namespace tarnwick {

namespace commands {

    awaitable<Result<json>> select_server_command(CommandContext& c)
    {
        auto id = c.args.i64("id");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await server::select_server(*c.core, *id));
    }

    awaitable<Result<json>> set_server_icon_command(CommandContext& c)
    {
        auto id = c.args.i64("id");
        // Both arguments are read before the single check, so each read has its turn before the
        // body gives up, and neither optional is dereferenced unless all reads succeeded.
        auto icon = c.args.text("icon");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await server::set_server_icon(*c.core, *id, std::move(*icon)));
    }

    awaitable<Result<json>> delete_server_command(CommandContext& c)
    {
        auto id = c.args.i64("id");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await server::delete_server(*c.core, *id));
    }

    awaitable<Result<json>> open_server_folder_command(CommandContext& c)
    {
        co_return null_result(co_await server::open_server_folder(*c.core));
    }

} // namespace commands

} // namespace tarnwick
