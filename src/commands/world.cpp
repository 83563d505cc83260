/*
 * Command bodies for the selected server's world: information, backups, restore, deleting a
 * backup, reset and import. Each reads its arguments, stops if any read failed, then awaits the
 * world call and answers through null_result, except world_info, which converts its answer itself.
 */
#include "commands/bodies.hpp"
#include "world/folders.hpp"
#include "world/online.hpp"
#include "world/replace.hpp"

namespace tarnwick {

namespace commands {

    awaitable<Result<json>> world_info_command(CommandContext& c)
    {
        // The failure is passed on by hand rather than through CO_TRY_ASSIGN; on success
        // world::to_json turns the info into the page's JSON.
        auto info = co_await world::world_info(*c.core);
        if (!info)
            co_return std::move(info).failure();
        co_return world::to_json(*info);
    }

    awaitable<Result<json>> world_backup_command(CommandContext& c)
    {
        // The backup is given the core pointer itself, not the Core it points to.
        co_return null_result(co_await world::world_backup(c.core));
    }

    awaitable<Result<json>> world_restore_command(CommandContext& c)
    {
        auto file_name = c.args.text("fileName");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await world::world_restore(*c.core, std::move(*file_name)));
    }

    awaitable<Result<json>> world_delete_backup_command(CommandContext& c)
    {
        auto file_name = c.args.text("fileName");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await world::world_delete_backup(*c.core, std::move(*file_name)));
    }

    awaitable<Result<json>> world_reset_command(CommandContext& c)
    {
        auto seed = c.args.text("seed");
        // Seed and flat are both read before the one check; a reset needs both.
        auto flat = c.args.boolean("flat");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await world::world_reset(*c.core, std::move(*seed), *flat));
    }

    awaitable<Result<json>> world_import_command(CommandContext& c)
    {
        auto path = c.args.text("path");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await world::world_import(*c.core, std::move(*path)));
    }

} // namespace commands

} // namespace tarnwick
