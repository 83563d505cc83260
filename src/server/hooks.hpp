#pragma once

#include "core/core.hpp"

#include <cstdint>
#include <functional>

// The points where a server run hands over to the tunnel, to the world backups and to the Java runtime. The
// server area stands below the areas that own that work, so the layer above fills them in once, before the
// Core is registered (`install_hooks`); a hook left empty does nothing.
namespace tarnwick::server::hooks {

struct Hooks {
    std::function<awaitable<void>(CorePtr, std::int64_t)> start_tunnel;
    std::function<awaitable<void>(Core&)> stop_tunnel;
    std::function<void(CorePtr, std::int64_t)> start_auto_backup_timer;
    std::function<awaitable<void>(CorePtr, std::int64_t)> backup_on_stop;
    std::function<awaitable<Result<fs::path>>(Core&, std::uint32_t)> java_runtime;
};

// Replaces the hooks for every later call. Calls already running keep the hooks they started with.
void install_hooks(Hooks hooks);

// A copy of the hooks in force.
Hooks installed_hooks();

// A run has reported ready (status just became `running`, `state` already emitted): the tunnel for the
// running server opens here.
awaitable<void> start_tunnel(CorePtr core, std::int64_t server_id);

// The tunnel closes here: called when a stop is asked and when the server process has ended.
awaitable<void> stop_tunnel(Core& core);

// A run has reported ready: the automatic backup timer of the running server starts here. It ends by itself
// when the run ends.
void start_auto_backup_timer(CorePtr core, std::int64_t server_id);

// The server process has ended and the slot is idle again: the backup on stop runs here when the server's
// configuration asks for it.
awaitable<void> backup_on_stop(CorePtr core, std::int64_t server_id);

// The Java executable of that major version for a start, fetched first when it is missing.
awaitable<Result<fs::path>> java_runtime(Core& core, std::uint32_t major);

} // namespace tarnwick::server::hooks
