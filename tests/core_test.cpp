/*
 * Exercises the application core through a TestApp built over a Sandbox data folder: command
 * dispatch and argument decoding, the state accessors, the exact snapshot JSON, the log buffer,
 * and start-up (relay base choice, session state, data folder creation and the server folder
 * scan). Most tests change the shared state inside a coroutine that holds core.state.lock() and is
 * run to completion by run_sync on core.executor. They then read results back directly, through
 * t.invoke, or from the events the RecordingShell recorded. StderrCapture is started before the
 * code under test so the tests can check exactly which lines reach standard error.
 */
#include "core/log.hpp"
#include "core/snapshot.hpp"
#include "core/startup.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <future>
#include <set>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Builds the text of a server config with fixed version, build, Java major and memory, varying
// only id, slug and name. The snapshot test expects exactly these fixed values ("1.21.4", 1, 21,
// 2048) for an installed server.
std::string config_json(std::int64_t id, std::string const& slug, std::string const& name = "n")
{
    server::ServerConfig c;
    c.id = id;
    c.slug = slug;
    c.name = name;
    c.version = "1.21.4";
    c.build = 1;
    c.java_major = 21;
    c.memory_mb = 2048;
    return server::server_config_text(c);
}

} // namespace

// Command names match exactly and case-sensitively: an upper-case name and a name with one extra
// character both answer "command NAME not found", and the refusal writes nothing to standard
// error.
TEST(CommandLayer, RejectionsOfTheShell)
{
    Sandbox sandbox;
    TestApp t(sandbox.path(), std::string("http://127.0.0.1:9"));
    struct Case {
        std::string name;
        json args;
        std::string error;
    };
    Case cases[] = {
        { "GET_SNAPSHOT", json::object(), "command GET_SNAPSHOT not found" },
        { "get_snapshotx", json::object(), "command get_snapshotx not found" },
    };
    // Capture starts before the first invoke so that any line the refusals wrote would appear in
    // the final check.
    StderrCapture capture;
    for (auto const& c : cases) {
        auto r = t.invoke(c.name, c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(capture.text(), "");
}

// Args keeps the first decoding error: the second missing key does not replace it, so the message
// names only `username`. The message gives the key and command first, then the underlying reason.
TEST(CommandLayer, ArgumentsDecodeInOrderAndNameTheKey)
{
    json args = { { "a", 1 } };
    Args a(args, "login");
    EXPECT_FALSE(a.text("username").has_value());
    EXPECT_FALSE(a.text("password").has_value());
    EXPECT_EQ(a.error(), "invalid args `username` for command `login`: command login missing required key username");

    struct Case {
        json value;
        bool ok;
    };
    // u32 accepts only whole numbers from 0 to 4294967295: -1, 4294967296, the string "5" and 1.5
    // all fail.
    Case u32s[] = { { 0, true }, { 4294967295ull, true }, { -1, false }, { 4294967296ull, false }, { "5", false },
        { 1.5, false } };
    for (auto const& c : u32s) {
        json o = { { "hours", c.value } };
        Args d(o, "set_auto_backup");
        EXPECT_EQ(d.u32("hours").has_value(), c.ok) << c.value.dump();
    }
    // i64 accepts negatives and 9223372036854775807, but not 9223372036854775808, which JSON holds
    // only as unsigned, and not a numeric string.
    Case i64s[] = { { -5, true }, { "12", false }, { 9223372036854775807ll, true }, { 9223372036854775808ull, false } };
    for (auto const& c : i64s) {
        json o = { { "id", c.value } };
        Args d(o, "select_server");
        EXPECT_EQ(d.i64("id").has_value(), c.ok) << c.value.dump();
    }
    // text_pairs needs an array whose items are each exactly two strings; a one-item pair or a
    // number inside fails, while an empty array succeeds.
    Case pairs[] = { { json::parse(R"([["a","b"]])"), true }, { json::parse(R"([["a"]])"), false },
        { json::parse(R"([["a",1]])"), false }, { json::parse(R"([])"), true } };
    for (auto const& c : pairs) {
        json o = { { "changes", c.value } };
        Args d(o, "set_properties");
        EXPECT_EQ(d.text_pairs("changes").has_value(), c.ok) << c.value.dump();
    }
}

// open_data_folder passes the data folder to the shell's reveal once and answers null. When reveal
// fails, its text becomes the command error word for word, and nothing is logged to standard
// error.
TEST(CommandLayer, OpenDataFolderGoesThroughTheOpenerAndFailsQuietly)
{
    Sandbox sandbox;
    TestApp t(sandbox.path(), std::string("http://127.0.0.1:9"));
    auto ok = t.invoke("open_data_folder");
    EXPECT_TRUE(ok.ok);
    EXPECT_TRUE(ok.value.is_null());
    ASSERT_EQ(t.shell().revealed().size(), 1u);
    EXPECT_EQ(t.shell().revealed()[0], sandbox.path());

    t.shell().fail_reveal_with("No application is registered for folders");
    StderrCapture capture;
    auto failed = t.invoke("open_data_folder");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "No application is registered for folders");
    EXPECT_EQ(capture.text(), "");
}

// selected_server fails in two different ways: with nothing selected, and with a selected id (2)
// that no installed server has. When two installed entries share the selected id, it returns the
// first in the list ("first", not "second"). session_token fails without a token, but an empty
// token counts as present.
TEST(Accessors, SelectedServerAndSessionToken)
{
    Sandbox sandbox;
    sandbox.write("servers/a/tarnwick.json", config_json(1, "a", "first"));
    TestApp t(sandbox.path(), std::string("http://127.0.0.1:9"));
    auto& core = t.core();
    auto ex = core.executor;

    auto none = run_sync(ex, selected_server(core));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.failure().diagnostic(), "서버를 먼저 골라 주세요");

    run_sync(ex, [&]() -> awaitable<void> {
        auto s = co_await core.state.lock();
        s->selected_id = 2;
    }());
    // Only id 1 was scanned from the sandbox, so id 2 is selected but not installed.
    EXPECT_EQ(run_sync(ex, selected_server(core)).failure().display(), "이 PC에 설치되지 않은 서버예요");

    run_sync(ex, [&]() -> awaitable<void> {
        auto s = co_await core.state.lock();
        // Copies the scanned server so both entries carry id 1.
        auto second = s->servers[0];
        second.name = "second";
        s->servers.push_back(second);
        s->selected_id = 1;
    }());
    EXPECT_EQ(run_sync(ex, selected_server(core))->name, "first");

    EXPECT_EQ(run_sync(ex, session_token(core)).failure().display(), "먼저 로그인해 주세요");
    // An empty string is still a token: the accessor returns it rather than failing.
    run_sync(ex, [&]() -> awaitable<void> { (co_await core.state.lock())->token = ""; }());
    EXPECT_EQ(*run_sync(ex, session_token(core)), "");
}

// The snapshot's JSON text is compared byte for byte, so key order and number formatting are part
// of the contract. The servers list comes from remote_servers, filled in from the local config of
// an installed server with the same id. Name and icon come from the remote record ("relay name"
// wins over "local name"). The image is the local server-icon.png bytes in base64, or the icons
// entry used as it is.
TEST(Snapshot, TextIsExactAndMatchesTheEvent)
{
    Sandbox sandbox;
    sandbox.write("servers/a/tarnwick.json", config_json(1, "a", "local name"));
    sandbox.write("servers/a/server-icon.png", "PNG");
    TestApp t(sandbox.path(), std::string("http://127.0.0.1:9"));
    auto& core = t.core();
    auto ex = core.executor;

    // The LAN address and total memory depend on the machine, so they are spliced into the
    // expected text: the address quoted, or null when there is none.
    auto lan = lan_address();
    auto lan_text = lan ? "\"" + *lan + "\"" : std::string("null");
    auto mem = std::to_string(core.total_memory_mb);

    // No user, no records.
    auto empty = run_sync(ex, build_snapshot(core));
    // Although a config is installed, servers stays empty without remote records, and maxServers
    // is 10 when there is no user.
    EXPECT_EQ(snapshot_to_json(empty),
        R"({"session":"signedOut","account":null,"domain":null,"servers":[],"selectedId":null,"maxServers":10,"status":"idle","players":[],"startedAt":null,"lastError":null,"tunnel":{"status":"off","address":null,"message":null},"lanAddress":)"
            + lan_text + R"(,"totalMemoryMb":)" + mem
            + R"(,"update":{"version":null,"installing":false,"percent":null}})");

    run_sync(ex, [&]() -> awaitable<void> {
        auto s = co_await core.state.lock();
        // maxServers in the snapshot then follows the user's 3. session stays "signedOut" because
        // only the state is set here, not the session.
        s->user = account::User { 9, "mina", "approved", true, 3 };
        s->relay_info = account::RelayInfo { "play.example", "tunnel.example", 7000 };
        s->remote_servers
            = { { 1, "a", "relay name", "⛏", "a.play.example" }, { -2, "b", "other", "", "b.play.example" } };
        // Server -2 is not installed, so its config fields become null and its image is this
        // stored entry, unchanged.
        s->icons[-2] = "data:image/png;base64,";
        s->selected_id = -2;
        s->status = ServerStatus::Running;
        s->players = { "Steve", "\"quoted\"" };
        s->started_at = 1700000000000ull;
        s->last_error = "오류";
        s->tunnel_status = TunnelStatus::Connected;
        s->tunnel_address = "a.play.example";
        s->update_version = "0.3.0";
        // Written as 0.42 in the text, by the shortest-float rule tested below.
        s->update_percent = 0.42f;
    }());
    auto full = run_sync(ex, build_snapshot(core));
    auto text = snapshot_to_json(full);
    EXPECT_EQ(text,
        R"({"session":"signedOut","account":{"id":9,"username":"mina","status":"approved","isAdmin":true,"maxServers":3},"domain":"play.example","servers":[)"
        R"({"id":1,"slug":"a","name":"relay name","icon":"⛏","address":"a.play.example","installed":true,"kind":"paper","version":"1.21.4","build":1,"javaMajor":21,"memoryMb":2048,"resourcePack":null,"image":"data:image/png;base64,UE5H","autoBackupOnStop":false,"autoBackupHours":0,"autoBackupKeep":5},)"
        R"({"id":-2,"slug":"b","name":"other","icon":"","address":"b.play.example","installed":false,"kind":null,"version":null,"build":null,"javaMajor":null,"memoryMb":null,"resourcePack":null,"image":"data:image/png;base64,","autoBackupOnStop":false,"autoBackupHours":0,"autoBackupKeep":5}],)"
        R"("selectedId":-2,"maxServers":3,"status":"running","players":["Steve","\"quoted\""],"startedAt":1700000000000,"lastError":"오류","tunnel":{"status":"connected","address":"a.play.example","message":null},"lanAddress":)"
            + lan_text + R"(,"totalMemoryMb":)" + mem
            + R"(,"update":{"version":"0.3.0","installing":false,"percent":0.42}})");

    // get_snapshot answers exactly what the state event carries.
    run_sync(ex, emit_state(core));
    // The command's reply, dumped compactly, must equal the payload of the most recent "state"
    // event.
    auto answer = t.invoke("get_snapshot");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(dump_compact(answer.value), t.shell().events_named("state").back());
}

// float_json writes null for a missing value, NaN or infinity. Otherwise it writes the shortest
// decimal that reads back as the same float, so 1/3 becomes "0.33333334" (eight significant
// digits), not a double's longer expansion.
TEST(Snapshot, PercentIsTheShortestFloatText)
{
    struct Case {
        std::optional<float> value;
        char const* text;
    };
    Case cases[] = { { std::nullopt, "null" }, { 0.42f, "0.42" }, { 0.1f, "0.1" }, { 1.0f / 3.0f, "0.33333334" },
        { std::numeric_limits<float>::quiet_NaN(), "null" }, { std::numeric_limits<float>::infinity(), "null" } };
    for (auto const& c : cases)
        EXPECT_EQ(dump_compact(float_json(c.value)), c.text);
}

TEST(LogBuffer, KeepsTheNewest2000LinesAndEmitsEach)
{
    Sandbox sandbox;
    TestApp t(sandbox.path(), std::string("http://127.0.0.1:9"));
    EXPECT_EQ(dump_compact(t.invoke("get_logs").value), "[]");
    auto& core = t.core();
    run_sync(core.executor, [&]() -> awaitable<void> {
        for (int i = 0; i < 2001; ++i)
            co_await push_log(core, "line " + std::to_string(i));
        co_await push_log(core, "");
        co_await push_log(core, "say \"hi\" \\ \x01");
    }());
    auto logs = t.invoke("get_logs").value;
    ASSERT_EQ(logs.size(), 2000u);
    EXPECT_EQ(logs[0], "line 3");
    EXPECT_EQ(logs[1998], "");
    EXPECT_EQ(logs[1999], "say \"hi\" \\ \x01");
    auto events = t.shell().events_named("log");
    ASSERT_EQ(events.size(), 2003u);
    EXPECT_EQ(events.back(), R"("say \"hi\" \\ \u0001")");
}

// relay_base_from_candidate trims surrounding whitespace, including Unicode spaces given here as
// UTF-8 bytes, and then trailing slashes. Blank or empty input gives no base, but "///" trims to
// an empty string that is still returned as a value.
TEST(Startup, RelayBaseFromTheCandidate)
{
    struct Case {
        char const* candidate;
        std::optional<std::string> base;
    };
    Case cases[] = {
        { "https://relay.example", "https://relay.example" },
        { "  https://relay.example/a/b//  \n", "https://relay.example/a/b" },
        { "\xE3\x80\x80https://r.example/\xC2\xA0", "https://r.example" },
        { "   ", std::nullopt },
        { "", std::nullopt },
        { "///", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(relay_base_from_candidate(c.candidate), c.base) << c.candidate;
}

// The base is chosen from the environment value first, then relay.json's apiBase, then the
// built-in base. A blank environment value or a blank apiBase stops the search and leaves no relay
// (Unconfigured). A non-string apiBase, an unreadable file or a non-UTF-8 environment value falls
// through instead. A string token in account.json starts the session as Loading; otherwise it is
// SignedOut.
TEST(Startup, RelayBaseSourcesAndSessionState)
{
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> relay_json;
        std::optional<std::string> account_json;
        std::optional<std::string> base;
        SessionState session;
    };
    // Must equal the base the app falls back to when no other source gives one.
    std::string builtin = "https://relay.tarnwick.app";
    Case cases[] = {
        { "http://env.example/", R"({"apiBase":"http://file.example"})", R"({"token":"t"})", "http://env.example",
            SessionState::Loading },
        { " \t", R"({"apiBase":"http://file.example"})", R"({"token":"t"})", std::nullopt, SessionState::Unconfigured },
        { std::nullopt, R"({"apiBase":"http://file.example"})", std::nullopt, "http://file.example",
            SessionState::SignedOut },
        { std::nullopt, R"({"apiBase":"  "})", R"({"token":"t"})", std::nullopt, SessionState::Unconfigured },
        { std::nullopt, R"({"apiBase":5})", std::nullopt, builtin, SessionState::SignedOut },
        { std::nullopt, "not json", std::nullopt, builtin, SessionState::SignedOut },
        { std::nullopt, std::nullopt, R"({"token":5})", builtin, SessionState::SignedOut },
        { std::nullopt, std::nullopt, R"({"token":"abc"})", builtin, SessionState::Loading },
        { "\xFF", std::nullopt, std::nullopt, builtin, SessionState::SignedOut }, // not UTF-8: ignored
    };
    for (auto const& c : cases) {
        Sandbox sandbox;
        if (c.relay_json)
            sandbox.write("relay.json", *c.relay_json);
        if (c.account_json)
            sandbox.write("account.json", *c.account_json);
        // A nullopt environment value stands for an unset variable, which is different from a
        // blank one.
        TestApp t(sandbox.path(), c.env);
        auto const& relay = t.core().relay_api;
        // relay_api is null when no base was chosen.
        EXPECT_EQ(relay ? std::optional(relay->base) : std::nullopt, c.base)
            << c.env.value_or("-") << " " << c.relay_json.value_or("-");
        // A session that starts `loading` has its one-time refresh running already; the example hosts do not
        // resolve, so that refresh may have ended in `offline` by the time the snapshot is read.
        auto const session = t.invoke("get_snapshot").value["session"];
        if (c.session == SessionState::Loading)
            EXPECT_TRUE(session == "loading" || session == "offline") << session;
        else
            EXPECT_EQ(session, to_string(c.session));
    }
}

// The data folder is created with its missing parents. Ids 4 and 5 survive the scan; 99 under
// "_deleted", the broken JSON, the folder without a config and the plain file are all dropped.
TEST(Startup, DataFolderAndServerScan)
{
    Sandbox sandbox;
    auto data = sandbox.path() / "not" / "yet";
    // Only valid configurations count; "_" folders, files and broken files are skipped silently.
    sandbox.write("not/yet/servers/_deleted/x-1/tarnwick.json", config_json(99, "x"));
    sandbox.write("not/yet/servers/broken/tarnwick.json", "{");
    sandbox.write("not/yet/servers/empty/readme.txt", "");
    sandbox.write("not/yet/servers/afile", "");
    sandbox.write("not/yet/servers/renamed/tarnwick.json", config_json(4, "real-slug"));
    // 262144 bytes is exactly 256 KiB, so "renamed" keeps its icon, while "big" gets one byte more
    // and is held without one.
    std::string icon(262144, 'x');
    sandbox.write("not/yet/servers/renamed/server-icon.png", icon);
    sandbox.write("not/yet/servers/big/tarnwick.json", config_json(5, "big"));
    sandbox.write("not/yet/servers/big/server-icon.png", icon + "x");
    TestApp t(data, std::string("http://127.0.0.1:9"));
    auto& core = t.core();
    EXPECT_EQ(core.data_dir, data);
    auto [ids, icons]
        = run_sync(core.executor, [&]() -> awaitable<std::pair<std::set<std::int64_t>, std::set<std::int64_t>>> {
              auto s = co_await core.state.lock();
              std::set<std::int64_t> ids, icons;
              for (auto const& c : s->servers)
                  ids.insert(c.id);
              for (auto const& [id, url] : s->icons)
                  icons.insert(id);
              co_return std::pair { ids, icons };
          }());
    EXPECT_EQ(ids, (std::set<std::int64_t> { 4, 5 }));
    // The icon is looked up in the folder the server was found in, and only files of at most 256 KiB are held.
    EXPECT_EQ(icons, (std::set<std::int64_t> { 4 }));

    // A data folder that cannot be created fails the start-up.
    sandbox.write("a-file", "");
    auto shell = std::make_shared<RecordingShell>();
    App app(shell, 1);
    auto status = app.setup({ (sandbox.path() / "a-file").string(), std::string() });
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(app.core(), nullptr);
}

// When several folders hold the same server id, choose_servers keeps the folder named by the slug,
// whatever the listing order. Without one, it keeps the first folder by name: "alpha - copy" sorts
// before "alpha.old" because a space (0x20) precedes a dot (0x2E). Set-aside lines come out in
// listing order ("alpha-backup" before "alpha - copy"), each starting with the fixed "left the
// folder" wording.
TEST(Startup, OneFolderPerServerWhicheverTheListingPutsFirst)
{
    auto record = [](std::int64_t id, std::string slug, std::string version) {
        auto c = server::parse_server_config(config_json(id, slug)).value();
        c.version = std::move(version);
        return c;
    };
    auto live = record(7, "alpha", "1.21.4");
    auto copy = record(7, "alpha", "1.20.1"); // a hand-made copy, taken before an upgrade
    struct Case {
        char const* what;
        std::vector<ScannedFolder> folders;
        std::vector<std::string> kept; // "folder's slug version" per kept server, in order
        std::vector<std::string> set_aside; // folder names
    };
    Case const cases[] = {
        { "the copy listed first", { { "alpha - copy", copy }, { "alpha", live } }, { "alpha 1.21.4" },
            { "alpha - copy" } },
        { "the copy listed last", { { "alpha", live }, { "alpha.old", copy } }, { "alpha 1.21.4" }, { "alpha.old" } },
        { "copies on both sides",
            { { "alpha-backup", copy }, { "alpha", live }, { "alpha - copy", copy }, { "alpha.old", copy },
                { "beta", record(8, "beta", "1.21.4") } },
            { "alpha 1.21.4", "beta 1.21.4" }, { "alpha-backup", "alpha - copy", "alpha.old" } },
        // No folder is named by the slug: the same one wins in every order, the first by name.
        { "no original, one order", { { "alpha.old", copy }, { "alpha - copy", live } }, { "alpha 1.21.4" },
            { "alpha.old" } },
        { "no original, the other order", { { "alpha - copy", live }, { "alpha.old", copy } }, { "alpha 1.21.4" },
            { "alpha.old" } },
        // A server alone in a folder of another name is still the server.
        { "a renamed folder", { { "renamed", record(4, "real-slug", "1.21.4") } }, { "real-slug 1.21.4" }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Kept servers keep the listing order, as in "alpha" then "beta".
        auto choice = choose_servers(c.folders);
        std::vector<std::string> kept;
        for (auto const& config : choice.servers)
            kept.push_back(config.slug + " " + config.version);
        EXPECT_EQ(kept, c.kept);
        ASSERT_EQ(choice.set_aside.size(), c.set_aside.size());
        for (std::size_t i = 0; i < c.set_aside.size(); ++i)
            EXPECT_TRUE(
                choice.set_aside[i].starts_with("[tarnwick] left the folder \"servers/" + c.set_aside[i] + "\""))
                << choice.set_aside[i];
    }
}

// The scan deletes an old write leftover in the kept server's folder but not in the set-aside
// copy's folder. The leftover's name carries the pid from dead_pid, and make_old ages it. It names
// the copy on standard error exactly once.
TEST(Startup, TheScanTidiesTheServersFoldersAndLeavesCopiesAlone)
{
    Sandbox sandbox;
    auto const leftover = ".tarnwick-write-" + std::to_string(dead_pid()) + "-4";
    sandbox.write("servers/alpha/tarnwick.json", config_json(7, "alpha"));
    sandbox.write("servers/alpha/" + leftover, "partial");
    make_old(sandbox / ("servers/alpha/" + leftover));
    sandbox.write("servers/alpha.old/tarnwick.json", config_json(7, "alpha"));
    sandbox.write("servers/alpha.old/" + leftover, "partial");
    make_old(sandbox / ("servers/alpha.old/" + leftover));

    StderrCapture capture;
    TestApp t(sandbox.path(), std::string("http://127.0.0.1:9"));
    auto const text = capture.text();
    EXPECT_FALSE(fs::exists(sandbox / ("servers/alpha/" + leftover)));
    EXPECT_TRUE(fs::exists(sandbox / ("servers/alpha.old/" + leftover)));
    // The copy is named once; background tasks may write their own lines meanwhile.
    std::string const line
        = "[tarnwick] left the folder \"servers/alpha.old\" alone: it holds server 7, which is \"servers/alpha\"\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // The first and last occurrences being equal proves the phrase appears only once.
    EXPECT_EQ(text.find("left the folder"), text.rfind("left the folder")) << text;
}

// Every action on a server works in DATA/servers/SLUG, so an edited slug that is not one plain name would send
// a reset or a delete outside the servers' folder: such a server is the folder it was found in.
TEST(Startup, ASlugThatIsNotOnePlainNameIsTheFolderItWasFoundIn)
{
    Sandbox sandbox;
    // Covers a relative escape, an absolute path, empty, ".", ".." and a path with a separator,
    // written to folders s0 to s5 with ids 10 to 15.
    std::vector<std::string> const slugs { "../outside", (sandbox / "outside").string(), "", ".", "..", "a/b" };
    for (std::size_t i = 0; i < slugs.size(); ++i)
        sandbox.write("servers/s" + std::to_string(i) + "/tarnwick.json", config_json(10 + i, slugs[i]));
    sandbox.write("servers/plain/tarnwick.json", config_json(1, "elsewhere"));

    StderrCapture capture;
    TestApp t(sandbox.path(), std::string("http://127.0.0.1:9"));
    auto const text = capture.text();
    auto& core = t.core();
    auto slugs_by_id = run_sync(core.executor, [&]() -> awaitable<std::map<std::int64_t, std::string>> {
        auto s = co_await core.state.lock();
        std::map<std::int64_t, std::string> out;
        for (auto const& c : s->servers)
            out[c.id] = c.slug;
        co_return out;
    }());
    // A plain slug is kept even when it differs from its folder name, and it gets no message.
    std::map<std::int64_t, std::string> expected { { 1, "elsewhere" } };
    for (std::size_t i = 0; i < slugs.size(); ++i) {
        expected[10 + i] = "s" + std::to_string(i);
        EXPECT_NE(
            text.find("[tarnwick] servers/s" + std::to_string(i) + "/tarnwick.json names the folder \"" + slugs[i]
                + "\", which is not one folder inside servers: the server is \"servers/s" + std::to_string(i) + "\"\n"),
            std::string::npos)
            << text;
    }
    EXPECT_EQ(slugs_by_id, expected);
    EXPECT_EQ(text.find("servers/plain"), std::string::npos) << text;
}

// Before setup, dispatch_command still accepts the call (returns true) and answers through the
// callback with state_missing_text for the command.
TEST(CommandLayer, ACallBeforeStartUpIsRefused)
{
    auto shell = std::make_shared<RecordingShell>();
    App app(shell, 1);
    // The promise carries the callback's reply to this thread; get blocks until it arrives.
    std::promise<CommandReply> p;
    EXPECT_TRUE(dispatch_command(app, "get_logs", json::object(), [&](CommandReply r) { p.set_value(std::move(r)); }));
    auto r = p.get_future().get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, state_missing_text("get_logs"));
}

// spawn_detached catches an exception that escapes its coroutine and reports it as one
// standard-error line. The task runs elsewhere, so wait_for polls peek until the line shows up.
TEST(DetachedTasks, AnEscapedExceptionIsWrittenToStandardError)
{
    Sandbox box;
    TestApp t(box.path());
    StderrCapture capture;
    spawn_detached(t.core(), []() -> awaitable<void> {
        throw std::runtime_error("a fault in a task");
        co_return;
    }());
    auto const line = "[tarnwick] a background task ended with an exception: a fault in a task\n";
    EXPECT_TRUE(wait_for([&] { return capture.peek().find(line) != std::string::npos; })) << capture.text();
}
