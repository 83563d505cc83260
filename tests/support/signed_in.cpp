/*
 * Supplies Alpha as the relay lists it and as installed, registers the relay routes a signed-in
 * account needs on an HttpFake, and writes the settings and token into a sandbox, so a test pairs
 * serve_signed_in_account with install_signed_in.
 */
#include "support/signed_in.hpp"

namespace tarnwick::test {

json alpha_record()
{
    // Id, slug and name match alpha_config, so the relay's list and the installed server describe
    // the same server.
    return { { "id", 7 }, { "slug", "alpha" }, { "name", "Alpha" }, { "icon", "" },
        { "address", "alpha.play.example" } };
}

server::ServerConfig alpha_config()
{
    server::ServerConfig config;
    config.id = 7;
    config.slug = "alpha";
    config.name = "Alpha";
    config.version = "1.21.4";
    config.java_major = 21;
    config.memory_mb = 2048;
    return config;
}

void serve_signed_in_account(HttpFake& relay)
{
    relay.on("GET", "/api/config",
        HttpFake::Response::json({ { "domain", "play.example" }, { "tunnelHost", "127.0.0.1" }, { "tunnelPort", 1 } }));
    relay.on("GET", "/api/me",
        HttpFake::Response::json({ { "id", 1 }, { "username", "kim" }, { "status", "approved" }, { "isAdmin", false },
            { "maxServers", 3 } }));
    // The server list is a one-element array holding the same record alpha_record builds.
    relay.on("GET", "/api/servers", HttpFake::Response::json(json::array({ alpha_record() })));
}

::testing::AssertionResult install_signed_in(Sandbox const& sandbox, server::ServerConfig const& config)
{
    // The save's own message is carried into the assertion, so a failing test shows why.
    if (auto saved = server::save_server_config(sandbox.path(), config); !saved.ok())
        return ::testing::AssertionFailure() << "saving the server's settings: " << saved.failure().message();
    sandbox.write("account.json", R"({"token": "tok-1"})");
    return ::testing::AssertionSuccess();
}

} // namespace tarnwick::test
