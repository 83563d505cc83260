#pragma once

#include "core/core.hpp"
#include "core/server_config.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <functional>

namespace tarnwick::server {

// Sets the fields a caller owns on one installed server's configuration.
using ConfigChange = std::function<void(ServerConfig&)>;
// Further changes to the core's lists, made in the same lock hold as the configuration's.
using StateChange = std::function<void(CoreState&)>;

// The one way to change an installed server's `tarnwick.json` after installation: `change` is applied to
// the configuration as it is now (not to a copy taken earlier), the result is written with
// `save_server_config`, and only then is the same change made to the entry in `CoreState.servers` (and
// `also` run) under the core lock. Writers take turns on `Core::config_writes`, so two commands that
// overlap never write each other's fields back to old values; the core lock is held only for the short
// read and the final update, never across the file write.
//
// Fails with "이 PC에 설치되지 않은 서버예요" when no configuration has this id, and with the file system's
// text when the write fails; the core is unchanged after any failure. Answers the configuration written.
// The caller emits `state`.
//
// Pass `change` and `also` as named locals: GCC 12 may destroy a temporary std::function inside a co_await
// expression twice.
awaitable<Result<ServerConfig>> update_server_config(
    Core& core, std::int64_t id, ConfigChange change, StateChange also);

inline awaitable<Result<ServerConfig>> update_server_config(Core& core, std::int64_t id, ConfigChange change)
{
    return update_server_config(core, id, std::move(change), StateChange());
}

} // namespace tarnwick::server
