/*
 * Tests the server settings commands of a core that runs against a sandbox data folder and a fake
 * HTTP relay. Those commands cover the settings record, automatic backups, the raw properties
 * editor and the resource pack. The Settings fixture installs a signed-in server before the core
 * starts and waits for the single start-up "state" event. It then selects id 7, the id the relay
 * routes use, and stores a baseline so that states() counts only events a test causes. Each test
 * invokes commands, then compares the reply, the bytes of server.properties, the stored
 * tarnwick.json, the core's in-memory config and the requests the relay received. The last tests
 * dispatch commands without waiting and gather their replies under a mutex.
 */
#include "core/server_config.hpp"
#include "fakes/http_fake.hpp"
#include "server/props.hpp"
#include "server/settings.hpp"
#include "support/properties_corpus.hpp"
#include "support/signed_in.hpp"
#include "support/support.hpp"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// value() throws when the file cannot be read, so a missing file ends the test with an exception
// rather than giving empty text.
std::string read_text(fs::path const& path) { return read_file(path).value(); }

// Every key with the value of its last line, as the program reads the file (a missing file: no keys).
std::map<std::string, std::string> program_reads(fs::path const& path)
{
    // A key that appears twice keeps its later value, because each pair overwrites the map entry:
    // "pvp=true\npvp=false" reads as pvp=false.
    std::map<std::string, std::string> out;
    auto bytes = read_file(path);
    // A missing file leaves bytes empty, so the map stays empty rather than failing.
    if (bytes) {
        for (auto const& [key, value] : server::property_pairs(server::properties_text(*bytes)))
            out[key] = value;
    }
    return out;
}

// A core signed in at start-up with one relay record, installed here and selected, and a fake relay.
struct Settings : ::testing::Test {
    // Sandbox data folder that the core reads at start-up; SetUp writes the signed-in install into
    // it before the app exists.
    Sandbox box;
    // Answers the start-up account refresh and any PATCH routes that a test adds with relay.on.
    HttpFake relay;
    // Optional so that the app is built only in SetUp, after the files are installed and the
    // account routes are served.
    std::optional<TestApp> app;
    // The config that was installed, so tests can compare the stored and in-core copies against
    // it, or against an edited copy of it.
    server::ServerConfig config;

    // Runs f on the core's executor while holding the state lock, and blocks in run_sync until the
    // coroutine returns f's result. That makes capturing f by reference last long enough.
    template <typename F> auto with_state(F f)
    {
        auto& core = app->core();
        return run_sync(core.executor, [&]() -> awaitable<decltype(f(std::declval<CoreState&>()))> {
            auto s = co_await core.state.lock();
            co_return f(*s);
        }());
    }

    // The order matters: the account route must exist before the app is built, because the
    // start-up refresh signs in right away.
    void SetUp() override
    {
        config = alpha_config();
        ASSERT_TRUE(install_signed_in(box, config));
        serve_signed_in_account(relay);
        app.emplace(box.path(), relay.base());
        // The start-up account refresh signs in and reports once; the tests count what comes after it.
        ASSERT_TRUE(wait_for([&] { return app->shell().events_named("state").size() == 1; }));
        // Confirms that the refresh succeeded, so later refusals come from the checks under test
        // and not from a lost session.
        ASSERT_EQ(with_state([](CoreState& s) { return s.session; }), SessionState::SignedIn);
        with_state([](CoreState& s) {
            // Id 7 matches the relay's /api/servers/7 route that a rename patches.
            s.selected_id = 7;
            return 0;
        });
        // Taken last, so the start-up event and any event from the selection above are never
        // counted by states().
        states_before = app->shell().events_named("state").size();
    }

    fs::path props() const { return box.path() / "servers/alpha/server.properties"; }
    fs::path config_file() const { return box.path() / "servers/alpha/tarnwick.json"; }

    // Parses the on-disk tarnwick.json; value() throws if it is unreadable or malformed.
    server::ServerConfig stored() { return server::parse_server_config(read_text(config_file())).value(); }
    server::ServerConfig in_core()
    {
        // at(0) is the installed alpha server; it throws if a test has cleared the list.
        return with_state([](CoreState& s) { return s.servers.at(0); });
    }

    std::size_t states_before { 0 };
    std::size_t states() { return app->shell().events_named("state").size() - states_before; }

    // A record that passes every check, used as the base that case tables change one member at a
    // time. Its memoryMb of 3072 differs from the installed 2048.
    static json valid(std::string name = "Alpha")
    {
        return { { "name", name }, { "difficulty", "normal" }, { "gamemode", "creative" }, { "maxPlayers", 10 },
            { "whitelist", false }, { "memoryMb", 3072 } };
    }
};

} // namespace

// Name and memory come from the stored config; only the other four fields come from
// server.properties, with easy/survival/20/false whenever a value is missing or unreadable.
TEST_F(Settings, ReadFromThePropertiesFile)
{
    struct Case {
        char const* file; // nullptr: no file
        json expected; // difficulty, gamemode, maxPlayers, whitelist
    };
    Case const cases[] = {
        { nullptr, { "easy", "survival", 20, false } },
        { "difficulty=hard\ngamemode=spectator\nmax-players=8\nwhite-list=true\n", { "hard", "spectator", 8, true } },
        { "max-players=500\n", { "easy", "survival", 500, false } },
        { "max-players=+12\n", { "easy", "survival", 12, false } },
        { "max-players=-5\n", { "easy", "survival", 20, false } },
        { "max-players=\n", { "easy", "survival", 20, false } },
        { "max-players=+\n", { "easy", "survival", 20, false } },
        { "max-players=12.5\n", { "easy", "survival", 20, false } },
        { "max-players= 12\n", { "easy", "survival", 12, false } }, // white space before a value is skipped
        { "max-players=12 \n", { "easy", "survival", 20, false } }, // and kept after it
        { "max-players=4294967295\n", { "easy", "survival", 4294967295u, false } },
        { "max-players=4294967296\n", { "easy", "survival", 20, false } },
        // Names count in their own case, booleans in any case, numbers as positions, as the game takes them.
        { "difficulty=Hard\ngamemode=CREATIVE\nwhite-list=TRUE\n", { "easy", "survival", 20, true } },
        { "difficulty=2\ngamemode=3\nwhite-list=tRUE\n", { "normal", "spectator", 20, true } },
        { "difficulty=-0\ngamemode=+1\n", { "peaceful", "creative", 20, false } },
        { "difficulty=4\ngamemode=-1\nwhite-list=yes\n", { "easy", "survival", 20, false } },
        { "difficulty=0x1\ngamemode=1.0\n", { "easy", "survival", 20, false } },
    };
    // Each case starts from a removed file, so the nullptr case really has no file and no case
    // inherits lines from the one before.
    for (auto const& c : cases) {
        fs::remove(props());
        // 4294967295 is the largest u32 and is read as is; 4294967296 overflows, so it falls back
        // to 20.
        if (c.file)
            box.write("servers/alpha/server.properties", c.file);
        auto r = app->invoke("get_settings");
        ASSERT_TRUE(r.ok) << r.error;
        // The four positional members of c.expected fill the fields in the order name, difficulty,
        // gamemode, maxPlayers, whitelist, memoryMb.
        json expected = { { "name", "Alpha" }, { "difficulty", c.expected[0] }, { "gamemode", c.expected[1] },
            { "maxPlayers", c.expected[2] }, { "whitelist", c.expected[3] }, { "memoryMb", 2048 } };
        // Comparing dumps also checks the order of the reply's keys.
        EXPECT_EQ(r.value.dump(), expected.dump()) << (c.file ? c.file : "no file");
    }
}

// Each case carries a second fault besides its own, so the expected message shows which check runs
// first. A blank name with memoryMb 1 gives the name message, so the name is checked before
// memory.
TEST_F(Settings, SaveRefusesInOrderAndChangesNothing)
{
    box.write("servers/alpha/server.properties", "# mine\nmotd=Alpha\n");
    // One past the larger of the PC's memory and 2048, so it is past the machine's total and still
    // above the 1024 minimum.
    auto over = static_cast<std::uint64_t>(std::max<std::uint64_t>(app->core().total_memory_mb, 2048)) + 1;
    // One character longer than the 40 the refusal allows.
    std::string name41(41, 'x');
    struct Case {
        json settings;
        char const* message;
    };
    auto with = [](json s, char const* key, json value) {
        s[key] = value;
        return s;
    };
    Case const cases[] = {
        { with(with(valid(), "name", "  "), "memoryMb", 1), "서버 이름을 입력해 주세요" },
        { with(valid(), "name", name41), "서버 이름은 40자 이내로 지어 주세요" },
        { with(with(valid(), "memoryMb", 1023), "difficulty", "x"), "메모리는 최소 1GB가 필요해요" },
        { with(valid(), "memoryMb", over), "이 PC의 메모리보다 많이 줄 수는 없어요" },
        { with(with(valid(), "difficulty", "Hard"), "gamemode", "x"), "난이도 값이 올바르지 않아요" },
        { with(with(valid(), "gamemode", "Survival"), "maxPlayers", 0), "게임 모드 값이 올바르지 않아요" },
        { with(valid(), "maxPlayers", 0), "최대 인원은 1~200명 사이로 정해 주세요" },
        { with(valid(), "maxPlayers", 201), "최대 인원은 1~200명 사이로 정해 주세요" },
        // A new name needs the relay; its refusal is the command's.
        { valid("Beta"), "권한이 없어요" },
    };
    // Only the final case renames, so it is the only one that reaches this route, and the route's
    // 403 message becomes the command's error.
    relay.on("PATCH", "/api/servers/7", HttpFake::Response::json({ { "message", "권한이 없어요" } }, 403));
    for (auto const& c : cases)
        EXPECT_EQ(app->invoke("save_settings", { { "settings", c.settings } }).error, c.message) << c.settings;

    // The refusals change neither file, nor the core's copy, nor send a state event.
    EXPECT_EQ(read_text(props()), "# mine\nmotd=Alpha\n");
    EXPECT_EQ(stored(), config);
    EXPECT_EQ(in_core(), config);
    EXPECT_EQ(states(), 0u);
    // Exactly one request: every earlier case was refused before any relay call.
    EXPECT_EQ(relay.requests_to("/api/servers/7").size(), 1u);

    // Signed out, or without a relay, only a rename is refused.
    with_state([](CoreState& s) {
        // Without a token, a rename is refused before the relay is asked.
        s.token.reset();
        return 0;
    });
    EXPECT_EQ(app->invoke("save_settings", { { "settings", valid("Beta") } }).error, "먼저 로그인해 주세요");
    with_state([](CoreState& s) {
        // Without a selection even an unchanged name is refused; neither refusal calls the relay,
        // as the next check shows.
        s.selected_id.reset();
        return 0;
    });
    EXPECT_EQ(app->invoke("save_settings", { { "settings", valid() } }).error, "서버를 먼저 골라 주세요");
    EXPECT_EQ(relay.requests_to("/api/servers/7").size(), 1u);

    // The record's members are arguments: a missing or mistyped one is the shell's refusal.
    auto missing = valid();
    // Members are decoded before any check runs, so this refusal comes from argument decoding,
    // with its own message format.
    missing.erase("whitelist");
    EXPECT_EQ(app->invoke("save_settings", { { "settings", missing } }).error,
        "invalid args `settings` for command `save_settings`: missing field `whitelist`");
    // maxPlayers is decoded as u32, so the string "10" is refused even though it holds a valid
    // number.
    EXPECT_EQ(app->invoke("save_settings", { { "settings", with(valid(), "maxPlayers", "10") } }).error,
        "invalid args `settings` for command `save_settings`: invalid type: string \"10\", expected u32");
}

// The file's first line ends in CRLF and the later lines in LF; the save must keep each existing
// line's end as it is.
TEST_F(Settings, SaveRenamesWritesBothFilesAndTheCore)
{
    box.write("servers/alpha/server.properties", "#Minecraft server properties\r\ndifficulty=easy\nlevel-name=world\n");
    // The relay answers with the new record; the core takes its name into remote_servers.
    relay.on("PATCH", "/api/servers/7", [](HttpFake::Request const&) {
        return HttpFake::Response::json(
            { { "id", 7 }, { "slug", "alpha" }, { "name", "내 서버" }, { "icon", "" }, { "address", "a.relay.test" } });
    });
    // The name has spaces at both ends. maxPlayers 200 and memoryMb 1024 are the upper and lower
    // limits that are accepted.
    auto r = app->invoke("save_settings",
        { { "settings",
            { { "name", "  내 서버 " }, { "difficulty", "hard" }, { "gamemode", "adventure" }, { "maxPlayers", 200 },
                { "whitelist", false }, { "memoryMb", 1024 } } } });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());

    auto sent = relay.requests_to("/api/servers/7");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PATCH");
    // The name is sent trimmed, and icon is sent as null.
    EXPECT_EQ(json::parse(sent[0].body), json::parse(R"({"name":"내 서버","icon":null})"));
    // Existing lines keep their place and their line ends, missing keys follow in the command's order with the
    // file's first line end, Hangul escaped; the allow list stays missing, as it was not changed.
    EXPECT_EQ(read_text(props()),
        "#Minecraft server properties\r\ndifficulty=hard\nlevel-name=world\nmotd=\\uB0B4 \\uC11C\\uBC84\r\n"
        "gamemode=adventure\r\nmax-players=200\r\n");
    // Only name and memory live in tarnwick.json; the other four fields go to server.properties.
    auto expected = config;
    expected.name = "내 서버";
    expected.memory_mb = 1024;
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(in_core(), expected);
    EXPECT_EQ(with_state([](CoreState& s) { return s.remote_servers.at(0).name; }), "내 서버");
    // A successful save sends exactly one state event.
    EXPECT_EQ(states(), 1u);
    auto settings = app->invoke("get_settings").value;
    EXPECT_EQ(settings["name"], "내 서버");
    EXPECT_EQ(settings["maxPlayers"], 200);
}

// An unchanged name needs no relay, so the save works even signed out.
TEST_F(Settings, AnUnchangedNameNeedsNoSessionNorRelay)
{
    with_state([](CoreState& s) {
        s.token.reset();
        s.session = SessionState::SignedOut;
        return 0;
    });
    // " Alpha\t" trims to the current "Alpha", so it does not count as a rename.
    auto settings = valid(" Alpha\t");
    settings["whitelist"] = true;
    auto r = app->invoke("save_settings", { { "settings", settings } });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(relay.requests_to("/api/servers/7").empty());
    // The name did not change, so neither does `motd`.
    EXPECT_EQ(read_text(props()), "difficulty=normal\ngamemode=creative\nmax-players=10\nwhite-list=true\n");
    // Memory is stored from the record even though no rename took place.
    EXPECT_EQ(stored().memory_mb, 3072u);
}

// Hours may be at most 24 and keep must be 1 to 50. The second case breaks both limits and gets
// the hours message, so hours are checked first.
TEST_F(Settings, AutoBackupBoundsAndStore)
{
    struct Case {
        std::uint32_t hours, keep;
        char const* message;
    };
    for (auto c : { Case { 25, 5, "백업 간격은 24시간까지 정할 수 있어요" },
             Case { 25, 0, "백업 간격은 24시간까지 정할 수 있어요" },
             Case { 3, 0, "보관 개수는 1~50개 사이로 정해 주세요" },
             Case { 3, 51, "보관 개수는 1~50개 사이로 정해 주세요" } })
        EXPECT_EQ(
            app->invoke("set_auto_backup", { { "onStop", true }, { "hours", c.hours }, { "keep", c.keep } }).error,
            c.message);
    // The refused cases leave the stored config unchanged and send no state event.
    EXPECT_EQ(stored(), config);
    EXPECT_EQ(states(), 0u);

    // 24 and 50 are the upper limits, and both are accepted.
    ASSERT_TRUE(app->invoke("set_auto_backup", { { "onStop", true }, { "hours", 24 }, { "keep", 50 } }).ok);
    auto expected = config;
    expected.auto_backup_on_stop = true;
    expected.auto_backup_hours = 24;
    expected.auto_backup_keep = 50;
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(in_core(), expected);
    EXPECT_EQ(states(), 1u);
    // The snapshot shows the new backup fields right away, without a restart.
    auto snapshot = app->invoke("get_snapshot").value["servers"][0];
    EXPECT_EQ(snapshot["autoBackupOnStop"], true);
    EXPECT_EQ(snapshot["autoBackupHours"], 24);

    // hours is decoded as u32, so -1 is refused during decoding, before the range checks.
    EXPECT_EQ(app->invoke("set_auto_backup", { { "onStop", true }, { "hours", -1 }, { "keep", 5 } }).ok, false);
    with_state([](CoreState& s) {
        // With no installed server, the selected id 7 matches nothing, so the command is refused.
        s.servers.clear();
        return 0;
    });
    EXPECT_EQ(app->invoke("set_auto_backup", { { "onStop", false }, { "hours", 0 }, { "keep", 1 } }).error,
        "이 PC에 설치되지 않은 서버예요");
}

// A backup setting stored while a rename waits for the relay must survive the rename's own store.
TEST_F(Settings, OverlappingCommandsKeepEachOthersFields)
{
    // The PATCH handler blocks on this future until the test releases it, which keeps the rename
    // in flight.
    std::promise<void> release;
    auto released = release.get_future().share();
    relay.on("PATCH", "/api/servers/7", [released](HttpFake::Request const&) {
        released.wait();
        return HttpFake::Response::json(
            { { "id", 7 }, { "slug", "alpha" }, { "name", "Beta" }, { "icon", "" }, { "address", "a.relay.test" } });
    });

    std::promise<CommandReply> saved;
    // Dispatched without waiting, so the test can run another command while this one waits for the
    // relay.
    dispatch_command(app->app(), "save_settings", { { "settings", valid("Beta") } },
        [&saved](CommandReply r) { saved.set_value(std::move(r)); });
    // Waiting for the request makes sure the rename has started before the backup setting is
    // stored.
    ASSERT_TRUE(wait_for([&] { return relay.requests_to("/api/servers/7").size() == 1; }));
    // The backup command must finish even though the rename is still waiting.
    auto backup = app->invoke("set_auto_backup", { { "onStop", true }, { "hours", 6 }, { "keep", 9 } });
    ASSERT_TRUE(backup.ok) << backup.error;
    release.set_value();
    // Blocks until the rename has stored its result after the release.
    auto rename = saved.get_future().get();
    ASSERT_TRUE(rename.ok) << rename.error;

    auto expected = config;
    expected.name = "Beta";
    // memoryMb 3072 comes from valid() in the rename; the backup fields come from the command that
    // ran in between.
    expected.memory_mb = 3072;
    expected.auto_backup_on_stop = true;
    expected.auto_backup_hours = 6;
    expected.auto_backup_keep = 9;
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(in_core(), expected);
}

TEST_F(Settings, PropertiesEditorListsAllButProtectedKeys)
{
    // A missing file lists as an empty array, not as an error.
    EXPECT_EQ(app->invoke("get_properties").value, json::array());
    // Covers comment lines starting with # or with ! after spaces, a blank line, an escaped value,
    // hidden keys, a key with no "=", an upper-case duplicate of a hidden key, and a repeated key.
    box.write("servers/alpha/server.properties",
        "#comment\n\n  ! other comment\nmotd=\\uC548\\uB155 \nserver-port=25565\nlevel-name=world\nrcon.password=x\n"
        "management-server-secret=s\nserver-ip=\npvp=true\nonly words\nSERVER-PORT=1\npvp=false\n");
    auto r = app->invoke("get_properties");
    ASSERT_TRUE(r.ok) << r.error;
    // Hidden keys are matched in their exact case, so SERVER-PORT is listed. "only words" splits
    // at its first space. Both pvp lines stay, in file order. The motd value keeps its trailing
    // space.
    EXPECT_EQ(r.value,
        json::parse(R"([["motd","안녕 "],["pvp","true"],["only","words"],["SERVER-PORT","1"],["pvp","false"]])"));

    // Not UTF-8: the game reads it as ISO 8859-1.
    box.write("servers/alpha/server.properties", "motd=\xFF\n");
    // The byte 0xFF is read as one Latin-1 character, ÿ.
    EXPECT_EQ(app->invoke("get_properties").value, json::parse(R"([["motd","ÿ"]])"));

    with_state([](CoreState& s) {
        s.selected_id.reset();
        return 0;
    });
    // Reading and writing the properties both need a selected server.
    EXPECT_EQ(app->invoke("get_properties").error, "서버를 먼저 골라 주세요");
    EXPECT_EQ(app->invoke("set_properties", { { "changes", json::array() } }).error, "서버를 먼저 골라 주세요");
}

// Each case puts one bad change after two good ones, and the whole batch must be refused with the
// file's bytes untouched.
TEST_F(Settings, PropertiesEditorRefusesBeforeWriting)
{
    std::string const original = "# keep\r\npvp=true\n";
    box.write("servers/alpha/server.properties", original);
    std::string hangul500;
    // 500 Hangul characters are accepted (see the round trip) and 501 are refused, so the limit
    // counts characters, not UTF-8 bytes.
    for (int i = 0; i < 500; ++i)
        hangul500 += "한";
    struct Case {
        std::string key, value, message;
    };
    Case const cases[] = {
        { "", "1", "설정 이름이 올바르지 않아요" },
        { std::string(65, 'k'), "1", "설정 이름이 올바르지 않아요" },
        { "a b", "1", "설정 이름이 올바르지 않아요" },
        { "a=b", "1", "설정 이름이 올바르지 않아요" },
        { "이름", "1", "설정 이름이 올바르지 않아요" },
        { "server-port", "1", "server-port 항목은 여기서 바꿀 수 없어요" },
        { "rcon.password", "1", "rcon.password 항목은 여기서 바꿀 수 없어요" },
        { "motd", hangul500 + "한", "motd 값이 너무 길거나 줄바꿈이 들어 있어요" },
        { "motd", "a\nb", "motd 값이 너무 길거나 줄바꿈이 들어 있어요" },
        { "motd", "a\rb", "motd 값이 너무 길거나 줄바꿈이 들어 있어요" },
        { "motd", std::string("a\0b", 3), "motd 값이 너무 길거나 줄바꿈이 들어 있어요" },
    };
    for (auto const& c : cases) {
        // Two good changes first: a refused batch writes none of them.
        json changes = json::array(
            { json::array({ "pvp", "false" }), json::array({ "motd", "hi" }), json::array({ c.key, c.value }) });
        EXPECT_EQ(app->invoke("set_properties", { { "changes", changes } }).error, c.message) << c.key;
    }
    EXPECT_EQ(read_text(props()), original);
    // A change needs two members, so a one-member change is refused during decoding.
    EXPECT_EQ(app->invoke("set_properties", { { "changes", json::array({ json::array({ "a" }) }) } }).ok, false);
}

TEST_F(Settings, PropertiesEditorRoundTrip)
{
    // "motd = old" has spaces around "=", and pvp appears twice, to show how an existing line is
    // rewritten.
    box.write("servers/alpha/server.properties", "#Minecraft server properties\r\nmotd = old\npvp=true\npvp=true\n");
    std::string hangul500;
    for (int i = 0; i < 500; ++i)
        hangul500 += "한";
    std::string key64(64, 'k');
    // Covers a value with spaces at both ends, a backslash and an emoji; a repeated key; the
    // longest allowed key with the longest allowed value; and a hidden key in a different case.
    json changes = json::array({ json::array({ "motd", "  환영해요 😀 a\\b  " }), json::array({ "pvp", "false" }),
        json::array({ key64, hangul500 }), json::array({ "Server-Port", "1" }) });
    auto r = app->invoke("set_properties", { { "changes", changes } });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    // Editor writes send no state event.
    EXPECT_EQ(states(), 0u);
    auto text = read_text(props());
    EXPECT_TRUE(text.starts_with("#Minecraft server properties\r\nmotd=\\  \\uD658\\uC601\\uD574\\uC694 "
                                 "\\uD83D\\uDE00 a\\\\b  \npvp=false\npvp=false\n"))
        << text;
    // Spaces at both ends read back: the leading one is escaped so that it is not skipped.
    auto listed = app->invoke("get_properties").value;
    EXPECT_EQ(listed[0], json::array({ "motd", "  환영해요 😀 a\\b  " }));
    EXPECT_EQ(listed[1], json::array({ "pvp", "false" }));
    // Index 2 is the second pvp line; the new key and the different-case port come after it.
    EXPECT_EQ(listed[3], json::array({ key64, hangul500 }));
    EXPECT_EQ(listed[4], json::array({ "Server-Port", "1" }));

    // An empty batch still writes: a missing file is created holding one LF.
    fs::remove(props());
    ASSERT_TRUE(app->invoke("set_properties", { { "changes", json::array() } }).ok);
    EXPECT_EQ(read_text(props()), "\n");
}

// Files as users edit them by hand, through the commands: the settings show what the game reads, the editor
// lists what the game reads, and a settings save or an editor change writes the bytes whose reading the game's
// own reader was asked for (the corpus's readings say that the game read the change and every other line as
// before). A file the game refuses is refused and left as it was.
TEST_F(Settings, HandEditedFilesThroughTheCommands)
{
    // Keys that the editor never lists.
    std::set<std::string> const hidden
        = { "server-ip", "level-name", "server-port", "rcon.password", "management-server-secret" };
    // The same record and the same editor batch are applied to every corpus file.
    json const record = server::settings_json(corpus_settings_edit());
    json changes = json::array();
    for (auto const& [key, value] : corpus_editor_edit())
        changes.push_back(json::array({ key, value }));

    for (auto const& file : properties_corpus()) {
        SCOPED_TRACE(file.name);
        // The settings of a clean file holding only the game's values of the four keys.
        std::string clean;
        // The four settings keys in a fixed order, written as plain LF lines.
        for (std::string key : { "difficulty", "gamemode", "max-players", "white-list" }) {
            if (auto value = game_value(file.read, key))
                clean += key + "=" + server::escape_property_value(*value) + "\n";
        }
        box.write("servers/alpha/server.properties", clean);
        // The settings of the clean file are the reference; the hand-edited file must show the
        // same settings.
        auto meant = app->invoke("get_settings");
        box.write("servers/alpha/server.properties", file.bytes);
        auto shown = app->invoke("get_settings");
        ASSERT_TRUE(shown.ok) << shown.error;
        EXPECT_EQ(shown.value, meant.value);

        json listed = json::array();
        // The listing must be the game's reading of the file without the hidden keys, with
        // duplicates and order kept.
        for (auto const& [key, value] : file.read.pairs) {
            if (!hidden.contains(key))
                listed.push_back(json::array({ key, value }));
        }
        EXPECT_EQ(app->invoke("get_properties").value, listed);

        auto saved_reply = app->invoke("save_settings", { { "settings", record } });
        // The corpus says whether each file can be saved; a file without after_settings must be
        // refused and left byte for byte.
        EXPECT_EQ(saved_reply.ok, file.after_settings.has_value()) << saved_reply.error;
        EXPECT_EQ(read_text(props()), file.after_settings ? file.after_settings->bytes : file.bytes);
        if (saved_reply.ok) {
            EXPECT_EQ(app->invoke("get_settings").value, record);
        }

        // Restores the original bytes, so the editor change starts from the hand-edited file and
        // not from the result of the save.
        box.write("servers/alpha/server.properties", file.bytes);
        auto set = app->invoke("set_properties", { { "changes", changes } });
        EXPECT_EQ(set.ok, file.after_editor.has_value()) << set.error;
        EXPECT_EQ(read_text(props()), file.after_editor ? file.after_editor->bytes : file.bytes);
    }
}

// Every writer of the file at once, on the command layer's threads: each change that answered ok is there.
TEST_F(Settings, WritesAtOnceAllLand)
{
    // The resource-pack URL holds an escaped colon and every line ends in CRLF, to check that
    // values and line ends survive the concurrent rewrites.
    std::string const original
        = "#Minecraft server properties\r\nmotd=Alpha\r\nresource-pack=https\\://example.test/p.zip\r\n"
          "resource-pack-sha1=0123\r\nlevel-name=world\r\n";
    // Values differ by round (round * 100 + i), so a value left over from an earlier round would
    // fail the comparison.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        box.write("servers/alpha/server.properties", original);
        std::mutex m;
        std::vector<CommandReply> replies;
        auto collect = [&](CommandReply r) {
            std::lock_guard lk(m);
            replies.push_back(std::move(r));
        };
        std::size_t sent = 0;
        // 16 editor commands that each add their own key, all dispatched before any reply arrives.
        for (int i = 0; i < 16; ++i, ++sent) {
            json changes
                = json::array({ json::array({ "key-" + std::to_string(i), std::to_string(round * 100 + i) }) });
            dispatch_command(app->app(), "set_properties", { { "changes", changes } }, collect);
        }
        dispatch_command(app->app(), "set_properties",
            { { "changes", json::array({ json::array({ "require-resource-pack", "true" }) }) } }, collect);
        // clear_resource_pack empties resource-pack and resource-pack-sha1 but keeps their lines.
        dispatch_command(app->app(), "clear_resource_pack", json::object(), collect);
        auto settings = valid();
        settings["whitelist"] = true;
        // The name stays Alpha, so motd is not rewritten; only the four settings keys change.
        dispatch_command(app->app(), "save_settings", { { "settings", settings } }, collect);
        sent += 3;
        // 16 + 3 = 19 replies are expected in each round.
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard lk(m);
            return replies.size() == sent;
        }));
        for (auto const& r : replies)
            EXPECT_TRUE(r.ok) << r.error;

        // The map checks that every change landed; the starts_with check below checks that the
        // header and the first line are still in place.
        auto read = program_reads(props());
        std::map<std::string, std::string> expected { { "motd", "Alpha" }, { "resource-pack", "" },
            { "resource-pack-sha1", "" }, { "require-resource-pack", "true" }, { "level-name", "world" },
            { "difficulty", "normal" }, { "gamemode", "creative" }, { "max-players", "10" }, { "white-list", "true" } };
        for (int i = 0; i < 16; ++i)
            expected["key-" + std::to_string(i)] = std::to_string(round * 100 + i);
        EXPECT_EQ(read, expected);
        EXPECT_TRUE(read_text(props()).starts_with("#Minecraft server properties\r\nmotd=Alpha\r\n"));
    }
}
