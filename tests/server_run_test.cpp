#include "fakes/http_fake.hpp"
#include "install/download.hpp"
#include "server/hooks.hpp"
#include "support/archive_builder.hpp"
#include "support/server_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

bool contains_line(std::vector<std::string> const& lines, std::string const& line)
{
    // Exact whole-line match, so a line that only contains the text does not count.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string hex(std::string_view bytes)
{
    // Lower-case digits, so the output matches what the fake server decodes from a `raw` command.
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Iterating as unsigned char keeps bytes at 0x80 and above from going negative, so 0xff
    // indexes digits[15] twice and gives "ff". An ESC byte (0x1b) gives "1" from c >> 4 and "b"
    // from c & 15.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Listens on the game port like another program would. SO_REUSEADDR only lets it bind while an earlier
// test's connections linger in TIME_WAIT; a listener still keeps every other socket off the port.
struct PortHolder {
    // Stays -1 only until the constructor has run.
    int fd { -1 };
    PortHolder()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(25565);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        // EXPECT rather than ASSERT, because ASSERT cannot return from a constructor; a failed
        // bind still fails the test.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    // Closing the listener frees the port at scope end, so the following cases can bind it again.
    ~PortHolder() { ::close(fd); }
};

// A tunnel hook that fails the way a fault of ours would: by throwing.
awaitable<void> throwing_stop_tunnel(Core&)
{
    throw std::runtime_error("the tunnel hook broke");
    // The co_return makes the function a coroutine, so the throw happens inside its body when it
    // is awaited, not when the hook is called.
    co_return;
}

// errno of a plain bind of the game port (0 when it binds).
int plain_bind_errno()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(25565);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // errno is read before close, which could otherwise change it.
    int e = r == 0 ? 0 : errno;
    ::close(fd);
    return e;
}

} // namespace

TEST(ServerRun, RoadFromStartThroughConsoleToStop)
{
    ServerFixture f;
    auto config = f.config();
    // The expected command line below carries the fixture's own heap flags, not this value.
    config.memory_mb = 512;
    // The second flag contains a space and must reach the process as one argument.
    config.java_flags = { "-XX:+UseG1GC", "-Dx=a b" };
    f.set_config(config);
    // Seeds an old line and an old error so the test can show that a start clears both.
    f.with_state([](CoreState& s) {
        s.logs.push("an old line");
        s.last_error = "an old error";
    });

    auto started = f.invoke("start_server");
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_TRUE(started.value.is_null());
    ASSERT_TRUE(f.wait_status("running"));
    auto snap = f.snapshot();
    EXPECT_TRUE(snap["startedAt"].is_number_unsigned());
    EXPECT_TRUE(snap["lastError"].is_null());

    auto runs = f.runs();
    ASSERT_EQ(runs.size(), 1u);
    // Expected order: heap flags, then the configured flags unchanged, then the encoding and
    // terminal flags, then the jar and --nogui.
    EXPECT_EQ(runs[0]["args"],
        json({ "-Xms1024M", "-Xmx1024M", "-XX:+UseG1GC", "-Dx=a b", "-Dfile.encoding=UTF-8", "-Dstdout.encoding=UTF-8",
            "-Dstderr.encoding=UTF-8", "-Dstdin.encoding=UTF-8", "-Dterminal.ansi=false", "-jar", "paper.jar",
            "--nogui" }));
    // The expected folder is canonicalised so the comparison holds when its path has symlinks or
    // relative parts.
    EXPECT_EQ(fs::path(runs[0]["cwd"].get<std::string>()), fs::canonical(f.folder()));
    auto logs = f.logs();
    EXPECT_FALSE(contains_line(logs, "an old line"));
    EXPECT_TRUE(contains_line(logs, "[Tarnwick] 자바를 확인하는 중…"));
    EXPECT_TRUE(contains_line(logs, "[Tarnwick] Alpha 서버를 켜는 중… (paper 1.21.4, 메모리 1024MB)"));

    // Typed commands: slashes and white space removed, echoed after the write; both pipes are read alike.
    ASSERT_TRUE(f.invoke("send_command", { { "command", "  //join Steve \n" } }).ok);
    // The two pipes are read by separate readers, so wait for the first join before the second.
    ASSERT_TRUE(wait_for([&] { return f.snapshot()["players"] == json({ "Steve" }); }));
    // The `stderr` command makes the fake server print the join on its error pipe.
    ASSERT_TRUE(f.invoke("send_command", { { "command", "stderr Alex joined the game" } }).ok);
    ASSERT_TRUE(wait_for([&] { return f.snapshot()["players"] == json({ "Steve", "Alex" }); }));
    // The echo carries the cleaned text after "> ", so "  //join Steve \n" is logged as "> join
    // Steve".
    EXPECT_TRUE(contains_line(f.logs(), "> join Steve"));

    // What the reader cleans: escape sequences, CR, prompt-only lines.
    ASSERT_TRUE(f.invoke("send_command", { { "command", "raw " + hex("\x1b[33mWarn text\x1b[0m\r") } }).ok);
    ASSERT_TRUE(f.invoke("send_command", { { "command", "raw " + hex("  >  ") } }).ok);
    ASSERT_TRUE(f.invoke("send_command", { { "command", "raw " + hex("> say hi") } }).ok);
    ASSERT_TRUE(f.invoke("send_command", { { "command", "raw " + hex("\xff\xfe bytes") } }).ok);
    // "bytes" comes from the last of these four commands, and all four are on one pipe, so once it
    // arrives the earlier lines are in the log too.
    ASSERT_TRUE(f.wait_log("bytes"));
    logs = f.logs();
    EXPECT_TRUE(contains_line(logs, "Warn text"));
    // Only a line made of the prompt alone is dropped; a prompt followed by text is kept.
    EXPECT_TRUE(contains_line(logs, "> say hi"));
    // Each invalid byte (0xff and 0xfe) becomes its own U+FFFD replacement character, EF BF BD in
    // UTF-8.
    EXPECT_TRUE(contains_line(logs, "\xEF\xBF\xBD\xEF\xBF\xBD bytes"));
    EXPECT_FALSE(contains_line(logs, "  >  "));

    // Game rules: answers come back in the order asked; their console replies stay out of the log.
    auto rules = f.invoke("gamerules", { { "names", { "randomTickSpeed", "keepInventory" } } });
    ASSERT_TRUE(rules.ok) << rules.error;
    // Each answer is a [name, value] pair.
    EXPECT_EQ(rules.value, json::parse(R"([["randomTickSpeed","3"],["keepInventory","false"]])"));
    auto some = f.invoke("gamerules", { { "names", { "keepInventory", "noSuchRule" } } });
    // An unknown rule is left out of the answer; it does not fail the whole query.
    EXPECT_EQ(some.value, json::parse(R"([["keepInventory","false"]])"));
    auto set = f.invoke("set_gamerule", { { "name", "spawnRadius" }, { "value", "+5" } });
    ASSERT_TRUE(set.ok) << set.error;
    // "+5" comes back as "5" because the reply is the server's own value, not the text that was
    // sent.
    EXPECT_EQ(set.value, "5") << "the value the server reports";
    auto refused = f.invoke("set_gamerule", { { "name", "noSuchRule" }, { "value", "1" } });
    EXPECT_EQ(refused.error, "서버가 이 규칙을 바꾸지 못했어요");
    // Both the game-rule replies and the refusal for the unknown rule must have been kept out of
    // the log.
    for (auto const& line : f.logs()) {
        EXPECT_EQ(line.find("Gamerule"), std::string::npos) << line;
        EXPECT_EQ(line.find("Unknown or incomplete command"), std::string::npos) << line;
    }

    auto stopped = f.invoke("stop_server");
    ASSERT_TRUE(stopped.ok);
    ASSERT_TRUE(f.wait_status("idle"));
    snap = f.snapshot();
    EXPECT_TRUE(snap["lastError"].is_null());
    EXPECT_TRUE(snap["players"].empty());
    // A stop clears the player list and the start time along with the status.
    EXPECT_TRUE(snap["startedAt"].is_null());
    EXPECT_TRUE(f.wait_last_log("[Tarnwick] 서버가 꺼졌어요")) << f.logs().back();

    // A stop while idle changes nothing and sends no state. (The run's end sends its idle state after its last
    // line: only once that has come is there nothing more to send.)
    ASSERT_TRUE(wait_for([&] {
        auto sent = f.app().shell().events_named("state");
        return !sent.empty() && json::parse(sent.back())["status"] == "idle";
    }));
    // Counting after the idle state has arrived ensures that a late state event from the run
    // cannot be mistaken for one caused by the second stop.
    auto states = f.app().shell().events_named("state").size();
    EXPECT_TRUE(f.invoke("stop_server").ok);
    EXPECT_EQ(f.app().shell().events_named("state").size(), states);
    // Commands are refused once the server is idle.
    EXPECT_EQ(
        f.invoke("send_command", { { "command", "say hi" } }).error, "서버가 켜져 있을 때만 명령어를 보낼 수 있어요");
}

TEST(ServerRun, StartGuards)
{
    struct Case {
        char const* what;
        std::function<void(CoreState&)> setup;
        std::string error;
    };
    // The expected errors fix the order of the guards: a stopping status wins over busy, and busy
    // wins over an update in progress.
    std::vector<Case> cases = {
        { "nothing selected", [](CoreState& s) { s.selected_id.reset(); }, "서버를 먼저 골라 주세요" },
        { "not installed here", [](CoreState& s) { s.selected_id = 99; }, "이 PC에 설치되지 않은 서버예요" },
        { "stopping and busy",
            [](CoreState& s) {
                // Stopping counts as already on, even though `busy` is also set.
                s.status = ServerStatus::Stopping;
                s.busy = true;
            },
            "서버가 이미 켜져 있어요" },
        { "busy and updating",
            [](CoreState& s) {
                s.busy = true;
                s.update_installing = true;
            },
            "백업 같은 다른 작업이 끝난 뒤에 켜 주세요" },
        { "updating", [](CoreState& s) { s.update_installing = true; }, "업데이트하는 중이에요" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture for each case, so no case sees state left by another.
        ServerFixture f;
        f.with_state([&](CoreState& s) {
            s.logs.push("kept");
            s.players.push_back("Steve");
            c.setup(s);
        });
        auto r = f.invoke("start_server");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        // A refused start must leave the log, the players and the run list as they were.
        EXPECT_EQ(f.logs(), std::vector<std::string> { "kept" });
        EXPECT_EQ(f.snapshot()["players"], json({ "Steve" }));
        EXPECT_TRUE(f.runs().empty());
    }
}

TEST(ServerRun, StartFailuresComeBeforeAnyProcess)
{
    HttpFake catalogue;
    // Every catalogue request fails with 500, so any start that needs to fetch Java stops there.
    catalogue.on_prefix("GET", "/v3/", [](HttpFake::Request const&) { return HttpFake::Response::text("down", 500); });
    Endpoints endpoints;
    endpoints.adoptium = catalogue.base();

    {
        SCOPED_TRACE("another program listens on the game port");
        // The holder lives only inside this block, so the port is free again for the cases below.
        PortHolder holder;
        // The last argument is false, so no Java runtime is stored; the port check must fail
        // before that absence matters.
        ServerFixture f({}, {}, endpoints, false);
        f.with_state([](CoreState& s) { s.players.push_back("Steve"); });
        auto r = f.invoke("start_server");
        EXPECT_EQ(r.error,
            "25565번 포트를 다른 프로그램이 쓰고 있어요. 이미 켜져 있는 마인크래프트 서버가 있는지 확인해 주세요");
        auto snap = f.snapshot();
        EXPECT_EQ(snap["status"], "idle");
        EXPECT_EQ(snap["lastError"], r.error);
        // Unlike a guard refusal, a failed start clears the player list.
        EXPECT_TRUE(snap["players"].empty());
        EXPECT_TRUE(f.logs().empty()) << "the port is checked before Java";
        // Shows that the port is checked before the catalogue is ever asked.
        EXPECT_TRUE(catalogue.requests().empty());
    }
    struct Case {
        char const* what;
        std::function<void(ServerFixture&)> setup;
        bool install_java;
        std::string error;
    };
    std::vector<Case> cases = {
        { "no server folder", [](ServerFixture& f) { fs::remove_all(f.folder()); }, true, "서버 폴더가 없어요" },
        { "Java missing and the catalogue down", [](ServerFixture&) {}, false, "자바 정보를 가져오지 못했어요" },
        { "Java that cannot run",
            [](ServerFixture& f) {
                // Puts a file at the runtime's java path that is not a program, so the runtime is
                // found but cannot be started.
                fs::create_directories(f.sandbox() / "runtime/java-21/bin");
                f.sandbox().write("runtime/java-21/bin/java", "not a program");
            },
            false, "자바를 실행하지 못했어요" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ServerFixture f({}, {}, endpoints, c.install_java);
        c.setup(f);
        auto r = f.invoke("start_server");
        EXPECT_EQ(r.error, c.error);
        auto snap = f.snapshot();
        EXPECT_EQ(snap["status"], "idle");
        EXPECT_EQ(snap["lastError"], c.error);
        // In every case the start fails before any process is launched.
        EXPECT_TRUE(f.runs().empty());
    }
}

TEST(ServerRun, ExitReasonsAcrossRuns)
{
    // One fixture serves all the runs, so each run also tests that a new start recovers from the
    // end of the one before it.
    ServerFixture f;
    struct Run {
        char const* what;
        json script;
        std::string command; // sent once running; empty when the run ends by itself
        json last_error;
    };
    std::vector<Run> runs = {
        { "ends before its ready line", { { "mode", "crash_on_start" } }, "",
            "서버가 켜지다가 멈췄어요. 콘솔 탭에서 원인을 확인해 주세요" },
        { "crashes while running", json::object(), "crash", "서버가 예기치 않게 꺼졌어요" },
        { "reports a bind failure", { { "mode", "bind_fail" } }, "", "25565번 포트를 다른 프로그램이 쓰고 있어요" },
        { "stops when asked", json::object(), "", nullptr },
    };
    for (auto const& run : runs) {
        SCOPED_TRACE(run.what);
        // The script is set before each start, so the fake's mode applies only to that run.
        f.script(run.script);
        auto r = f.invoke("start_server");
        // A crash at start or a bind failure still reports a successful start; the failure shows
        // up later as the last error.
        ASSERT_TRUE(r.ok) << r.error << " (a process that ends at once is no start failure)";
        // Only the run that ends on request has a null expected error; it checks that the crash
        // before it left nothing behind.
        if (run.last_error.is_null()) {
            ASSERT_TRUE(f.wait_status("running"));
            EXPECT_TRUE(f.snapshot()["lastError"].is_null()) << "a new start clears the last error";
            f.invoke("stop_server");
        } else if (!run.command.empty()) {
            ASSERT_TRUE(f.wait_status("running"));
            f.invoke("send_command", { { "command", run.command } });
        }
        ASSERT_TRUE(f.wait_status("idle"));
        EXPECT_EQ(f.snapshot()["lastError"], run.last_error);
        // The echo of a command is logged once its write has gone through, which can be after a crash that
        // the command itself caused has been reported; the server's own lines always come first.
        EXPECT_TRUE(f.wait_last_log("[Tarnwick] 서버가 꺼졌어요", run.command))
            << "the server's own last lines come first: " << f.logs().back();
    }
}

TEST(ServerRun, IgnoredStopIsKilledAfterTheGraceTime)
{
    // At a 0.02 scale the grace time before the kill is short; the `ignore_stop` mode makes the
    // fake ignore the stop command.
    ServerFixture f(json { { "mode", "ignore_stop" } }, Timings { 0.02 });
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    f.invoke("stop_server");
    // The status changes to stopping at once, before the process has ended.
    EXPECT_EQ(f.snapshot()["status"], "stopping");
    ASSERT_TRUE(f.wait_status("idle"));
    // A kill after the grace time is not counted as an error.
    EXPECT_TRUE(f.snapshot()["lastError"].is_null());
    auto pid = f.runs().at(0)["pid"].get<pid_t>();
    // kill with signal 0 only checks that the pid exists; it fails once the process is gone.
    EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0; }));
}

// A server that stops reading its input holds up only the command waiting for its own line: the other commands
// and the events go on, and the stop ends the run (by its kill timeout), which refuses that command.
TEST(ServerRun, AServerThatStopsReadingItsInputFreezesNothingElse)
{
    ServerFixture f({}, Timings { 0.02 });
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    ASSERT_TRUE(f.invoke("send_command", { { "command", "deaf" } }).ok);
    ASSERT_TRUE(f.wait_log("No longer reading the console"));

    // One line longer than the pipe holds: its write waits for room that never comes.
    std::promise<CommandReply> stuck;
    auto stuck_reply = stuck.get_future();
    // Dispatched without waiting; the reply arrives through the promise whenever the command
    // settles.
    dispatch_command(f.app().app(), "send_command", { { "command", "say " + std::string(1 << 20, 'x') } },
        [&stuck](CommandReply r) { stuck.set_value(std::move(r)); });
    auto events_before = f.app().shell().events().size();
    std::promise<CommandReply> snapshot;
    auto snapshot_reply = snapshot.get_future();
    dispatch_command(f.app().app(), "get_snapshot", json::object(),
        [&snapshot](CommandReply r) { snapshot.set_value(std::move(r)); });
    // `hang_guard` bounds the wait, so a frozen core fails the test rather than hanging it.
    ASSERT_EQ(snapshot_reply.wait_for(hang_guard()), std::future_status::ready);
    EXPECT_EQ(snapshot_reply.get().value["status"], "running");
    // A zero wait only checks that the stuck command has not been answered yet.
    EXPECT_EQ(stuck_reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    ASSERT_TRUE(f.invoke("stop_server").ok);
    ASSERT_TRUE(f.wait_status("idle"));
    // Events kept flowing while the command was stuck.
    EXPECT_GT(f.app().shell().events().size(), events_before);
    ASSERT_EQ(stuck_reply.wait_for(hang_guard()), std::future_status::ready);
    // Ending the run refuses the stuck write.
    EXPECT_FALSE(stuck_reply.get().ok);
}

TEST(ServerRun, AnEarlierRunsTimeoutLeavesANewRunAlone)
{
    ServerFixture f({}, Timings { 0.02 });
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    // The first run's stop starts its kill timer; that timer must not touch the second run.
    f.invoke("stop_server");
    ASSERT_TRUE(f.wait_status("idle"));
    // The second run ignores stop, so a late kill from the first run's timer would end it.
    f.script({ { "mode", "ignore_stop" } });
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    // Well past the first run's grace time (0.9 s here).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(f.snapshot()["status"], "running");
    auto second = f.runs().at(1)["pid"].get<pid_t>();
    // Returning 0 means the second process is still alive.
    EXPECT_EQ(::kill(second, 0), 0);
    f.invoke("stop_server");
    ASSERT_TRUE(f.wait_status("idle"));
}

TEST(ServerRun, StopDuringTheJavaDownloadEndsTheStart)
{
    auto fake_java = read_file(TARNWICK_FAKE_JAVA_PATH);
    ASSERT_TRUE(fake_java.ok());
    // Packs the fake Java as an executable `jre/bin/java` in a gzipped tar, as the download
    // expects.
    auto archive = tar_gz_bytes({ { "jre/bin/java", *fake_java, ArchiveEntry::Kind::File, 0755 } });
    HttpFake catalogue;
    auto link = catalogue.base() + "/jre.tar.gz";
    // The listing carries the archive's real SHA-256, so the download would pass its checksum
    // check if it were reached.
    auto sum = install::hex_digest(install::ChecksumKind::Sha256, archive);
    auto listing = HttpFake::Response::json(
        json::array({ { { "binary", { { "package", { { "checksum", sum }, { "link", link } } } } } } }));
    // The first start's listing is held back until the stop has been asked for, so that the stop surely comes
    // during the download however slow the machine; the next start's comes at once.
    std::promise<void> stopped;
    auto let_go = stopped.get_future().share();
    auto held = std::make_shared<std::atomic<bool>>(true);
    catalogue.on_prefix("GET", "/v3/", [listing, let_go, held](HttpFake::Request const&) {
        // exchange(false) makes only the first request wait; every later request gets the listing
        // at once.
        if (held->exchange(false))
            let_go.wait_for(hang_guard());
        return listing;
    });
    catalogue.on("GET", "/jre.tar.gz", HttpFake::Response::text(archive, 200, "application/gzip"));
    Endpoints endpoints;
    endpoints.adoptium = catalogue.base();
    ServerFixture f({}, Timings { 0.02 }, endpoints, false);

    std::promise<CommandReply> reply;
    dispatch_command(
        f.app().app(), "start_server", json::object(), [&](CommandReply r) { reply.set_value(std::move(r)); });
    // The Java-check line shows the start is inside the Java step, where the listing request is
    // held.
    ASSERT_TRUE(f.wait_log("[Tarnwick] 자바를 확인하는 중…"));
    EXPECT_EQ(f.snapshot()["status"], "starting");
    EXPECT_TRUE(f.invoke("stop_server").ok);
    // Released only after the stop has returned, so the stop is certain to land while the listing
    // is pending.
    stopped.set_value();

    // Blocks until the start coroutine settles.
    auto r = reply.get_future().get();
    // A start cut short by a stop still returns success, with no error.
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(f.snapshot()["status"], "idle");
    EXPECT_TRUE(f.snapshot()["lastError"].is_null());
    EXPECT_EQ(f.logs().back(), "[Tarnwick] 서버가 꺼졌어요");
    EXPECT_TRUE(f.runs().empty()) << "no server process was created";
    EXPECT_FALSE(fs::exists(f.sandbox() / "runtime/java-21")) << "the Java download was abandoned";
    // The archive was never requested, so the download ended before fetching it.
    EXPECT_TRUE(catalogue.requests_to("/jre.tar.gz").empty());

    // The next start runs normally with the runtime now present.
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    // The second start downloads and installs Java exactly once.
    EXPECT_EQ(catalogue.requests_to("/jre.tar.gz").size(), 1u);
    f.invoke("stop_server");
    ASSERT_TRUE(f.wait_status("idle"));
}

TEST(ServerRun, StartsRightAfterARunWhosePlayersDisconnected)
{
    // `listen` makes the fake open the game port, so a client can connect.
    ServerFixture f(json { { "listen", true } });
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));

    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(25565);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Loopback connection to the fake's listener.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(f.wait_log("Accepted a connection"));

    f.invoke("stop_server");
    ASSERT_TRUE(f.wait_status("idle"));
    char byte;
    // read returning 0 is end of file, so the server's side closed first and is the side left in
    // TIME_WAIT.
    EXPECT_EQ(::read(client, &byte, 1), 0) << "the server closed the connection first";
    ::close(client);

    // The server's side of that connection now lingers in TIME_WAIT: a plain bind would fail.
    EXPECT_EQ(plain_bind_errno(), EADDRINUSE);
    auto r = f.invoke("start_server");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(f.wait_status("running"));
    f.invoke("stop_server");
    ASSERT_TRUE(f.wait_status("idle"));
}

TEST(ServerRun, AFaultInTheExitWatcherStillSettlesTheRunAndIsReported)
{
    ServerFixture f;
    // Saves the installed hooks and restores them in its destructor, so they come back even when
    // an ASSERT returns early.
    struct RestoreHooks {
        server::hooks::Hooks saved = server::hooks::installed_hooks();
        ~RestoreHooks() { server::hooks::install_hooks(saved); }
    } restore;
    auto hooks = restore.saved;
    // Only the tunnel-stop hook is replaced; the others stay as they were saved.
    hooks.stop_tunnel = throwing_stop_tunnel;
    server::hooks::install_hooks(hooks);

    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    // The capture starts before the crash so it catches the report of the background task.
    StderrCapture capture;
    f.invoke("send_command", { { "command", "crash" } });
    // The thrown hook must not leave the run stuck in running.
    ASSERT_TRUE(f.wait_status("idle")) << "the run must not stay running after its process has ended";
    EXPECT_EQ(f.snapshot()["lastError"], "서버가 예기치 않게 꺼졌어요");
    // The echo of "crash" may come after the final line.
    EXPECT_TRUE(f.wait_last_log("[Tarnwick] 서버가 꺼졌어요", "crash")) << f.logs().back();
    EXPECT_TRUE(wait_for([&] {
        auto states = f.app().shell().events_named("state");
        return !states.empty() && json::parse(states.back())["status"] == "idle";
    })) << "the idle state is emitted";
    auto const line = "[tarnwick] a background task ended with an exception: the tunnel hook broke\n";
    // The exception's message is written to stderr with this fixed prefix.
    EXPECT_TRUE(wait_for([&] { return capture.peek().find(line) != std::string::npos; })) << capture.text();
}
