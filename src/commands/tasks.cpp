/*
 * Wires the areas together at start-up: fills the server run's hook table with tunnel, Java
 * runtime and world-backup functions, gives the setup options the icon loader, and later starts
 * the update loop and the account refresh as background tasks.
 */
#include "commands/tasks.hpp"

#include "account/sync.hpp"
#include "install/java.hpp"
#include "server/hooks.hpp"
#include "server/icon.hpp"
#include "tunnel/tunnel.hpp"
#include "update/update.hpp"
#include "world/online.hpp"

namespace tarnwick {

namespace {

    // These wrappers only forward to the tunnel and install areas, giving the hook slots functions
    // defined in this file.
    awaitable<void> start_tunnel(CorePtr core, std::int64_t server_id)
    {
        co_await tunnel::start_tunnel(std::move(core), server_id);
    }

    awaitable<void> stop_tunnel(Core& core) { co_await tunnel::stop_tunnel(core); }

    awaitable<Result<fs::path>> java_runtime(Core& core, std::uint32_t major)
    {
        co_return co_await install::ensure_java_runtime(core, major);
    }

} // namespace

void connect_areas(SetupOptions& options)
{
    server::hooks::Hooks hooks;
    hooks.start_tunnel = start_tunnel;
    hooks.stop_tunnel = stop_tunnel;
    hooks.java_runtime = java_runtime;
    hooks.start_auto_backup_timer = world::start_auto_backup_timer;
    hooks.backup_on_stop = world::backup_on_stop;
    // All five slots are set before the table is handed over in one call.
    server::hooks::install_hooks(std::move(hooks));
    options.load_icon = server::load_icon_data_url;
}

void start_background_tasks(CorePtr const& core)
{
    // The update loop, then the start-up account refresh, each with its own share of the core.
    update::start_update_loop(core);
    account::start_account_refresh(core);
}

} // namespace tarnwick
