/*
 * Bodies for the snapshot, the log lines and revealing the data folder; none of them reads
 * arguments.
 */
#include "commands/bodies.hpp"
#include "core/log.hpp"
#include "core/snapshot.hpp"

namespace tarnwick {

namespace commands {

    awaitable<Result<json>> get_snapshot(CommandContext& c)
    {
        auto snapshot = co_await build_snapshot(*c.core);
        // Only the snapshot's json value is sent, and this body never fails.
        co_return std::move(snapshot.value);
    }

    awaitable<Result<json>> get_logs_command(CommandContext& c)
    {
        auto lines = co_await get_logs(*c.core);
        co_return json(std::move(lines));
    }

    awaitable<Result<json>> open_data_folder(CommandContext& c)
    {
        // Reveals the core's own data directory; the page cannot name another folder.
        co_return null_result(co_await reveal_folder(*c.core, c.core->data_dir));
    }

} // namespace commands

} // namespace tarnwick
