/*
 * Runs the test host as its own process against two HTTP fakes: one answers the relay's account
 * and server routes, the other serves Paper downloads. The host learns its data folder, the relay
 * base and an endpoints file at launch, so that file is written before the host starts. Commands
 * then go through host.invoke in order: sign in, list versions, create, start and stop. Each step
 * checks the state the earlier ones left behind.
 */
#include "fakes/fake_downloads.hpp"
#include "support/support.hpp"
#include "support/testhost_process.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;
using Response = HttpFake::Response;

// The whole road through the test host: sign in, create a Paper server from nothing, start it with the fake
// game server and see it running, then stop it.
TEST(InstallEndToEnd, SignInCreatePaperAndStart)
{
    Sandbox box;
    HttpFake relay;
    json user { { "id", 7 }, { "username", "alice" }, { "status", "approved" }, { "isAdmin", false },
        { "maxServers", 3 } };
    // The id 51 of this record is what the snapshot must later report as the selected server.
    json record { { "id", 51 }, { "slug", "friends" }, { "name", "Friends" }, { "icon", "" },
        { "address", "friends.relay.test" } };
    relay.on("POST", "/api/login", Response::json({ { "token", "e2e-token" }, { "user", user } }));
    relay.on("GET", "/api/config",
        Response::json({ { "domain", "relay.test" }, { "tunnelHost", "127.0.0.1" }, { "tunnelPort", 9 } }));
    relay.on("GET", "/api/me", Response::json(user));
    // The relay lists no servers yet, so the server is created from nothing.
    relay.on("GET", "/api/servers", Response::json(json::array()));
    relay.on("POST", "/api/servers", Response::json(record));

    FakeDownloads downloads;
    // Paper 1.21.4 is the only version served, so list_versions must return exactly it; the G1
    // flag given here is looked for later in the game's arguments.
    downloads.add_paper("1.21.4", 21, { "-XX:+UseG1GC" }, 88);
    json endpoints;
    // Every download service points at the same fake, so no request leaves the test.
    for (auto key : { "mojang", "paper", "purpur", "fabric", "forgeFiles", "forgeMaven", "neoforgeMaven", "adoptium" })
        endpoints[key] = downloads.http.base();
    box.write("endpoints.json", endpoints.dump());

    TestHostProcess host(
        { .data_dir = box.path() / "data", .api_base = relay.base(), .endpoints_file = box.path() / "endpoints.json" });
    ASSERT_TRUE(host.started()) << host.error();

    auto login = host.invoke("login", { { "username", "alice" }, { "password", "pw" } });
    ASSERT_TRUE(login.ok) << login.error;
    // The Java runtime is already in place, so the install and the start fetch none.
    place_fake_java(box.path() / "data", 21);

    auto versions = host.invoke("list_versions", { { "kind", "paper" } });
    ASSERT_TRUE(versions.ok) << versions.error;
    EXPECT_EQ(versions.value, json::array({ "1.21.4" }));

    auto created = host.invoke("create_server",
        { { "name", "Friends" }, { "slug", "friends" }, { "icon", "" }, { "kind", "paper" }, { "version", "1.21.4" },
            { "memoryMb", 1024 }, { "eula", true } });
    ASSERT_TRUE(created.ok) << created.error;
    auto snapshot = host.invoke("get_snapshot").value;
    EXPECT_EQ(snapshot["selectedId"], 51);
    ASSERT_EQ(snapshot["servers"].size(), 1u);
    EXPECT_EQ(snapshot["servers"][0]["installed"], true);
    EXPECT_EQ(snapshot["servers"][0]["kind"], "paper");

    auto started = host.invoke("start_server");
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_TRUE(wait_for([&] { return host.invoke("get_snapshot").value["status"] == "running"; }));
    // The game server got the Paper flags and launch arguments that the install wrote.
    auto runs = read_file(box.path() / "data" / "servers" / "friends" / "fake_java_runs.jsonl");
    ASSERT_TRUE(runs);
    // Only the first line of the run log is read, which is the first launch.
    auto run = json::parse(runs->substr(0, runs->find('\n')));
    auto args = run["args"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(args.begin(), args.end(), "-XX:+UseG1GC"), args.end());
    EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
        (std::vector<std::string> { "-jar", "paper.jar", "--nogui" }));

    ASSERT_TRUE(host.invoke("stop_server").ok);
    EXPECT_TRUE(wait_for([&] { return host.invoke("get_snapshot").value["status"] == "idle"; }));
    // Terminating the host must end it with exit status 0.
    EXPECT_EQ(host.terminate(), 0);
}
