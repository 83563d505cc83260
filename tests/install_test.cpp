#include "fakes/fake_downloads.hpp"
#include "install/download.hpp"
#include "install/install.hpp"
#include "server/config.hpp"
#include "server/props.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;
using account::RemoteServer;
using Strings = std::vector<std::string>;

namespace {

json record_json(RemoteServer const& r)
{
    return json { { "id", r.id }, { "slug", r.slug }, { "name", r.name }, { "icon", r.icon }, { "address", r.address } };
}

// A signed-in core pointed at a fake relay and the fake download services, with the fake Java runtime in
// place for the majors the tests use.
struct Install : ::testing::Test {
    Sandbox box;
    HttpFake relay;
    FakeDownloads downloads;
    std::optional<TestApp> app;
    RemoteServer created { 41, "survival", "Survival", "flame:orange", "survival.relay.test" };

    void SetUp() override { start(Timings {}); }

    void start(Timings timings)
    {
        app.reset();
        app.emplace(box.path(), relay.base(), downloads.endpoints(), timings);
        for (unsigned major : { 8u, 17u, 21u, 25u })
            place_fake_java(box.path(), major);
        auto& core = app->core();
        run_sync(core.executor, [&]() -> awaitable<void> {
            auto s = co_await core.state.lock();
            s->token = "tok";
            s->session = SessionState::SignedIn;
        }());
        relay.on("POST", "/api/servers", [this](HttpFake::Request const&) { return HttpFake::Response::json(record_json(created)); });
        relay.on("DELETE", "/api/servers/41", HttpFake::Response::json(json::object()));
    }

    json create_args(std::string kind, std::string version)
    {
        return { { "name", "  Survival " }, { "slug", " Survival " }, { "icon", "flame:orange" }, { "kind", kind }, { "version", version },
            { "memoryMb", 2048 }, { "eula", true } };
    }

    Strings progress() { return app->shell().events_named("progress"); }

    std::string config_text(std::string const& slug = "survival")
    {
        return read_file(box.path() / "servers" / slug / "tarnwick.json").value();
    }

    template<typename F>
    auto with_state(F f)
    {
        auto& core = app->core();
        return run_sync(core.executor, [&]() -> awaitable<decltype(f(std::declval<CoreState&>()))> {
            auto s = co_await core.state.lock();
            co_return f(*s);
        }());
    }

    void write_installer_script(json const& script, std::string const& slug = "survival")
    {
        box.write("servers/" + slug + "/fake_installer.json", dump_compact(script));
    }
};

std::string expected_config(std::string const& kind, std::string const& version, std::uint64_t build, json loader, unsigned java,
    json flags, json launch)
{
    json c = { { "id", 41 }, { "slug", "survival" }, { "name", "Survival" }, { "kind", kind }, { "version", version }, { "build", build },
        { "loader", loader }, { "javaMajor", java }, { "javaFlags", flags }, { "memoryMb", 2048 }, { "launch", launch },
        { "resourcePack", nullptr }, { "autoBackupOnStop", false }, { "autoBackupHours", 0 }, { "autoBackupKeep", 5 } };
    return dump_pretty(c);
}

// The fake installer's script: write the argument file of this library folder.
json args_file_script(std::string const& library)
{
    return { { "mode", "ok" }, { "files", { { "libraries/" + library + "/unix_args.txt", "-cp libraries/x.jar\n" } } } };
}

Strings const download_flow { R"({"stage":"prepare","percent":null})", R"({"stage":"java","percent":null})",
    R"({"stage":"download","percent":0.0})", R"({"stage":"download","percent":1.0})", R"({"stage":"install","percent":null})" };
Strings const loader_flow { R"({"stage":"prepare","percent":null})", R"({"stage":"java","percent":null})",
    R"({"stage":"download","percent":0.0})", R"({"stage":"download","percent":1.0})", R"({"stage":"install","percent":null})",
    R"({"stage":"install","percent":null})" };

} // namespace

TEST_F(Install, CreatePaperFromNothing)
{
    downloads.add_paper("1.21.4", 21, { "-XX:+UseG1GC", "-Dusing.aikars.flags=true", "-XX:+AlwaysPreTouch", "-XX:MaxGCPauseMillis=200" }, 232);
    auto r = app->invoke("create_server", create_args("paper", "1.21.4"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());

    EXPECT_EQ(config_text(), expected_config("paper", "1.21.4", 232, nullptr, 21, { "-XX:+UseG1GC", "-XX:MaxGCPauseMillis=200" },
                                 { "-jar", "paper.jar", "--nogui" }));
    EXPECT_EQ(progress(), download_flow);
    auto folder = box.path() / "servers" / "survival";
    EXPECT_EQ(read_file(folder / "paper.jar").value(), "paper jar");
    EXPECT_EQ(read_file(folder / "eula.txt").value(), "eula=true\n");
    EXPECT_EQ(read_file(folder / "server.properties").value(), "motd=Survival\nserver-port=25565\ndifficulty=easy\n");

    auto posted = relay.requests_to("/api/servers");
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].body, R"({"name":"Survival","slug":"survival","icon":"flame:orange"})");
    with_state([&](CoreState& s) {
        EXPECT_FALSE(s.busy);
        EXPECT_EQ(s.selected_id, 41);
        EXPECT_EQ(s.remote_servers, std::vector<RemoteServer> { created });
        EXPECT_EQ(s.servers.size(), 1u);
        return 0;
    });
    EXPECT_EQ(app->shell().events_named("state").size(), 1u);
    // The state event follows the last progress event.
    auto events = app->shell().events();
    EXPECT_EQ(events.back().name, "state");
}

TEST_F(Install, CreateEachOtherKind)
{
    struct Case {
        std::string kind;
        std::string version;
        std::function<void()> arrange;
        std::string file;
        std::string config;
        Strings flow;
    };
    std::vector<Case> cases {
        { "vanilla", "1.21.4", [&] { downloads.add_game_version("1.21.4", 21); }, "server.jar",
            expected_config("vanilla", "1.21.4", 0, nullptr, 21, json::array(), { "-jar", "server.jar", "nogui" }), download_flow },
        { "purpur", "1.21.3", [&] { downloads.add_game_version("1.21.3", 21); downloads.add_purpur("1.21.3", "2329"); }, "purpur.jar",
            expected_config("purpur", "1.21.3", 2329, nullptr, 21, json::array(), { "-jar", "purpur.jar", "nogui" }), download_flow },
        { "fabric", "1.20.6", [&] { downloads.add_game_version("1.20.6", 21); downloads.add_fabric("1.20.6", "0.16.10", "1.0.1"); },
            "fabric-server-launch.jar",
            expected_config("fabric", "1.20.6", 0, "0.16.10", 21, json::array(), { "-jar", "fabric-server-launch.jar", "nogui" }),
            download_flow },
        { "forge", "1.20.1", [&] { downloads.add_game_version("1.20.1", 17); downloads.add_forge("1.20.1", "1.20.1-recommended", "47.3.0");
                 write_installer_script(args_file_script("net/minecraftforge/forge/1.20.1-47.3.0")); },
            "libraries/net/minecraftforge/forge/1.20.1-47.3.0/unix_args.txt",
            expected_config("forge", "1.20.1", 0, "47.3.0", 17, json::array(),
                { "@libraries/net/minecraftforge/forge/1.20.1-47.3.0/unix_args.txt", "nogui" }),
            loader_flow },
        { "neoforge", "1.21.1", [&] { downloads.add_game_version("1.21.1", 21); downloads.add_neoforge("21.1.77");
                 write_installer_script(args_file_script("net/neoforged/neoforge/21.1.77")); },
            "libraries/net/neoforged/neoforge/21.1.77/unix_args.txt",
            expected_config("neoforge", "1.21.1", 0, "21.1.77", 21, json::array(),
                { "@libraries/net/neoforged/neoforge/21.1.77/unix_args.txt", "nogui" }),
            loader_flow },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove_all(box.path() / "servers");
        start(Timings {});
        c.arrange();
        auto r = app->invoke("create_server", create_args(c.kind, c.version));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(config_text(), c.config);
        EXPECT_EQ(progress(), c.flow);
        EXPECT_TRUE(fs::exists(box.path() / "servers" / "survival" / c.file));
        // The installer is removed after a successful run.
        EXPECT_FALSE(fs::exists(box.path() / "servers" / "survival" / "installer.jar"));
    }
}
