/*
 * Serializes rewrites of a server.properties file by taking the file's mutex from Core before
 * calling update_properties, either awaited from a coroutine or waited for on a blocking pool
 * thread.
 */
#include "server/property_writes.hpp"

#include <boost/asio/use_future.hpp>

namespace tarnwick::server {

awaitable<AsyncMutex::Guard> lock_properties(Core& core, fs::path const& file)
{
    auto& mutex = core.properties_writes(file);
    co_return co_await mutex.lock();
}

awaitable<Status> update_server_properties(Core& core, fs::path file, PropertyEntries entries)
{
    auto turn = co_await lock_properties(core, file);
    co_return update_properties(file, entries);
}

Status update_server_properties_blocking(Core& core, fs::path const& file, PropertyEntries const& entries)
{
    auto& mutex = core.properties_writes(file);
    // get() parks this thread until the lock coroutine on core.executor finishes; the returned
    // guard holds the lock until this function returns.
    auto turn = asio::co_spawn(core.executor, mutex.lock(), asio::use_future).get();
    return update_properties(file, entries);
}

} // namespace tarnwick::server
