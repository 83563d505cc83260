#pragma once

#include "core/core.hpp"

#include <cstdint>

// The points where a server run hands over to the tunnel and to the world backups. Each is one function so
// that the subsystem that owns the work fills it in one place.
namespace tarnwick::server::hooks {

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

} // namespace tarnwick::server::hooks
