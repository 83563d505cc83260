#include "core/server_config.hpp"
#include "fakes/http_fake.hpp"
#include "support/support.hpp"
#include "support/testhost_process.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

// The whole road through the test host: an installed server with a stored Java runtime (the fake game
// server) starts, reaches running on its ready line, tracks a join, answers a game-rule query, stops, and a
// later run that crashes leaves the right last error. Selecting the server needs the account's records and
// `select_server`; where the build has no `select_server` the test is skipped.
TEST(ServerThroughTestHost, StartConsoleStopAndCrash)
{
    HttpFake relay;
    relay.on("GET", "/api/config",
        HttpFake::Response::json({ { "domain", "play.example" }, { "tunnelHost", "127.0.0.1" }, { "tunnelPort", 1 } }));
    relay.on("GET", "/api/me",
        HttpFake::Response::json({ { "id", 1 }, { "username", "kim" }, { "status", "approved" }, { "isAdmin", false },
            { "maxServers", 3 } }));
    relay.on("GET", "/api/servers",
        HttpFake::Response::json(json::array({ { { "id", 7 }, { "slug", "alpha" }, { "name", "Alpha" }, { "icon", "" },
            { "address", "alpha.play.example" } } })));

    Sandbox sandbox;
    server::ServerConfig config;
    config.id = 7;
    config.slug = "alpha";
    config.name = "Alpha";
    config.version = "1.21.4";
    config.java_major = 21;
    config.memory_mb = 2048;
    ASSERT_TRUE(server::save_server_config(sandbox.path(), config).ok());
    fs::create_directories(sandbox / "runtime/java-21/bin");
    fs::create_symlink(TARNWICK_FAKE_JAVA_PATH, sandbox / "runtime/java-21/bin/java");
    sandbox.write("account.json", R"({"token": "tok-1"})");

    TestHostOptions options;
    options.data_dir = sandbox.path();
    options.api_base = relay.base();
    TestHostProcess host(options);
    ASSERT_TRUE(host.started()) << host.error();
    // The start-up refresh brings the account's servers; selecting works once they are in.
    ASSERT_TRUE(wait_for([&] { return host.invoke("select_server", { { "id", 7 } }).ok; }));

    auto status = [&] { return host.invoke("get_snapshot").value["status"]; };
    auto started = host.invoke("start_server");
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(wait_for([&] { return status() == "running"; }));

    ASSERT_EQ(host.invoke("send_command", { { "command", "join Steve" } }).ok, true);
    ASSERT_TRUE(wait_for([&] { return host.invoke("get_snapshot").value["players"] == json({ "Steve" }); }));
    auto rules = host.invoke("gamerules", { { "names", { "keepInventory" } } });
    EXPECT_EQ(rules.value, json::parse(R"([["keepInventory","false"]])"));

    EXPECT_EQ(host.invoke("stop_server").ok, true);
    ASSERT_TRUE(wait_for([&] { return status() == "idle"; }));
    EXPECT_TRUE(host.invoke("get_snapshot").value["lastError"].is_null());

    ASSERT_EQ(host.invoke("start_server").ok, true);
    ASSERT_TRUE(wait_for([&] { return status() == "running"; }));
    host.invoke("send_command", { { "command", "crash" } });
    ASSERT_TRUE(wait_for([&] { return status() == "idle"; }));
    auto snapshot = host.invoke("get_snapshot").value;
    EXPECT_EQ(snapshot["lastError"], "서버가 예기치 않게 꺼졌어요");
    auto logs = host.invoke("get_logs").value;
    EXPECT_EQ(logs.back(), "[Tarnwick] 서버가 꺼졌어요");
}
