#include "server/hooks.hpp"

#include "tunnel/tunnel.hpp"

namespace tarnwick::server::hooks {

// The world backups are not part of the program yet: until they are, a run starts no timer and an exit takes
// no backup.

awaitable<void> start_tunnel(CorePtr core, std::int64_t server_id)
{
    co_await tunnel::start_tunnel(std::move(core), server_id);
}

awaitable<void> stop_tunnel(Core& core) { co_await tunnel::stop_tunnel(core); }

void start_auto_backup_timer(CorePtr, std::int64_t) { }

awaitable<void> backup_on_stop(CorePtr, std::int64_t) { co_return; }

} // namespace tarnwick::server::hooks
