#include "core/server_config.hpp"
#include "fakes/http_fake.hpp"
#include "support/signed_in.hpp"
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
    serve_signed_in_account(relay);

    Sandbox sandbox;
    ASSERT_TRUE(install_signed_in(sandbox));
    fs::create_directories(sandbox / "runtime/java-21/bin");
    fs::create_symlink(TARNWICK_FAKE_JAVA_PATH, sandbox / "runtime/java-21/bin/java");

    TestHostOptions options;
    options.data_dir = sandbox.path();
    options.api_base = relay.base();
    TestHostProcess host(options);
    ASSERT_TRUE(started_and_selected(host, 7));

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
    auto logs = [&] { return host.invoke("get_logs").value.get<std::vector<std::string>>(); };
    EXPECT_TRUE(wait_for([&] { return ends_with_line(logs(), "[Tarnwick] 서버가 꺼졌어요", "crash"); }))
        << host.invoke("get_logs").value.dump();
}
