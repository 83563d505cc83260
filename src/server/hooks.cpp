#include "server/hooks.hpp"

namespace tarnwick::server::hooks {

// The tunnel and the world backups are not part of the program yet: until they are, a run starts no tunnel
// and no timer, and an exit takes no backup.

awaitable<void> start_tunnel(CorePtr, std::int64_t) { co_return; }

awaitable<void> stop_tunnel(Core&) { co_return; }

void start_auto_backup_timer(CorePtr, std::int64_t) { }

awaitable<void> backup_on_stop(CorePtr, std::int64_t) { co_return; }

} // namespace tarnwick::server::hooks
