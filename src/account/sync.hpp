#pragma once

#include "core/core.hpp"

namespace tarnwick::account {

// Brings the account up to date: GET /api/config, /api/me and, for an approved account, /api/servers; the
// first failure ends the requests. On success the session is signedIn with the new records and selection;
// on status 401 the session is cleared; on any other failure the session becomes offline only when no user
// is held. `state` is emitted afterwards. Without a stored token nothing happens.
awaitable<Status> sync_account(Core& core);

// The start-up refresh: one sync in a detached task with its own share of the core; the result is dropped.
void start_account_refresh(CorePtr const& core);

} // namespace tarnwick::account
