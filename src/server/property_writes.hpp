#pragma once

#include "core/core.hpp"
#include "server/props.hpp"
#include "util/async.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

// Every write of a server's `server.properties` goes through here: it holds the file's writer lock
// (Core::properties_writes) across the read, the rebuild and the rename, so a change that answered ok is
// never dropped by another write that read the file before it.
namespace tarnwick::server {

// Waits for the file's writer lock, for a caller that reads the file before it decides what to write.
awaitable<AsyncMutex::Guard> lock_properties(Core& core, fs::path const& file);

// update_properties under the file's writer lock.
awaitable<Status> update_server_properties(Core& core, fs::path file, PropertyEntries entries);

// The same for work that runs on the blocking pool (never on the core's own threads): the pool thread waits
// for the lock.
Status update_server_properties_blocking(Core& core, fs::path const& file, PropertyEntries const& entries);

} // namespace tarnwick::server
