/*
 * Exercises the core's create, install and version-listing commands end to end against fakes: a
 * relay that records and answers HTTP calls, fake download services, and a fake Java runtime and
 * installer, all inside a per-test sandbox folder. The Install fixture starts a signed-in app
 * whose `invoke` runs a command and returns its reply. Tests then check that reply, the files
 * under servers/<slug>, the relay and download requests made, the shell's progress, state and log
 * events, and the core state read through the app's executor. Many tests loop over cases and call
 * start again between them, so each case gets a fresh app while the sandbox and the download fakes
 * carry over; those cases clear servers/ or the manifest's versions themselves. A large group
 * checks which leftovers of a failed install a later create may remove, and which files count as
 * the user's and must either block that create or survive it.
 */
#include "core/server_config.hpp"
#include "fakes/fake_downloads.hpp"
#include "install/download.hpp"
#include "install/install.hpp"
#include "server/props.hpp"
#include "support/archive_builder.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <sys/stat.h>

using namespace tarnwick;
using namespace tarnwick::test;
using account::RemoteServer;
using Strings = std::vector<std::string>;

namespace {

// Serialises a relay record in the shape the fake relay answers a create with, so the core parses
// it back into a RemoteServer equal to `created`.
json record_json(RemoteServer const& r)
{
    return json { { "id", r.id }, { "slug", r.slug }, { "name", r.name }, { "icon", r.icon },
        { "address", r.address } };
}

// A signed-in core pointed at a fake relay and the fake download services, with the fake Java runtime in
// place for the majors the tests use.
struct Install : ::testing::Test {
    // Root of everything the app reads and writes in a test: servers/, runtime/ and the session
    // token live under it.
    Sandbox box;
    // Fake relay: tests register routes on it with `on` and read back the requests it received.
    HttpFake relay;
    FakeDownloads downloads;
    // Held in an optional so start can destroy the running app and build a new one in place.
    std::optional<TestApp> app;
    // The record the fake relay answers POST /api/servers with. Its id 41 matches the DELETE route
    // that start registers, which tests count to see a new record taken back. Tests may change its
    // fields before invoking, because the POST handler reads it when the request arrives.
    RemoteServer created { 41, "survival", "Survival", "flame:orange", "survival.relay.test" };

    void SetUp() override { start(Timings {}); }

    void start(Timings timings)
    {
        // The old app is destroyed before the new one is built over the same sandbox.
        app.reset();
        // The session token is on disk before the app is built, and the test waits for the app's
        // start-up refresh to finish before going on.
        store_session_token(box.path());
        app.emplace(box.path(), relay.base(), downloads.endpoints(), timings);
        ASSERT_TRUE(app->wait_for_start_up_refresh());
        // Cleared so that tests count only the relay requests their own commands make.
        relay.clear_requests();
        // Fake runtimes for these majors are placed after start-up; a test that needs a runtime
        // download removes one of them first.
        for (unsigned major : { 8u, 17u, 21u, 25u })
            place_fake_java(box.path(), major);
        auto& core = app->core();
        // Forces the signed-in session under the state lock, on the core's executor, as every
        // state change in these tests is made.
        run_sync(core.executor, [&]() -> awaitable<void> {
            auto s = co_await core.state.lock();
            s->session = SessionState::SignedIn;
        }());
        // Captures `this` so the reply is built from `created` as it stands at request time, not
        // as it was when the route was registered.
        relay.on("POST", "/api/servers",
            [this](HttpFake::Request const&) { return HttpFake::Response::json(record_json(created)); });
        relay.on("DELETE", "/api/servers/41", HttpFake::Response::json(json::object()));
    }

    // Name and slug arrive padded, and the slug capitalised; CreatePaperFromNothing shows them
    // reaching the relay as "Survival" and "survival". The other fields pass every check, so each
    // test changes only the field it probes.
    json create_args(std::string kind, std::string version)
    {
        return { { "name", "  Survival " }, { "slug", " Survival " }, { "icon", "flame:orange" }, { "kind", kind },
            { "version", version }, { "memoryMb", 2048 }, { "eula", true } };
    }

    // JSON text of each progress event the shell received, in order.
    Strings progress() { return app->shell().events_named("progress"); }

    // Text of the configuration file the program wrote for `slug`, which tests compare whole
    // against expected_config.
    std::string config_text(std::string const& slug = "survival")
    {
        return read_file(box.path() / "servers" / slug / "tarnwick.json").value();
    }

    // Runs `f` under the core's state lock on its executor and returns f's result, so a test can
    // read or set state between commands. Callers that only set state return a dummy 0.
    template <typename F> auto with_state(F f)
    {
        auto& core = app->core();
        return run_sync(core.executor, [&]() -> awaitable<decltype(f(std::declval<CoreState&>()))> {
            auto s = co_await core.state.lock();
            co_return f(*s);
        }());
    }

    // The console's lines that hold `text`.
    Strings lines_naming(std::string const& text)
    {
        // Asks the running app for its console lines through the get_logs command, keeping those
        // that contain `text`.
        Strings out;
        for (auto const& line : app->invoke("get_logs").value)
            if (line.get<std::string>().find(text) != std::string::npos)
                out.push_back(line.get<std::string>());
        return out;
    }

    void write_installer_script(json const& script, std::string const& slug = "survival")
    {
        // The fake installer's behaviour in the tests below follows this script in the server
        // folder: its mode, exit code, printed lines, and the files and links it writes.
        box.write("servers/" + slug + "/fake_installer.json", dump_compact(script));
    }
};

// Builds the configuration text a create should write. Id, slug and name come from `created`,
// memory from create_args, and the backup and resource pack fields are fixed defaults; the
// parameters carry what varies by kind.
std::string expected_config(std::string const& kind, std::string const& version, std::uint64_t build, json loader,
    unsigned java, json flags, json launch)
{
    json c = { { "id", 41 }, { "slug", "survival" }, { "name", "Survival" }, { "kind", kind }, { "version", version },
        { "build", build }, { "loader", loader }, { "javaMajor", java }, { "javaFlags", flags }, { "memoryMb", 2048 },
        { "launch", launch }, { "resourcePack", nullptr }, { "autoBackupOnStop", false }, { "autoBackupHours", 0 },
        { "autoBackupKeep", 5 } };
    // Compared as text, so this must format the object exactly as the program does.
    return dump_pretty(c);
}

// The fake installer's script: write the argument file of this library folder.
json args_file_script(std::string const& library)
{
    // The argument file sits in the library folder, and its path relative to the server folder
    // appears in the launch arguments as "@libraries/.../unix_args.txt", as CreateEachOtherKind
    // expects.
    return { { "mode", "ok" },
        { "files", { { "libraries/" + library + "/unix_args.txt", "-cp libraries/x.jar\n" } } } };
}

// Progress for a kind that downloads one jar: prepare, java, download at 0.0 and 1.0, then
// install. Stages without a measure carry a null percent.
Strings const download_flow { R"({"stage":"prepare","percent":null})", R"({"stage":"java","percent":null})",
    R"({"stage":"download","percent":0.0})", R"({"stage":"download","percent":1.0})",
    R"({"stage":"install","percent":null})" };
// A loader kind emits the same events as download_flow plus one more install event at the end.
Strings const loader_flow { R"({"stage":"prepare","percent":null})", R"({"stage":"java","percent":null})",
    R"({"stage":"download","percent":0.0})", R"({"stage":"download","percent":1.0})",
    R"({"stage":"install","percent":null})", R"({"stage":"install","percent":null})" };

// Every entry under a folder, links not followed: a file's bytes, a link's text, or a mark for a folder.
std::map<std::string, std::string> tree_of(fs::path const& root)
{
    std::map<std::string, std::string> out;
    // Iteration stops at its first error without reporting it, so a missing root gives an empty
    // map.
    std::error_code ec;
    // With default options the iterator does not descend into linked folders, so a link inside the
    // tree is recorded as its target text and nothing behind it is read.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // Keys are relative to `root`, e.g. "plugins/Essentials/config.yml", so trees under
        // different roots compare equal when their contents match.
        auto name = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[name] = "(folder)";
        else
            out[name] = read_file(it->path()).value();
    }
    return out;
}

// The console's lines about leftovers when a create follows a failed loader install: its installer and the
// installer's log removed, and its libraries removed or, where someone else put something inside them, kept.
Strings loader_leftover_lines(bool libraries_kept)
{
    // The expected lines in the order the program logs them; tests compare this against
    // lines_naming, so the order matters.
    Strings lines { "[Tarnwick] 전에 실패한 설치가 남긴 파일을 지웠어요: installer.jar",
        "[Tarnwick] 전에 실패한 설치가 남긴 파일을 지웠어요: installer.jar.log" };
    lines.push_back(libraries_kept
            ? "[Tarnwick] 전에 실패한 설치가 남긴 폴더 안에서 바뀐 파일이 있어 그대로 두었어요: libraries"
            : "[Tarnwick] 전에 실패한 설치가 남긴 폴더를 지웠어요: libraries");
    return lines;
}

// A file's change time, as the system set it.
std::pair<std::int64_t, std::int64_t> change_time(fs::path const& p)
{
    // lstat reads the entry itself, so for a link this is the link's own time and not its
    // target's.
    struct stat st { };
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Returned as a pair so that comparisons order by seconds first, then nanoseconds.
    return std::make_pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// Waits until what is written in the sandbox now gets a later change time than `than` has. The user's changes come
// a clock tick after what the program wrote, as they do in life: the system's change times are coarser than the
// time an install takes.
void wait_past(Sandbox& box, fs::path const& than)
{
    // Taken once; the loop below rewrites the tick file until the sandbox's clock passes it.
    auto const limit = change_time(than);
    ASSERT_TRUE(wait_for([&] {
        // Fresh random content each time, so every pass really rewrites the file and moves its
        // change time.
        box.write("tick", std::to_string(std::rand()));
        return change_time(box.path() / "tick") > limit;
    }));
}

} // namespace

// A Paper create from an empty sandbox writes the jar, EULA, properties and configuration,
// registers one relay record, and ends with a single state event.
TEST_F(Install, CreatePaperFromNothing)
{
    // Four flags in the fake Paper record; the configuration below expects only UseG1GC and
    // MaxGCPauseMillis, so the create drops the other two.
    downloads.add_paper("1.21.4", 21,
        { "-XX:+UseG1GC", "-Dusing.aikars.flags=true", "-XX:+AlwaysPreTouch", "-XX:MaxGCPauseMillis=200" }, 232);
    auto r = app->invoke("create_server", create_args("paper", "1.21.4"));
    ASSERT_TRUE(r.ok) << r.error;
    // A successful create replies with null; its results are read from disk, state and events.
    EXPECT_TRUE(r.value.is_null());

    EXPECT_EQ(config_text(),
        expected_config("paper", "1.21.4", 232, nullptr, 21, { "-XX:+UseG1GC", "-XX:MaxGCPauseMillis=200" },
            { "-jar", "paper.jar", "--nogui" }));
    EXPECT_EQ(progress(), download_flow);
    auto folder = box.path() / "servers" / "survival";
    EXPECT_EQ(read_file(folder / "paper.jar").value(), "paper jar");
    EXPECT_EQ(read_file(folder / "eula.txt").value(), "eula=true\n");
    // The motd is the trimmed name, next to the port and difficulty the create writes.
    EXPECT_EQ(read_file(folder / "server.properties").value(), "motd=Survival\nserver-port=25565\ndifficulty=easy\n");

    auto posted = relay.requests_to("/api/servers");
    ASSERT_EQ(posted.size(), 1u);
    // Trimmed name, trimmed and lowercased slug, and the icon as given; neither kind nor version
    // goes to the relay.
    EXPECT_EQ(posted[0].body, R"({"name":"Survival","slug":"survival","icon":"flame:orange"})");
    with_state([&](CoreState& s) {
        EXPECT_FALSE(s.busy);
        // The new server is selected under the id from the relay's answer, not one the client
        // chose.
        EXPECT_EQ(s.selected_id, 41);
        EXPECT_EQ(s.remote_servers, std::vector<RemoteServer> { created });
        EXPECT_EQ(s.servers.size(), 1u);
        return 0;
    });
    // A create emits exactly one state event, however many progress events come before it.
    EXPECT_EQ(app->shell().events_named("state").size(), 1u);
    // The state event follows the last progress event.
    auto events = app->shell().events();
    EXPECT_EQ(events.back().name, "state");
}

TEST_F(Install, CreateEachOtherKind)
{
    // Each case gives the kind, the services it needs arranged, one file the create must leave,
    // and the exact configuration and progress expected.
    struct Case {
        std::string kind;
        std::string version;
        std::function<void()> arrange;
        std::string file;
        std::string config;
        Strings flow;
    };
    // Build is 0 and loader null where the kind has none. Purpur's build arrives as the string
    // "2329" and is written as the number 2329. Loader kinds launch through the argument file
    // rather than "-jar".
    std::vector<Case> cases {
        { "vanilla", "1.21.4", [&] { downloads.add_game_version("1.21.4", 21); }, "server.jar",
            expected_config("vanilla", "1.21.4", 0, nullptr, 21, json::array(), { "-jar", "server.jar", "nogui" }),
            download_flow },
        { "purpur", "1.21.3",
            [&] {
                downloads.add_game_version("1.21.3", 21);
                downloads.add_purpur("1.21.3", "2329");
            },
            "purpur.jar",
            expected_config("purpur", "1.21.3", 2329, nullptr, 21, json::array(), { "-jar", "purpur.jar", "nogui" }),
            download_flow },
        { "fabric", "1.20.6",
            [&] {
                downloads.add_game_version("1.20.6", 21);
                downloads.add_fabric("1.20.6", "0.16.10", "1.0.1");
            },
            "fabric-server-launch.jar",
            expected_config(
                "fabric", "1.20.6", 0, "0.16.10", 21, json::array(), { "-jar", "fabric-server-launch.jar", "nogui" }),
            download_flow },
        { "forge", "1.20.1",
            [&] {
                // This version's record asks for Java 17, and the configuration's javaMajor
                // follows it.
                downloads.add_game_version("1.20.1", 17);
                downloads.add_forge("1.20.1", "1.20.1-recommended", "47.3.0");
                write_installer_script(args_file_script("net/minecraftforge/forge/1.20.1-47.3.0"));
            },
            "libraries/net/minecraftforge/forge/1.20.1-47.3.0/unix_args.txt",
            expected_config("forge", "1.20.1", 0, "47.3.0", 17, json::array(),
                { "@libraries/net/minecraftforge/forge/1.20.1-47.3.0/unix_args.txt", "nogui" }),
            loader_flow },
        { "neoforge", "1.21.1",
            [&] {
                downloads.add_game_version("1.21.1", 21);
                downloads.add_neoforge("21.1.77");
                write_installer_script(args_file_script("net/neoforged/neoforge/21.1.77"));
            },
            "libraries/net/neoforged/neoforge/21.1.77/unix_args.txt",
            expected_config("neoforge", "1.21.1", 0, "21.1.77", 21, json::array(),
                { "@libraries/net/neoforged/neoforge/21.1.77/unix_args.txt", "nogui" }),
            loader_flow },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // servers/ is wiped and the app restarted so each kind creates into a folder no earlier
        // case touched.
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

TEST_F(Install, CreateChecksInOrderAndChangesNothing)
{
    // One MB over the larger of the machine's memory and 2048, e.g. 16000 MB installed gives 16001
    // and 1500 MB gives 2049.
    auto too_much = static_cast<std::uint32_t>(std::max<std::uint64_t>(app->core().total_memory_mb, 2048) + 1);
    // A folder with a configuration file, which the "Taken" case meets once its slug is trimmed
    // and lowercased to "taken".
    box.write("servers/taken/tarnwick.json", "{}");
    box.write("servers/leftover/world/level.dat", "x"); // a folder without a configuration does not block
    struct Case {
        json changes;
        std::string message;
    };
    // Where a case breaks two checks, the expected message is the earlier check's: the EULA before
    // memory, the name before the slug, the slug before memory. This proves the order in which the
    // checks run.
    std::vector<Case> cases {
        { { { "eula", false }, { "memoryMb", 10 } },
            "마인크래프트 최종 사용자 사용권 계약(EULA)에 동의해야 서버를 만들 수 있어요" },
        { { { "name", "   " }, { "slug", "x" } }, "서버 이름을 입력해 주세요" },
        { { { "slug", "a_b" }, { "memoryMb", 10 } }, "주소 이름은 영문 소문자, 숫자, 하이픈(-)으로 3~20자여야 해요" },
        { { { "memoryMb", 1023 } }, "메모리는 최소 1GB가 필요해요" },
        { { { "memoryMb", too_much } }, "이 PC의 메모리보다 많이 줄 수는 없어요" },
        { { { "slug", "Taken" } }, "이 PC에 같은 주소 이름의 서버 폴더가 이미 있어요" },
    };
    for (auto const& c : cases) {
        auto args = create_args("paper", "1.21.4");
        for (auto const& [k, v] : c.changes.items())
            args[k] = v;
        EXPECT_EQ(app->invoke("create_server", args).error, c.message) << c.changes.dump();
    }
    // Claim refusals.
    with_state([](CoreState& s) { return s.busy = true; });
    EXPECT_EQ(app->invoke("create_server", create_args("paper", "1.21.4")).error, "이미 서버를 만드는 중이에요");
    with_state([](CoreState& s) {
        s.busy = false;
        s.status = ServerStatus::Running;
        return 0;
    });
    EXPECT_EQ(app->invoke("create_server", create_args("paper", "1.21.4")).error,
        "켜져 있는 서버를 끈 뒤에 새 서버를 만들어 주세요");
    with_state([](CoreState& s) {
        s.status = ServerStatus::Idle;
        s.token.reset();
        return 0;
    });
    // With the token gone, the session refusal is what is left to hit.
    EXPECT_EQ(app->invoke("create_server", create_args("paper", "1.21.4")).error, "먼저 로그인해 주세요");
    // None of these refusals reached the relay or emitted an event.
    EXPECT_TRUE(relay.requests().empty());
    EXPECT_TRUE(app->shell().events_named("state").empty());
    EXPECT_TRUE(app->shell().events_named("progress").empty());

    // No relay configured.
    Sandbox other;
    // An empty relay base gives an app with no relay address configured.
    TestApp unconfigured(other.path(), std::string(), downloads.endpoints());
    run_sync(unconfigured.core().executor, [&]() -> awaitable<void> {
        auto s = co_await unconfigured.core().state.lock();
        // A token is set so that the missing relay address is the only thing left to refuse.
        s->token = "tok";
    }());
    EXPECT_EQ(unconfigured.invoke("create_server", create_args("paper", "1.21.4")).error,
        "이 런처에는 중계 서버 주소가 설정되어 있지 않아요");
}

TEST_F(Install, CreateFailuresAfterTheClaim)
{
    // The relay refuses the slug: nothing installed, busy cleared, one state event.
    relay.on(
        "POST", "/api/servers", HttpFake::Response::json({ { "message", "이미 사용 중인 주소 이름이에요" } }, 409));
    // The relay's own message, from its 409 answer, is passed through as the command's error.
    EXPECT_EQ(app->invoke("create_server", create_args("paper", "1.21.4")).error, "이미 사용 중인 주소 이름이에요");
    EXPECT_FALSE(with_state([](CoreState& s) { return s.busy; }));
    EXPECT_EQ(app->shell().events_named("state").size(), 1u);
    // When the relay refuses, no server folder is made.
    EXPECT_FALSE(fs::exists(box.path() / "servers" / "survival"));

    struct Case {
        std::string name;
        std::string kind;
        std::string version;
        std::function<void()> arrange;
        std::string message;
    };
    // Each case fails after the relay has made record 41, so every one must take that record back
    // with a DELETE.
    std::vector<Case> cases {
        { "unknown version", "vanilla", "1.99", [] {}, "마인크래프트 1.99 정보를 찾지 못했어요" },
        { "bad version text", "vanilla", "1.21_1", [] {}, "버전 형식이 올바르지 않아요" },
        { "unknown kind", "Paper", "1.21.4", [] {}, "지원하지 않는 서버 종류예요" },
        { "checksum mismatch", "vanilla", "1.21.4",
            [&] {
                downloads.add_game_version("1.21.4", 21);
                auto record = json::parse(
                    R"({"javaVersion":{"majorVersion":21},"downloads":{"server":{"sha1":"0000000000000000000000000000000000000000"}}})");
                record["downloads"]["server"]["url"] = downloads.http.base() + "/v1/objects/x/server.jar";
                downloads.http.on("GET", "/v1/objects/x/server.jar", HttpFake::Response::text("tampered"));
                downloads.add_game_version_record("1.21.4", record);
            },
            "서버 파일을 내려받지 못했어요" },
        { "no stable fabric loader", "fabric", "1.20.6",
            [&] {
                downloads.add_game_version("1.20.6", 21);
                // "stable" is the string "true" rather than a boolean, and the case expects no
                // stable loader to be found.
                downloads.http.on("GET", "/v2/versions/loader",
                    HttpFake::Response::json(json::parse(R"([{"version":"0.1","stable":"true"}])")));
            },
            "Fabric 로더 버전을 찾지 못했어요" },
        { "unsafe fabric loader", "fabric", "1.20.6",
            [&] {
                downloads.add_game_version("1.20.6", 21);
                // A loader version holding "../" is refused as unreadable server information
                // rather than used in a path.
                downloads.http.on("GET", "/v2/versions/loader",
                    HttpFake::Response::json(json::parse(R"([{"version":"../../x","stable":true}])")));
            },
            "서버 정보를 읽지 못했어요" },
        { "no forge", "forge", "1.20.1", [&] { downloads.add_game_version("1.20.1", 17); },
            "마인크래프트 1.20.1용 Forge가 없어요" },
        { "unsafe forge promotion", "forge", "1.20.1",
            [&] {
                downloads.add_game_version("1.20.1", 17);
                // The promotion's version holds "../" segments and is refused like the Fabric one.
                downloads.add_forge("1.20.1", "1.20.1-latest", "47.3.0/../../x");
            },
            "서버 정보를 읽지 못했어요" },
        { "missing forge checksum", "forge", "1.20.1",
            [&] {
                downloads.add_game_version("1.20.1", 17);
                downloads.add_forge("1.20.1", "1.20.1-latest", "47.3.0");
                // Without the installer's checksum file, which answers 404 here, the create stops
                // before downloading the installer.
                downloads.http.on("GET",
                    "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar.sha1",
                    HttpFake::Response::text("", 404));
            },
            "서버 정보를 가져오지 못했어요" },
        { "paper without a java minimum", "paper", "1.21.4",
            [&] {
                // The Java minimum arrives as the string "21" rather than a number, and the create
                // reports it could not tell the needed Java version.
                downloads.http.on("GET", "/v3/projects/paper/versions/1.21.4",
                    HttpFake::Response::json(json::parse(R"({"version":{"java":{"version":{"minimum":"21"}}}})")));
            },
            "필요한 자바 버전을 확인하지 못했어요" },
        { "vanilla without a server file", "vanilla", "1.21.4",
            [&] {
                downloads.add_game_version_record(
                    "1.21.4", json::parse(R"({"javaVersion":{"majorVersion":21},"downloads":{}})"));
            },
            "이 버전은 서버 파일이 제공되지 않아요" },
        { "vanilla link that is not http", "vanilla", "1.21.4",
            [&] {
                downloads.add_game_version_record(
                    "1.21.4", json::parse(R"({"downloads":{"server":{"url":"file:///etc/passwd","sha1":"00"}}})"));
            },
            "서버 파일을 내려받지 못했어요" },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(Timings {});
        // The downloads fake outlives start, so versions added by earlier cases are cleared here.
        downloads.manifest["versions"] = json::array();
        c.arrange();
        // Cleared after start so that the DELETE count below covers only this case's create.
        relay.clear_requests();
        auto r = app->invoke("create_server", create_args(c.kind, c.version));
        EXPECT_EQ(r.error, c.message);
        // The new relay record is taken back, busy released, nothing selected or added, one state event.
        EXPECT_EQ(relay.requests_to("/api/servers/41").size(), 1u);
        with_state([](CoreState& s) {
            EXPECT_FALSE(s.busy);
            EXPECT_EQ(s.selected_id, std::nullopt);
            EXPECT_TRUE(s.servers.empty());
            EXPECT_TRUE(s.remote_servers.empty());
            return 0;
        });
        EXPECT_EQ(app->shell().events_named("state").size(), 1u);
        EXPECT_FALSE(fs::exists(box.path() / "servers" / "survival" / "tarnwick.json"));
    }
}

// A server file is held to the size its record declares (the game's own jar), exactly, or where none is declared
// (Fabric's launcher) to the server jars' cap: a longer answer, with its length or without an end, fails the
// create at once under its sentence with the limit beneath, and nothing of it stays on disk.
TEST_F(Install, AServerFileLongerThanItMayBeFailsTheCreateAndLeavesNothing)
{
    // The large cases send 768 MiB, far over both the declared size and the server jar cap.
    constexpr std::uint64_t mib = 1024 * 1024;
    std::string const jar = "vanilla jar";
    // Builds a response whose body the fake generates: `size` bytes, or without end when nullopt,
    // sent with a length header or chunked.
    auto generated = [](std::optional<std::uint64_t> size, bool chunked) {
        HttpFake::Response r;
        r.content_type = "application/java-archive";
        r.generated = true;
        r.generated_size = size;
        r.chunked = chunked;
        return r;
    };
    struct Case {
        char const* name;
        std::string kind;
        HttpFake::Response response;
        std::uint64_t limit;
    };
    // "vanilla jar" is 11 bytes, so the first case sends 12 bytes against a limit of 11. Fabric's
    // launcher has no declared size, so its limit is server_jar_cap.
    std::vector<Case> cases = {
        { "one byte over the declared size", "vanilla", generated(jar.size() + 1, false), jar.size() },
        { "768 MiB over a declared size", "vanilla", generated(768 * mib, false), jar.size() },
        { "endless over a declared size", "vanilla", generated(std::nullopt, true), jar.size() },
        { "768 MiB without a declared size", "fabric", generated(768 * mib, false), install::server_jar_cap },
        { "endless without a declared size", "fabric", generated(std::nullopt, true), install::server_jar_cap },
    };
    // Captures stderr so the logged line, with the limit text beneath the message, can be checked.
    StderrCapture err;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(Timings {});
        downloads.manifest["versions"] = json::array();
        downloads.add_game_version("1.21.4", 21, jar);
        downloads.add_fabric("1.21.4", "0.16.9", "1.0.1");
        // The vanilla jar's route is named by the SHA-1 hex of the jar's text; Fabric's launcher
        // route is fixed by version, loader and installer versions.
        auto path = c.kind == "vanilla"
            ? "/v1/objects/" + install::hex_digest(install::ChecksumKind::Sha1, jar) + "/server.jar"
            : std::string("/v2/versions/loader/1.21.4/0.16.9/1.0.1/server/jar");
        downloads.http.on("GET", path, c.response);
        auto r = app->invoke("create_server", create_args(c.kind, "1.21.4"));
        EXPECT_EQ(r.error, "서버 파일을 내려받지 못했어요");
        // The log line carries the limit that applied, built by the same body_limit_text the
        // client uses.
        EXPECT_NE(err.peek().find("[tarnwick] 서버 파일을 내려받지 못했어요: " + HttpClient::body_limit_text(c.limit)),
            std::string::npos);
        auto folder = box.path() / "servers" / "survival";
        // Neither the finished name nor the ".part" download name may stay for either kind.
        for (auto name :
            { "server.jar", "server.jar.part", "fabric-server-launch.jar", "fabric-server-launch.jar.part" })
            EXPECT_FALSE(fs::exists(folder / name)) << name;
        EXPECT_FALSE(with_state([](CoreState& s) { return s.busy; }));
    }
}

TEST_F(Install, CreateRefusesAnUnnormalisedSlugFromTheRelay)
{
    // The relay answers a slug with "../" in it; the create must refuse it rather than write
    // outside servers/.
    created.slug = "../escape";
    downloads.add_paper("1.21.4", 21, {}, 1);
    EXPECT_EQ(app->invoke("create_server", create_args("paper", "1.21.4")).error,
        "중계 서버의 응답 형식이 달라요. 런처를 업데이트해 주세요");
    EXPECT_EQ(relay.requests_to("/api/servers/41").size(), 1u);
    // Nothing appeared at the path the slug would have reached.
    EXPECT_FALSE(fs::exists(box.path() / "escape"));
    // Refused before any download is asked for.
    EXPECT_TRUE(downloads.http.requests().empty());
}

TEST_F(Install, CreateRefusesARelaySlugWhoseFolderHoldsAnotherServer)
{
    // The relay answers another slug than the one asked for, and that folder already holds a server.
    created.slug = "home";
    std::string const other = R"({"id":3,"slug":"home","name":"Home"})";
    // A configuration of another id (3) already sits in the folder of the slug the relay answered.
    box.write("servers/home/tarnwick.json", other);
    box.write("servers/home/server.properties", "motd=Home\n");
    downloads.add_paper("1.21.4", 21, {}, 1);
    EXPECT_EQ(app->invoke("create_server", create_args("paper", "1.21.4")).error,
        "이 PC에 같은 주소 이름의 서버 폴더가 이미 있어요");
    // The new record 41 is taken back even though the refusal is a local one.
    EXPECT_EQ(relay.requests_to("/api/servers/41").size(), 1u);
    EXPECT_TRUE(downloads.http.requests().empty());
    // The other server's files are left byte for byte as they were.
    EXPECT_EQ(read_file(box.path() / "servers/home/tarnwick.json").value(), other);
    EXPECT_EQ(read_file(box.path() / "servers/home/server.properties").value(), "motd=Home\n");
    EXPECT_FALSE(with_state([](CoreState& s) { return s.busy; }));
}

// The relay answers another slug whose folder holds the user's own server without a record of ours: the new
// record is taken back and nothing is downloaded or written there.
TEST_F(Install, CreateRefusesARelaySlugWhoseFolderHoldsTheUsersOwnServer)
{
    created.slug = "home";
    // A jar and settings of the user's, with no configuration of the program's beside them.
    box.write("servers/home/paper.jar", "the user's jar");
    box.write("servers/home/server.properties", "server-port=25570\ndifficulty=hard\n");
    downloads.add_paper("1.21.4", 21, {}, 1);
    EXPECT_EQ(app->invoke("create_server", create_args("paper", "1.21.4")).error,
        "같은 주소 이름의 폴더에 이 런처가 만들지 않은 서버 파일이 있어요. 다른 주소 이름을 쓰거나 그 폴더를 옮겨 "
        "주세요");
    EXPECT_EQ(relay.requests_to("/api/servers/41").size(), 1u);
    EXPECT_TRUE(downloads.http.requests().empty());
    // The tree must be exactly these two files, so nothing was added, not even a marker.
    EXPECT_EQ(tree_of(box.path() / "servers/home"),
        (std::map<std::string, std::string> {
            { "paper.jar", "the user's jar" }, { "server.properties", "server-port=25570\ndifficulty=hard\n" } }));
    EXPECT_FALSE(with_state([](CoreState& s) { return s.busy; }));
}

// A failed install leaves what it wrote, and only that may be replaced by the next install under the slug: what
// the user puts there afterwards (their own server, or their own file under a name the failed install used) is
// the user's, and the next create or install is refused before any change. A folder copied whole, marker and all,
// holds copies the user made. A second failed install over the first one's leftovers keeps them the program's.
TEST_F(Install, AFailedInstallVouchesOnlyForWhatItWrote)
{
    std::string const foreign = "같은 주소 이름의 폴더에 이 런처가 만들지 않은 서버 파일이 있어요. 다른 주소 이름을 "
                                "쓰거나 그 폴더를 옮겨 주세요";
    auto const folder = box.path() / "servers" / "survival";
    // The loader's installer runs and writes its start files, but no argument file: the install fails after it.
    json const loader_without_args { { "mode", "ok" },
        { "files",
            { { "run.sh", "java @user_jvm_args.txt \"$@\"\n" }, { "user_jvm_args.txt", "# -Xmx4G\n" },
                { "libraries/net/minecraftforge/x.jar", "library" },
                { "minecraft_server.1.20.1.jar", "game jar" } } } };
    // The same failed Forge create opens every case, leaving its files and the leftovers marker.
    auto fail_first_create = [&] {
        downloads.add_game_version("1.20.1", 17);
        downloads.add_forge("1.20.1", "1.20.1-recommended", "47.3.0");
        write_installer_script(loader_without_args);
        ASSERT_EQ(app->invoke("create_server", create_args("forge", "1.20.1")).error,
            "설치는 끝났는데 실행 파일을 찾지 못했어요");
        ASSERT_TRUE(fs::exists(folder / "run.sh"));
        ASSERT_TRUE(fs::exists(folder / "minecraft_server.1.20.1.jar"));
    };
    struct Case {
        std::string name;
        std::function<void()> after_the_failure;
        bool refused;
    };
    // `refused` says whether the next create or install must be refused with the foreign-folder
    // message.
    std::vector<Case> const cases {
        { "nothing changed", [] {}, false },
        { "a second failed install that leaves its installer",
            [&] {
                write_installer_script({ { "mode", "fail" }, { "exitCode", 1 } });
                // A second installer failure over the first one's leftovers, followed by a create
                // that fails on an unknown version; the case expects neither to make the leftovers
                // the user's.
                EXPECT_EQ(app->invoke("create_server", create_args("forge", "1.20.1")).error,
                    "모드 로더 설치에 실패했어요. 콘솔 탭에서 원인을 확인해 주세요");
                EXPECT_EQ(app->invoke("create_server", create_args("vanilla", "1.99")).error,
                    "마인크래프트 1.99 정보를 찾지 못했어요");
                ASSERT_TRUE(fs::exists(folder / "installer.jar"));
            },
            false },
        { "the user's own server put there",
            [&] {
                box.write("servers/survival/paper.jar", "the user's paper jar");
                box.write("servers/survival/eula.txt", "eula=true\n");
                box.write("servers/survival/server.properties", "# Caf\xe9\nserver-port=25570\ndifficulty=hard\n");
                box.write("servers/survival/world/level.dat", "level");
            },
            true },
        { "a world put there", [&] { box.write("servers/survival/world/level.dat", "level"); }, true },
        { "the user's own file under a name the install wrote",
            [&] { box.write("servers/survival/run.sh", "#!/bin/sh\nexec java -Xmx8G @user_jvm_args.txt nogui\n"); },
            true },
        { "the leftovers moved aside and copied back, marker and all",
            [&] {
                // Moving the folder aside and copying it back, marker included, gives every entry
                // a new inode and change time.
                fs::rename(folder, box.path() / "servers/survival.old");
                fs::copy(box.path() / "servers/survival.old", folder,
                    fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            },
            true },
    };
    // Arguments for installing record 41 into its slug's folder; the record itself is put into
    // state below.
    json const install_args
        = { { "id", 41 }, { "kind", "paper" }, { "version", "1.21.4" }, { "memoryMb", 2048 }, { "eula", true } };
    for (std::string command : { "create_server", "install_server" }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name + ", " + command);
            fs::remove_all(box.path() / "servers");
            start(Timings {});
            fail_first_create();
            c.after_the_failure();
            downloads.add_paper("1.21.4", 21, {}, 1);
            downloads.http.clear_requests();
            relay.clear_requests();
            app->shell().clear_events();
            with_state([](CoreState& s) {
                // Record 41 is put into state so install_server finds it; create_server gets the
                // same record from the relay.
                s.remote_servers = { { 41, "survival", "Survival", "", "survival.relay.test" } };
                return 0;
            });
            // Snapshot of servers/ so a refusal can be shown to change nothing anywhere under it.
            auto before = tree_of(box.path() / "servers");
            auto r = command == "create_server" ? app->invoke(command, create_args("paper", "1.21.4"))
                                                : app->invoke(command, install_args);
            if (c.refused) {
                EXPECT_EQ(r.error, foreign);
                EXPECT_EQ(tree_of(box.path() / "servers"), before);
                EXPECT_TRUE(relay.requests().empty());
                EXPECT_TRUE(downloads.http.requests().empty());
                EXPECT_TRUE(app->shell().events_named("state").empty());
                continue;
            }
            // Where the folder is not refused, the Paper install goes ahead into it.
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(read_file(folder / "paper.jar").value(), "paper jar");
            EXPECT_TRUE(fs::exists(folder / "tarnwick.json"));
            // A successful install takes the marker away with the leftovers.
            EXPECT_FALSE(fs::exists(folder / install::install_marker_name));
        }
    }
}

// A loader install that fails part of the way leaves its installer, the installer's log and the libraries it
// fetched, named in the marker as its own. The next install there that succeeds takes those away and nothing else:
// not a file of the user's beside them, not what the installer wrote under a name it is not known to write, not a
// listed folder the user changed deep inside (the log says why it stayed), and not what a link inside the libraries
// leads to.
TEST_F(Install, ASuccessfulInstallRemovesWhatAFailedOneLeft)
{
    auto const folder = box.path() / "servers" / "survival";
    // Files outside the server folder that a link inside the libraries will point at; they must
    // survive the cleanup.
    box.write("shared/keep.jar", "a library the user shares between servers");
    box.write("shared/deeper/keep.txt", "kept");
    auto const outside = tree_of(box.path() / "shared");
    // keep.jar, the deeper folder and deeper/keep.txt.
    ASSERT_EQ(outside.size(), 3u);

    for (bool const library_changed : { false, true }) {
        SCOPED_TRACE(library_changed ? "a library changed deep inside" : "the libraries untouched");
        fs::remove_all(box.path() / "servers");
        start(Timings {});
        downloads.add_game_version("1.20.1", 17);
        downloads.add_forge("1.20.1", "1.20.1-recommended", "47.3.0");
        // The failing installer writes its log, a README, two libraries and a settings file, and
        // links libraries/com/example/shared to the shared folder outside.
        write_installer_script({ { "mode", "fail" }, { "exitCode", 1 },
            { "files",
                { { "installer.jar.log", "Extracting main jar...\n" }, { "README.txt", "Use run.sh to start\n" },
                    { "libraries/net/minecraftforge/forge/1.20.1-47.3.0/forge.jar", "forge library" },
                    { "libraries/com/example/lib/1.0/lib.jar", "a library" },
                    { "config/forge/deep/server.toml", "the installer's settings\n" } } },
            { "links", { { "libraries/com/example/shared", (box.path() / "shared").string() } } } });
        ASSERT_EQ(app->invoke("create_server", create_args("forge", "1.20.1")).error,
            "모드 로더 설치에 실패했어요. 콘솔 탭에서 원인을 확인해 주세요");
        ASSERT_TRUE(fs::exists(folder / "installer.jar"));
        ASSERT_TRUE(fs::exists(folder / install::install_marker_name));
        // The link itself must be in place for the cleanup to be tested against it.
        ASSERT_TRUE(fs::is_symlink(folder / "libraries/com/example/shared"));

        // Makes the user's writes below get later change times than the marker.
        wait_past(box, folder / install::install_marker_name);
        box.write("servers/survival/notes.txt", "the user's own notes");
        // README.txt is a file the installer wrote, now rewritten by the user, and must be kept.
        box.write("servers/survival/README.txt", "Use run.sh to start\nand my own notes\n");
        // The user's change deep inside config/ keeps that whole folder as it is.
        box.write("servers/survival/config/forge/deep/server.toml", "my own settings\n");
        if (library_changed)
            box.write("servers/survival/libraries/com/example/lib/1.0/lib.jar", "a library the user patched");
        auto const config_before = tree_of(folder / "config");
        auto const libraries_before = tree_of(folder / "libraries");

        downloads.add_paper("1.21.4", 21, {}, 1);
        app->shell().clear_events();
        auto r = app->invoke("create_server", create_args("paper", "1.21.4"));
        ASSERT_TRUE(r.ok) << r.error;

        // symlink_status, so an entry left as a dangling link would still count as present.
        for (auto const* gone : { "installer.jar", "installer.jar.log", install::install_marker_name })
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / gone))) << gone;
        EXPECT_EQ(read_file(folder / "notes.txt").value(), "the user's own notes");
        EXPECT_EQ(read_file(folder / "README.txt").value(), "Use run.sh to start\nand my own notes\n");
        EXPECT_EQ(tree_of(folder / "config"), config_before);
        // The cleanup did not follow the link into the shared folder.
        EXPECT_EQ(tree_of(box.path() / "shared"), outside);
        EXPECT_EQ(read_file(folder / "paper.jar").value(), "paper jar");
        // The test's own script file, written by the sandbox and not by an install step, stays.
        EXPECT_TRUE(fs::exists(folder / "fake_installer.json"));
        if (library_changed)
            EXPECT_EQ(tree_of(folder / "libraries"), libraries_before);
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "libraries")));
        // Checks the console names each removed entry and, where the libraries stayed, says so in
        // the kept-folder line.
        EXPECT_EQ(lines_naming("전에 실패한 설치"), loader_leftover_lines(library_changed));
    }
}

// Whatever the user copies into the server folder while an install runs is the user's, even when that install
// fails: only what the install's own steps write goes with the next create there, each entry named in the console.
// A Paper download breaks off while the user copies in their plugins; a Forge installer fails while the user
// copies in their mods and their settings, and a Fabric server is made there next.
TEST_F(Install, ALaterCreateRemovesOnlyWhatTheFailedInstallWrote)
{
    auto const folder = box.path() / "servers" / "survival";
    // The fake installer creates this file and waits while it exists, so the test can act
    // mid-install and then let it go on.
    auto const paused = box.path() / "installer-paused";
    box.write("mine/plugins/EssentialsX-2.20.1.jar", "a plugin");
    box.write("mine/plugins/Essentials/config.yml", "ops-name-color: '4'\n");
    box.write("mine/mods/sodium-fabric-0.5.8.jar", "a mod");
    box.write("mine/config/sodium-options.json", "{\"quality\":{}}\n");
    box.write("mine/config/ferritecore/mixin.toml", "replaceNeighborLookup = true\n");
    // skip_existing, so the user's copies never overwrite what the install wrote.
    auto user_copies = [&](std::string const& what) {
        fs::create_directories(folder);
        fs::copy(
            box.path() / "mine" / what, folder / what, fs::copy_options::recursive | fs::copy_options::skip_existing);
    };

    {
        SCOPED_TRACE("paper, plugins copied in while the jar downloads");
        downloads.add_paper("1.21.4", 21, {}, 1);
        // Runs while the jar is being requested: the plugins are copied in, then 4 bytes are sent
        // against an announced 9 ("paper jar"), so the download is cut short.
        downloads.http.on("GET", "/v1/objects/paper-1.21.4-1.jar", [&](HttpFake::Request const&) {
            user_copies("plugins");
            auto cut = HttpFake::Response::text("pape", 200, "application/java-archive");
            cut.announced_length = std::string("paper jar").size();
            return cut;
        });
        ASSERT_EQ(app->invoke("create_server", create_args("paper", "1.21.4")).error, "서버 파일을 내려받지 못했어요");
        ASSERT_EQ(tree_of(folder / "plugins"), tree_of(box.path() / "mine/plugins"));

        // Registering Paper again gives a full answer, as the jar text checked below shows.
        downloads.add_paper("1.21.4", 21, {}, 1);
        auto r = app->invoke("create_server", create_args("paper", "1.21.4"));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(read_file(folder / "paper.jar").value(), "paper jar");
        EXPECT_EQ(tree_of(folder / "plugins"), tree_of(box.path() / "mine/plugins"));
        // The plugins were never a leftover, so no console line names them.
        EXPECT_EQ(lines_naming("plugins"), Strings {});
    }

    fs::remove_all(box.path() / "servers");
    start(Timings {});
    {
        SCOPED_TRACE("forge, mods and settings copied in while the installer runs, then fabric");
        downloads.add_game_version("1.20.1", 17);
        downloads.add_forge("1.20.1", "1.20.1-recommended", "47.3.0");
        write_installer_script({ { "mode", "fail" }, { "exitCode", 1 }, { "pauseAt", paused.string() },
            { "files",
                { { "installer.jar.log", "Extracting main jar...\n" },
                    { "libraries/net/minecraftforge/forge/1.20.1-47.3.0/forge.jar", "forge library" } } } });
        // Run on another thread because invoke does not return until the installer ends, and the
        // installer waits on the pause file.
        auto failed = std::async(
            std::launch::async, [&] { return app->invoke("create_server", create_args("forge", "1.20.1")); });
        ASSERT_TRUE(wait_for([&] { return fs::exists(paused); }));
        user_copies("mods");
        user_copies("config");
        // Removing the pause file lets the installer go on and fail.
        fs::remove(paused);
        ASSERT_EQ(failed.get().error, "모드 로더 설치에 실패했어요. 콘솔 탭에서 원인을 확인해 주세요");
        ASSERT_TRUE(fs::exists(folder / "installer.jar"));

        downloads.add_fabric("1.20.1", "0.16.10", "1.0.1");
        auto r = app->invoke("create_server", create_args("fabric", "1.20.1"));
        ASSERT_TRUE(r.ok) << r.error;
        // The libraries held only what the installer wrote, so the whole folder goes with the
        // installer, its log and the marker.
        for (auto const* gone : { "installer.jar", "installer.jar.log", "libraries", install::install_marker_name })
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / gone))) << gone;
        // The mods and settings copied in during the run stay exactly as copied.
        EXPECT_EQ(tree_of(folder / "mods"), tree_of(box.path() / "mine/mods"));
        EXPECT_EQ(tree_of(folder / "config"), tree_of(box.path() / "mine/config"));
        EXPECT_EQ(read_file(folder / "fabric-server-launch.jar").value(), "fabric launcher");
        EXPECT_EQ(lines_naming("전에 실패한 설치"), loader_leftover_lines(false));
    }

    fs::remove_all(box.path() / "servers");
    start(Timings {});
    {
        SCOPED_TRACE("a marker of an earlier version that named the plugins copied in as its own");
        user_copies("plugins");
        // A jar and its part file stand for what a crashed install left.
        box.write("servers/survival/purpur.jar", "a failed install's jar");
        // A download's part file that a crash left.
        box.write("servers/survival/purpur.jar.part", "a failed install's ja");
        // The marker is written by hand: a header line, then one line per entry.
        std::string marker = "tarnwick install leftovers 1\n";
        // Each entry is read with lstat after it exists, so the line describes the entry exactly
        // as it stands on disk.
        for (auto const* name : { "plugins", "purpur.jar", "purpur.jar.part" }) {
            struct stat st { };
            ASSERT_EQ(::lstat((folder / name).c_str(), &st), 0);
            std::string hex;
            // Each byte of the name as two hex digits, high half first, e.g. 'p' (0x70) gives
            // "70".
            for (unsigned char c : std::string(name))
                hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
            // Kind ("d" for a folder, else "f"), inode, size, change time in seconds and
            // nanoseconds, then the hex name.
            marker += std::string(S_ISDIR(st.st_mode) ? "d" : "f") + " " + std::to_string(st.st_ino) + " "
                + std::to_string(st.st_size) + " " + std::to_string(st.st_ctim.tv_sec) + " "
                + std::to_string(st.st_ctim.tv_nsec) + " " + hex + "\n";
        }
        box.write("servers/survival/" + std::string(install::install_marker_name), marker);

        downloads.add_paper("1.21.4", 21, {}, 1);
        auto r = app->invoke("create_server", create_args("paper", "1.21.4"));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_FALSE(fs::exists(folder / "purpur.jar"));
        EXPECT_FALSE(fs::exists(folder / "purpur.jar.part"));
        // The plugins folder is named in the marker with matching details, yet the test expects it
        // kept exactly as the user copied it.
        EXPECT_EQ(tree_of(folder / "plugins"), tree_of(box.path() / "mine/plugins"));
        EXPECT_EQ(lines_naming("plugins"), Strings {});
        // The two files go, one console line each.
        EXPECT_EQ(lines_naming("purpur"),
            (Strings { "[Tarnwick] 전에 실패한 설치가 남긴 파일을 지웠어요: purpur.jar",
                "[Tarnwick] 전에 실패한 설치가 남긴 파일을 지웠어요: purpur.jar.part" }));
    }
}

// A folder that a failed install left is the user's for good once anyone but an install writing in it at that time
// puts a file inside it: however many creates fail after that, and of whatever kind, the create that succeeds
// keeps it as it is, with the line for a kept folder. What the installs alone wrote goes, one line each.
TEST_F(Install, AFileTheUserPutsInALeftoverFolderKeepsItTheirsWhateverFailsAfter)
{
    auto const folder = box.path() / "servers" / "survival";
    // The user's jar goes into a folder that first_failure itself creates (org/ow2/asm/9.7).
    std::string const own_jar = "libraries/org/ow2/asm/9.7/my-own.jar";
    // Route of the Forge installer download, hooked by one case to act mid-download.
    std::string const installer_path = "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar";
    json const first_failure { { "mode", "fail" }, { "exitCode", 1 },
        { "files",
            { { "installer.jar.log", "Extracting main jar...\n" }, { "libraries/org/ow2/asm/9.7/asm-9.7.jar", "asm" },
                { "libraries/net/minecraftforge/forge/1.20.1-47.3.0/forge.jar", "forge library" } } } };
    // A failure that writes one new folder at the top of the libraries.
    json const failure_with_a_new_folder { { "mode", "fail" }, { "exitCode", 1 },
        { "files",
            { { "installer.jar.log", "Extracting main jar...\n" },
                { "libraries/com/example/lib/1.0/lib.jar", "a library" } } } };
    // A Forge create whose installer follows `script` and fails with the loader-install message.
    auto forge_fails = [&](json const& script) {
        write_installer_script(script);
        ASSERT_EQ(app->invoke("create_server", create_args("forge", "1.20.1")).error,
            "모드 로더 설치에 실패했어요. 콘솔 탭에서 원인을 확인해 주세요");
    };
    // Waits past the marker's change time first, so the user's file is newer than what the failed
    // install wrote.
    auto user_puts_a_jar_in = [&](std::string const& path) {
        wait_past(box, folder / install::install_marker_name);
        box.write("servers/survival/" + path, "a library of the user's own");
    };
    struct Case {
        std::string name;
        std::function<void()> after_the_first_failure;
        // Whether the user's jar is among the libraries when the final create runs, which decides
        // whether the libraries must stay.
        bool users_jar;
    };
    std::vector<Case> const cases {
        { "a paper create whose download breaks off while the user puts the jar in",
            [&] {
                downloads.add_paper("1.21.4", 21, {}, 1);
                // A cut-short Paper download; the user's jar is put in while its request is
                // served.
                downloads.http.on("GET", "/v1/objects/paper-1.21.4-1.jar", [&](HttpFake::Request const&) {
                    user_puts_a_jar_in(own_jar);
                    auto cut = HttpFake::Response::text("pape", 200, "application/java-archive");
                    cut.announced_length = std::string("paper jar").size();
                    return cut;
                });
                ASSERT_EQ(app->invoke("create_server", create_args("paper", "1.21.4")).error,
                    "서버 파일을 내려받지 못했어요");
            },
            true },
        { "the jar put in, then a forge create whose installer writes a new folder in the libraries",
            [&] {
                user_puts_a_jar_in(own_jar);
                forge_fails(failure_with_a_new_folder);
            },
            true },
        { "the jar put in, then a forge create that fails the same way",
            [&] {
                user_puts_a_jar_in(own_jar);
                forge_fails(first_failure);
            },
            true },
        { "a forge create, the jar put in while its installer downloads",
            [&] {
                // The user's jar lands while the second Forge create's installer downloads, before
                // its installer runs.
                downloads.http.on("GET", installer_path, [&](HttpFake::Request const&) {
                    user_puts_a_jar_in(own_jar);
                    return HttpFake::Response::text("forge installer", 200, "application/java-archive");
                });
                forge_fails(first_failure);
            },
            true },
        // Which changes the folder's own stamp, as a new folder there does.
        { "the jar put in at the top of the libraries", [&] { user_puts_a_jar_in("libraries/my-own.jar"); }, true },
        { "a forge create whose installer writes a new folder in the libraries, nothing of the user's",
            [&] { forge_fails(failure_with_a_new_folder); }, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(box.path() / "servers");
        start(Timings {});
        downloads.add_game_version("1.20.1", 17);
        downloads.add_forge("1.20.1", "1.20.1-recommended", "47.3.0");
        // Every case starts from this failure, which leaves the libraries and a marker.
        forge_fails(first_failure);
        c.after_the_first_failure();
        ASSERT_TRUE(fs::exists(folder / install::install_marker_name));
        auto const libraries = tree_of(folder / "libraries");
        // The user's jar is counted at whichever of its two paths the case used, and must be
        // present exactly when users_jar is set.
        ASSERT_EQ(libraries.count("org/ow2/asm/9.7/my-own.jar") + libraries.count("my-own.jar"), c.users_jar ? 1u : 0u);

        // Vanilla 1.20.1 needs only the game version already added, so its outcome turns only on
        // the folder's contents.
        auto r = app->invoke("create_server", create_args("vanilla", "1.20.1"));
        if (!r.ok) {
            // A failure is recorded and the remaining cases still run, instead of the test
            // stopping here.
            ADD_FAILURE() << r.error;
            continue;
        }
        EXPECT_EQ(read_file(folder / "server.jar").value(), "vanilla jar");
        for (auto const* gone : { "installer.jar", "installer.jar.log", install::install_marker_name })
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / gone))) << gone;
        // The libraries stay exactly as they were, including what the installs wrote in them.
        if (c.users_jar)
            EXPECT_EQ(tree_of(folder / "libraries"), libraries);
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "libraries")));
        EXPECT_EQ(lines_naming("전에 실패한 설치"), loader_leftover_lines(c.users_jar));
    }
}

// A file under a name that a step of the install writes is that step's only when the step made it or wrote it
// again: one the user copied in before the step began, and the step did not write, stays the user's, and the next
// create refuses the folder as a server of the user's own rather than take it over or remove it.
TEST_F(Install, WhatTheUserCopiesInBeforeTheStepThatWritesItStaysTheirs)
{
    std::string const foreign = "같은 주소 이름의 폴더에 이 런처가 만들지 않은 서버 파일이 있어요. 다른 주소 이름을 "
                                "쓰거나 그 폴더를 옮겨 주세요";
    auto const folder = box.path() / "servers" / "survival";
    // Writes the user's files straight into the server folder under the given names.
    auto user_copies = [&](std::map<std::string, std::string> const& files) {
        for (auto const& [name, text] : files)
            box.write("servers/survival/" + name, text);
    };
    struct Case {
        std::string name;
        std::map<std::string, std::string> users;
        // Runs a failing create and calls the given copy action while a step of that create is in
        // progress.
        std::function<void(std::function<void()> const&)> failed_create;
    };
    std::vector<Case> const cases {
        { "a paper create that fails while its java runtime downloads",
            { { "server.properties", "# Caf\xe9\nserver-port=25570\ndifficulty=hard\nmotd=Our place\n" },
                { "eula.txt", "eula=true\n" } },
            [&](std::function<void()> const& copy) {
                // The runtime is removed so the create has to fetch it; the hook below copies the
                // user's files during that request.
                fs::remove_all(box.path() / "runtime" / "java-21");
                downloads.http.on("GET", "/v3/assets/latest/21/hotspot", [copy](HttpFake::Request const&) {
                    copy();
                    // Answers 503 after the copy, so the create fails at the Java stage, before
                    // anything writes those names.
                    return HttpFake::Response::text("unavailable", 503);
                });
                downloads.add_paper("1.21.4", 21, {}, 1);
                ASSERT_FALSE(app->invoke("create_server", create_args("paper", "1.21.4")).ok);
                // The runtime is put back so the later creates need no download.
                place_fake_java(box.path(), 21);
            } },
        { "a forge create whose installer, downloaded while the user copies, fails without writing it",
            { { "user_jvm_args.txt", "-Xmx8G\n-XX:+UseG1GC\n" } },
            [&](std::function<void()> const& copy) {
                downloads.add_game_version("1.20.1", 17);
                downloads.add_forge("1.20.1", "1.20.1-recommended", "47.3.0");
                // The user's copy happens while the installer downloads, and the installer then
                // fails without writing user_jvm_args.txt.
                downloads.http.on("GET", "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar",
                    [copy](HttpFake::Request const&) {
                        copy();
                        return HttpFake::Response::text("forge installer", 200, "application/java-archive");
                    });
                write_installer_script({ { "mode", "fail" }, { "exitCode", 1 },
                    { "files",
                        { { "installer.jar.log", "Extracting main jar...\n" },
                            { "libraries/net/minecraftforge/forge/1.20.1-47.3.0/forge.jar", "forge library" } } } });
                ASSERT_EQ(app->invoke("create_server", create_args("forge", "1.20.1")).error,
                    "모드 로더 설치에 실패했어요. 콘솔 탭에서 원인을 확인해 주세요");
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(box.path() / "servers");
        start(Timings {});
        c.failed_create([&] { user_copies(c.users); });
        // Check that the user's files are there as written, before the later creates run.
        for (auto const& [name, text] : c.users)
            ASSERT_EQ(read_file(folder / name).value(), text) << name;

        auto const before = tree_of(box.path() / "servers");
        // Two kinds, each refused against the same folder, and nothing under servers/ changes
        // after either.
        for (auto const& [kind, version] : { std::pair { "paper", "1.21.4" }, std::pair { "vanilla", "1.20.1" } }) {
            SCOPED_TRACE(kind);
            EXPECT_EQ(app->invoke("create_server", create_args(kind, version)).error, foreign);
            EXPECT_EQ(tree_of(box.path() / "servers"), before);
        }
    }
}

// A folder under the new server's slug that already holds a server of the user's own (its jar, its settings, a
// world) that no record of ours accounts for is refused before any change: no relay record, no download, no
// event, every file as it was. Folders that hold none of that, or only what a failed install of ours left, are
// used.
TEST_F(Install, CreateNeverTakesOverAServerOfTheUsersOwn)
{
    std::string const foreign = "같은 주소 이름의 폴더에 이 런처가 만들지 않은 서버 파일이 있어요. 다른 주소 이름을 "
                                "쓰거나 그 폴더를 옮겨 주세요";
    std::string const not_a_folder
        = "같은 주소 이름의 파일이 있어서 서버 폴더를 만들 수 없어요. 다른 주소 이름을 쓰거나 그 파일을 옮겨 주세요";
    auto const folder = box.path() / "servers" / "survival";
    // Writes a server of the user's (a jar, settings and a world) under `at`, with paths made
    // relative to the sandbox.
    auto user_server = [&](fs::path const& at) {
        box.write(fs::relative(at / "paper.jar", box.path()).string(), "the user's paper jar");
        box.write(fs::relative(at / "server.properties", box.path()).string(),
            "server-port=25570\ndifficulty=hard\nmotd=Our place\n");
        box.write(fs::relative(at / "world/level.dat", box.path()).string(), "level");
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string message; // empty: the creation goes ahead
    };
    std::vector<Case> const cases {
        { "the user's own server", [&] { user_server(folder); }, foreign },
        { "only a world", [&] { box.write("servers/survival/world/level.dat", "level"); }, foreign },
        { "only a world of another level-name", [&] { box.write("servers/survival/Our Island/level.dat", "level"); },
            foreign },
        { "only server.properties", [&] { box.write("servers/survival/server.properties", "difficulty=hard\n"); },
            foreign },
        { "only a jar", [&] { box.write("servers/survival/Minecraft_Server.1.12.2.JAR", "jar"); }, foreign },
        { "a mod loader's start files",
            [&] {
                box.write("servers/survival/run.sh", "java @user_jvm_args.txt\n");
                box.write("servers/survival/libraries/x.txt", "x");
            },
            foreign },
        { "a link to the user's server elsewhere",
            [&] {
                user_server(box.path() / "disk/mc");
                fs::create_directories(box.path() / "servers");
                // The link's target is relative to servers/, so it reaches disk/mc in the sandbox.
                fs::create_symlink("../disk/mc", folder);
            },
            foreign },
        { "a tarnwick.json of another id beside the user's server",
            [&] {
                user_server(folder);
                box.write("servers/survival/tarnwick.json", R"({"id":3,"slug":"survival"})");
            },
            "이 PC에 같은 주소 이름의 서버 폴더가 이미 있어요" },
        { "a file instead of a folder", [&] { box.write("servers/survival", "notes"); }, not_a_folder },
        { "a link to a folder that is gone",
            [&] {
                fs::create_directories(box.path() / "servers");
                // A dangling link counts as a non-folder, like a plain file.
                fs::create_symlink("../disk/gone", folder);
            },
            not_a_folder },
        { "an empty folder", [&] { fs::create_directories(folder); }, "" },
        { "a link to an empty folder",
            [&] {
                fs::create_directories(box.path() / "disk/empty");
                fs::create_directories(box.path() / "servers");
                fs::create_symlink("../disk/empty", folder);
            },
            "" },
        { "other files only", [&] { box.write("servers/survival/notes.txt", "mine"); }, "" },
        { "an archived server of the same slug",
            [&] { user_server(box.path() / "servers/_deleted/survival-1700000000"); }, "" },
    };
    // A server made on another PC and installed here goes into the folder of its slug just the same.
    json const install_args
        = { { "id", 41 }, { "kind", "paper" }, { "version", "1.21.4" }, { "memoryMb", 2048 }, { "eula", true } };
    // Every case runs once for each command, paired up front.
    std::vector<std::pair<Case, std::string>> runs;
    for (std::string command : { "create_server", "install_server" })
        for (auto const& c : cases)
            runs.emplace_back(c, command);
    for (auto const& [c, command] : runs) {
        SCOPED_TRACE(c.name + ", " + command);
        fs::remove_all(box.path() / "servers");
        fs::remove_all(box.path() / "disk");
        // Unlike the tests above, the folder is arranged before the app starts.
        c.arrange();
        start(Timings {});
        downloads.add_paper("1.21.4", 21, {}, 1);
        downloads.http.clear_requests();
        with_state([](CoreState& s) {
            // Record 41 is in state so install_server finds it, for both commands alike.
            s.remote_servers = { { 41, "survival", "Survival", "", "survival.relay.test" } };
            return 0;
        });
        auto before = tree_of(box.path() / "servers");
        auto before_disk = tree_of(box.path() / "disk");
        auto r = command == "create_server" ? app->invoke(command, create_args("paper", "1.21.4"))
                                            : app->invoke(command, install_args);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error, c.message);
            EXPECT_EQ(tree_of(box.path() / "servers"), before);
            EXPECT_EQ(tree_of(box.path() / "disk"), before_disk);
            EXPECT_TRUE(relay.requests().empty());
            EXPECT_TRUE(downloads.http.requests().empty());
            EXPECT_TRUE(app->shell().events_named("state").empty());
            EXPECT_TRUE(app->shell().events_named("progress").empty());
            continue;
        }
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(read_file(folder / "paper.jar").value(), "paper jar");
        EXPECT_FALSE(fs::exists(folder / install::install_marker_name));
        // What was there before stays.
        for (auto const& [name, content] : before) {
            // Everything outside the survival folder, and the user's notes inside it, is unchanged
            // after the create.
            if (!name.starts_with("survival/") || name == "survival/notes.txt") {
                EXPECT_EQ(tree_of(box.path() / "servers")[name], content) << name;
            }
        }
        // Only in the link-to-an-empty-folder case does disk/empty exist, and there paper.jar
        // lands in it through the link.
        EXPECT_EQ(tree_of(box.path() / "disk").count("empty/paper.jar"), before_disk.count("empty") ? 1u : 0u);
    }
}

// What a failed install of ours leaves (the loader's installer, eula.txt) is accounted for: creating the server
// again under the same slug goes ahead into the folder.
TEST_F(Install, CreateAgainAfterAFailedInstallUsesItsFolder)
{
    downloads.add_game_version("1.20.1", 17);
    downloads.add_forge("1.20.1", "1.20.1-recommended", "47.3.0");
    // The installer prints nothing and exits 1, leaving its installer and the marker.
    write_installer_script({ { "mode", "fail" }, { "lines", json::array() }, { "exitCode", 1 } });
    EXPECT_EQ(app->invoke("create_server", create_args("forge", "1.20.1")).error,
        "모드 로더 설치에 실패했어요. 콘솔 탭에서 원인을 확인해 주세요");
    auto const folder = box.path() / "servers" / "survival";
    EXPECT_TRUE(fs::exists(folder / "installer.jar"));
    EXPECT_TRUE(fs::exists(folder / install::install_marker_name));

    // This time the installer writes the argument file, so the create succeeds in the same folder.
    write_installer_script(args_file_script("net/minecraftforge/forge/1.20.1-47.3.0"));
    auto r = app->invoke("create_server", create_args("forge", "1.20.1"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(fs::exists(folder / "tarnwick.json"));
    EXPECT_FALSE(fs::exists(folder / install::install_marker_name));
    // Success removes the marker and the installer that the failed run left.
    EXPECT_FALSE(fs::exists(folder / "installer.jar"));
}

TEST_F(Install, InstallerFailureLogsItsLastLines)
{
    downloads.add_game_version("1.20.1", 17);
    downloads.add_forge("1.20.1", "1.20.1-latest", "47.3.0");
    json lines = json::array();
    for (int i = 1; i <= 40; ++i)
        lines.push_back("step " + std::to_string(i) + (i % 2 ? "\r" : ""));
    write_installer_script({ { "mode", "fail" }, { "lines", lines }, { "exitCode", 3 } });
    auto r = app->invoke("create_server", create_args("forge", "1.20.1"));
    EXPECT_EQ(r.error, "모드 로더 설치에 실패했어요. 콘솔 탭에서 원인을 확인해 주세요");
    // Each log event's text is the JSON string of the line with its prefix.
    auto logged = app->shell().events_named("log");
    // The fake prints "Extracting main jar...", 40 lines and the error line: the last 15 are lines 27..40 and the
    // error.
    ASSERT_EQ(logged.size(), 15u);
    EXPECT_EQ(logged.front(), json("[설치기] step 27").dump());
    EXPECT_EQ(logged[13], json("[설치기] step 40").dump());
    EXPECT_EQ(logged.back(), json("[설치기] There was an error during installation").dump());
    // A failed run leaves the installer in the folder.
    EXPECT_TRUE(fs::exists(box.path() / "servers" / "survival" / "installer.jar"));
    // The relay record is taken back after the installer failure as well.
    EXPECT_EQ(relay.requests_to("/api/servers/41").size(), 1u);
}

TEST_F(Install, InstallerThatHangsIsStoppedAtTheLimit)
{
    // 1200 s scaled down to 0.6 s.
    start(Timings { 0.0005 });
    downloads.add_game_version("1.21.1", 21);
    downloads.add_neoforge("21.1.77");
    write_installer_script({ { "mode", "hang" } });
    auto r = app->invoke("create_server", create_args("neoforge", "1.21.1"));
    EXPECT_EQ(r.error, "모드 로더 설치가 너무 오래 걸려 중단했어요");
    // A killed installer logs no lines.
    EXPECT_TRUE(app->shell().events_named("log").empty());
    // The installer did run, and was killed: no process works in the server folder any more.
    auto folder = box.path() / "servers" / "survival";
    // The fake Java writes this file when it runs, which proves the installer was started.
    ASSERT_TRUE(fs::exists(folder / "fake_java_runs.jsonl"));
    EXPECT_TRUE(wait_for([&] {
        // On Linux each process's cwd link under /proc names its working folder; none may still
        // point into the server folder.
        for (auto const& entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "cwd", ec) == folder)
                return false;
        }
        return true;
    }));
    EXPECT_FALSE(with_state([](CoreState& s) { return s.busy; }));
}

TEST_F(Install, InstallServerForAnAccountRecord)
{
    RemoteServer existing { 7, "creative", "Creative", "", "creative.relay.test" };
    // The slug carries a leading space, so it would only be valid once trimmed.
    RemoteServer loose { 8, " Loose", "Loose", "", "x" };
    with_state([&](CoreState& s) {
        s.remote_servers = { existing, loose };
        return 0;
    });
    downloads.add_game_version("1.21.4", 21);
    auto args = [](std::int64_t id) {
        return json { { "id", id }, { "kind", "vanilla" }, { "version", "1.21.4" }, { "memoryMb", 1024 },
            { "eula", true } };
    };
    auto no_eula = args(7);
    no_eula["eula"] = false;
    // Memory far below the floor, yet the EULA error is the one reported, so the EULA check comes
    // first.
    no_eula["memoryMb"] = 1;
    EXPECT_EQ(app->invoke("install_server", no_eula).error,
        "마인크래프트 최종 사용자 사용권 계약(EULA)에 동의해야 서버를 만들 수 있어요");
    // Id 9 is not among the account's records.
    EXPECT_EQ(app->invoke("install_server", args(9)).error, "없는 서버예요");
    // A slug that only becomes valid once normalised would name another folder than the record's.
    EXPECT_EQ(
        app->invoke("install_server", args(8)).error, "주소 이름은 영문 소문자, 숫자, 하이픈(-)으로 3~20자여야 해요");
    // None of these refusals emitted a state event.
    EXPECT_TRUE(app->shell().events_named("state").empty());

    auto r = app->invoke("install_server", args(7));
    ASSERT_TRUE(r.ok) << r.error;
    // The written configuration takes id and name from record 7 and memory from the arguments.
    auto config = server::parse_server_config(read_file(box.path() / "servers" / "creative" / "tarnwick.json").value());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->id, 7);
    EXPECT_EQ(config->name, "Creative");
    EXPECT_EQ(config->memory_mb, 1024u);
    with_state([](CoreState& s) {
        EXPECT_EQ(s.selected_id, 7);
        EXPECT_EQ(s.servers.size(), 1u);
        EXPECT_FALSE(s.busy);
        return 0;
    });
    EXPECT_EQ(app->shell().events_named("state").size(), 1u);
    // Installing an existing record makes no relay request.
    EXPECT_TRUE(relay.requests().empty());

    // Installed here, and also when gone from the account: the local check comes first.
    EXPECT_EQ(app->invoke("install_server", args(7)).error, "이미 이 PC에 설치된 서버예요");
    with_state([](CoreState& s) { return s.remote_servers.size(); });
}

TEST_F(Install, ConcurrentInstallsOfOneServerInstallOnce)
{
    RemoteServer existing { 7, "creative", "Creative", "", "creative.relay.test" };
    with_state([&](CoreState& s) {
        s.remote_servers = { existing };
        return 0;
    });
    downloads.add_game_version("1.21.4", 21);
    json args { { "id", 7 }, { "kind", "vanilla" }, { "version", "1.21.4" }, { "memoryMb", 1024 }, { "eula", true } };
    std::vector<std::future<CommandReply>> replies;
    // Four installs of the same record start at once on separate threads.
    for (int i = 0; i < 4; ++i)
        replies.push_back(std::async(std::launch::async, [&] { return app->invoke("install_server", args); }));
    int succeeded = 0;
    for (auto& f : replies) {
        auto r = f.get();
        if (r.ok)
            ++succeeded;
        else
            EXPECT_TRUE(r.error == "이미 서버를 만드는 중이에요" || r.error == "이미 이 PC에 설치된 서버예요")
                << r.error;
    }
    // Only one of the four installs goes through, and one server is added.
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(with_state([](CoreState& s) { return s.servers.size(); }), 1u);

    // One that passed the first check before the other finished is stopped by the check inside the claim.
    auto& core = app->core();
    // Calls the claim directly for the now-installed record, as a command that passed the first
    // check would reach it.
    auto claimed = run_sync(core.executor, install::claim_install_slot_for(core, 7));
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.failure().display(), "이미 이 PC에 설치된 서버예요");
    // A failed claim leaves busy false.
    EXPECT_FALSE(with_state([](CoreState& s) { return s.busy; }));
}

TEST_F(Install, ListVersionsThroughTheServices)
{
    downloads.add_game_version("1.21.4", 21);
    // 1.7.2 is added as a game version, but the expected vanilla list does not include it.
    downloads.add_game_version("1.7.2", 8);
    downloads.add_forge("1.20.1", "1.20.1-latest", "47.3.0");
    downloads.add_forge("1.12.2", "1.12.2-recommended", "14.23.5.2859");
    // NeoForge versions are listed as the game versions they map to: "21.1.77" gives "1.21.1" and
    // "21.0.167" gives "1.21".
    downloads.add_neoforge("21.1.77");
    downloads.add_neoforge("21.0.167");
    downloads.add_paper("1.21.4", 21, {}, 1);
    downloads.add_fabric("1.21.4", "0.16.10", "1.0.1");
    // The game list for Fabric includes an unstable snapshot, which the expected list leaves out.
    downloads.http.on("GET", "/v2/versions/game",
        HttpFake::Response::json(
            json::parse(R"([{"version":"1.21.4","stable":true},{"version":"25w14a","stable":false}])")));
    // The service lists "1.20" before "1.21.4", and the command returns them newest first.
    downloads.http.on("GET", "/v2/purpur",
        HttpFake::Response::json(json::parse(R"({"project":"purpur","versions":["1.20","1.21.4"]})")));
    struct Case {
        std::string kind;
        Strings expected;
    };
    for (auto const& c : std::vector<Case> { { "vanilla", { "1.21.4" } }, { "forge", { "1.20.1", "1.12.2" } },
             { "neoforge", { "1.21.1", "1.21" } }, { "paper", { "1.21.4" } }, { "fabric", { "1.21.4" } },
             { "purpur", { "1.21.4", "1.20" } } }) {
        auto r = app->invoke("list_versions", { { "kind", c.kind } });
        ASSERT_TRUE(r.ok) << c.kind << ": " << r.error;
        EXPECT_EQ(r.value, json(c.expected)) << c.kind;
    }
    // Kind names are matched exactly, so "Paper" is refused.
    EXPECT_EQ(app->invoke("list_versions", { { "kind", "Paper" } }).error, "지원하지 않는 서버 종류예요");
    downloads.http.on("GET", "/v3/projects/paper", HttpFake::Response::text("oops", 500));
    // An HTTP 500 gives the fetch-failure message, and text that is not JSON gives the
    // read-failure message below.
    EXPECT_EQ(app->invoke("list_versions", { { "kind", "paper" } }).error, "Paper 서버 정보를 가져오지 못했어요");
    downloads.http.on("GET", "/v2/purpur", HttpFake::Response::text("not json"));
    EXPECT_EQ(app->invoke("list_versions", { { "kind", "purpur" } }).error, "서버 정보를 읽지 못했어요");
    // Listing versions emits no events at all.
    EXPECT_TRUE(app->shell().events().empty());
}

TEST_F(Install, AMissingJavaRuntimeIsFetchedWithItsOwnProgress)
{
    // A version record without "javaVersion" needs Java 8, which is not in place yet.
    downloads.add_game_version_record("1.12.2", json::parse(R"({"downloads":{}})"));
    auto jar = std::string("old server jar");
    auto record = json::parse(R"({"downloads":{"server":{}}})");
    record["downloads"]["server"]["url"] = downloads.http.base() + "/v1/objects/old/server.jar";
    // The SHA-1 of the jar's text is declared, so the download passes its check.
    record["downloads"]["server"]["sha1"] = install::hex_digest(install::ChecksumKind::Sha1, jar);
    downloads.http.on("GET", "/v1/objects/old/server.jar", HttpFake::Response::text(jar));
    // Replaces the record above with one that has a server download but still no javaVersion.
    downloads.add_game_version_record("1.12.2", record);
    // Java 8 is removed so the create must fetch it.
    fs::remove_all(box.path() / "runtime" / "java-8");

    // The runtime archive holds java under a top folder; the create places it at
    // runtime/java-8/bin/java, without that folder.
    auto archive
        = tar_gz_bytes({ { "jdk8u432-b06-jre/bin/java", "#!/bin/sh\nexit 0\n", ArchiveEntry::Kind::File, 0755 } });
    auto link = downloads.http.base() + "/download/jre8.tar.gz";
    downloads.http.on("GET", "/download/jre8.tar.gz", HttpFake::Response::text(archive, 200, "application/gzip"));
    // The runtime service's answer gives the archive's SHA-256, link and size.
    downloads.http.on("GET", "/v3/assets/latest/8/hotspot",
        HttpFake::Response::json(json::array({ { { "binary",
            { { "package",
                { { "checksum", install::hex_digest(install::ChecksumKind::Sha256, archive) }, { "link", link },
                    { "size", archive.size() } } } } } } })));

    auto r = app->invoke("create_server", create_args("vanilla", "1.12.2"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(fs::exists(box.path() / "runtime" / "java-8" / "bin" / "java"));
    // The java stage repeats while the runtime is fetched, with one event at 1.0 for the archive,
    // before the jar's own download events.
    EXPECT_EQ(progress(),
        (Strings { R"({"stage":"prepare","percent":null})", R"({"stage":"java","percent":null})",
            R"({"stage":"java","percent":null})", R"({"stage":"java","percent":1.0})",
            R"({"stage":"java","percent":null})", R"({"stage":"download","percent":0.0})",
            R"({"stage":"download","percent":1.0})", R"({"stage":"install","percent":null})" }));
    // The configuration records Java 8, the major a record without "javaVersion" gets.
    EXPECT_EQ(server::parse_server_config(config_text())->java_major, 8u);
}
