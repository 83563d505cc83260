#pragma once

#include "core/account_records.hpp"
#include "core/core.hpp"

#include <optional>
#include <string>

namespace tarnwick::account {

// The stored session: DATA/account.json holding {"token":"..."}, written owner-only through a temporary
// file; without a token the file is removed. Every file failure is ignored: a session whose file was not
// written lasts until the program ends.
void save_token(fs::path const& data_dir, std::optional<std::string> const& token);

// Forgets the session on the locked state: the file, the token, the user, the server records and the
// selection; the session state becomes signedOut. Everything else is kept.
void clear_session(fs::path const& data_dir, CoreState& state);

// Stores a session the relay handed out (file first, then the state as signedIn) and refreshes the account.
awaitable<Status> apply_session(Core& core, Session session);

awaitable<Status> signup(Core& core, std::string username, std::string password);
awaitable<Status> login(Core& core, std::string username, std::string password);
awaitable<Status> change_password(Core& core, std::string current, std::string new_password);
// Signs out locally (refused while a server is on or a job holds `busy`), then tells the relay and ignores
// its answer.
awaitable<Status> logout(Core& core);

} // namespace tarnwick::account
