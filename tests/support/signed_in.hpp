#pragma once

#include "core/server_config.hpp"
#include "fakes/http_fake.hpp"
#include "support/support.hpp"
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::test {

// A signed-in, approved account ("kim") that owns one server, Alpha (id 7, slug "alpha"), installed in the data
// folder: what the start-up refresh needs before a test can select the server and drive it.

// Alpha as the relay lists it.
json alpha_record();

// Alpha as installed: Vanilla 1.21.4 on Java 21 with 2048 MB.
server::ServerConfig alpha_config();

// Answers the relay calls of the start-up refresh: the relay's settings, the account and its server list (Alpha
// alone). A test adds or replaces routes afterwards for whatever else it checks.
void serve_signed_in_account(HttpFake& relay);

// Installs `config` in the sandbox and stores the account's token, as a signed-in account leaves them.
::testing::AssertionResult install_signed_in(
    Sandbox const& sandbox, server::ServerConfig const& config = alpha_config());

} // namespace tarnwick::test
