#include "server/hooks.hpp"

#include "tunnel/tunnel.hpp"
#include "world/online.hpp"

namespace tarnwick::server::hooks {

awaitable<void> start_tunnel(CorePtr core, std::int64_t server_id)
{
    co_await tunnel::start_tunnel(std::move(core), server_id);
}

awaitable<void> stop_tunnel(Core& core) { co_await tunnel::stop_tunnel(core); }

void start_auto_backup_timer(CorePtr core, std::int64_t server_id)
{
    world::start_auto_backup_timer(std::move(core), server_id);
}

awaitable<void> backup_on_stop(CorePtr core, std::int64_t server_id)
{
    co_await world::backup_on_stop(std::move(core), server_id);
}

} // namespace tarnwick::server::hooks
