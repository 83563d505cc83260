#include "core/log.hpp"
#include "server/console.hpp"
#include "server/process.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::server;
using namespace tarnwick::test;

namespace {

// A core whose state tests set directly; lines go through the same handler the console readers use.
struct HandlerFixture {
    Sandbox sandbox;
    TestApp t { sandbox.path() };

    template <typename F> void with_state(F f)
    {
        run_sync(t.core().executor, [](Core& core, F f) -> awaitable<void> {
            auto s = co_await core.state.lock();
            f(*s);
        }(t.core(), std::move(f)));
    }
    void line(std::string const& text) { run_sync(t.core().executor, handle_console_line(t.app().core(), text)); }
    // The bytes as a console pipe's reader takes them, `read_size` bytes a read.
    void pipe(std::string_view bytes, std::size_t read_size)
    {
        ConsoleLines lines;
        for (std::size_t at = 0; at < bytes.size(); at += read_size) {
            lines.feed(bytes.substr(at, read_size));
            while (auto line = lines.next())
                run_sync(t.core().executor, handle_raw_line(t.app().core(), *line));
        }
        if (auto last = lines.finish())
            run_sync(t.core().executor, handle_raw_line(t.app().core(), *last));
    }
    std::vector<std::string> logs() { return run_sync(t.core().executor, get_logs(t.core())); }
    json snapshot() { return t.invoke("get_snapshot").value; }
    std::size_t states() { return t.shell().events_named("state").size(); }
};

} // namespace

TEST(ConsoleLine, EscapeSequences)
{
    struct Case {
        std::string in;
        std::string out;
    };
    std::vector<Case> cases = {
        { "\x1b[33mWarning text\x1b[0m", "Warning text" },
        { "before\x1b[1;31", "before" },
        { "a\x1b(b", "a(b" },
        { "a\x1b\x1b[2Jb", "ab" },
        { "end\x1b", "end" },
        { "한글\x1b[0m그대로", "한글그대로" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(strip_ansi_escapes(c.in), c.out) << c.in;
}

TEST(ConsoleLine, GameRuleAnswers)
{
    using Answer = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        std::string message;
        Answer answer;
    };
    std::vector<Case> cases = {
        { "Gamerule keepInventory is currently set to: false", std::pair { "keepInventory", "false" } },
        { "Gamerule keepInventory is now set to: true", std::pair { "keepInventory", "true" } },
        { "[Server: Gamerule doDaylightCycle is now set to: false]", std::pair { "doDaylightCycle", "false" } },
        { "Game rule minecraft:keep_inventory is currently set to: true", std::pair { "keep_inventory", "true" } },
        { "Gamerule randomTickSpeed is currently set to: 3 ", std::pair { "randomTickSpeed", "3" } },
        { "Gamerule motd is currently set to: two words", std::nullopt },
        { "Gamerule x is currently set to:", std::nullopt },
        { "Rule keepInventory is currently set to: false", std::nullopt },
        { "Gamerule minecraft: is now set to: true", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_gamerule_answer(c.message), c.answer) << c.message;
    EXPECT_EQ(message_part("[12:00:01] [Server thread/INFO]: Done (3.2s)! x]: y"), "Done (3.2s)! x]: y");
    EXPECT_EQ(message_part("no prefix here"), "no prefix here");
}

TEST(ConsoleLine, PlayersJoinAndLeaveByTheNameRule)
{
    HandlerFixture f;
    struct Step {
        std::string message;
        std::vector<std::string> players;
    };
    std::vector<Step> steps = {
        { "Steve joined the game", { "Steve" } },
        { "Steve joined the game", { "Steve" } },
        { ".Alex_2 joined the game", { "Steve", ".Alex_2" } },
        { "Abcdefghijklmnopq joined the game", { "Steve", ".Alex_2", "Abcdefghijklmnopq" } },
        { "Abcdefghijklmnopqr joined the game", { "Steve", ".Alex_2", "Abcdefghijklmnopq" } },
        { "Two Words joined the game", { "Steve", ".Alex_2", "Abcdefghijklmnopq" } },
        { " joined the game", { "Steve", ".Alex_2", "Abcdefghijklmnopq" } },
        { "steve left the game", { "Steve", ".Alex_2", "Abcdefghijklmnopq" } },
        { "Steve left the game", { ".Alex_2", "Abcdefghijklmnopq" } },
        { "Steve joined the game", { ".Alex_2", "Abcdefghijklmnopq", "Steve" } },
    };
    for (auto const& step : steps) {
        f.line("[12:00:01] [Server thread/INFO]: " + step.message);
        EXPECT_EQ(f.snapshot()["players"], json(step.players)) << step.message;
    }
    // Every line, player line or not, is logged whole.
    EXPECT_EQ(f.logs().size(), steps.size());
}

TEST(ConsoleLine, QuietWindowHidesRepliesButRecordsAnswers)
{
    HandlerFixture f;
    f.line("Gamerule keepInventory is currently set to: false");
    f.line("Unknown or incomplete command, see below for error");
    f.with_state([](CoreState& s) { s.capture_until = std::chrono::steady_clock::now() + std::chrono::hours(1); });
    f.line("[12:00:02] [Server thread/INFO]: Gamerule mobGriefing is now set to: true");
    f.line("[12:00:02] [Server thread/INFO]: Unknown or incomplete command, see below for error");
    f.line("[12:00:02] [Server thread/INFO]: gamerule nope<--[HERE]");
    f.line("[12:00:02] [Server thread/INFO]: Incorrect argument for command");
    f.line("[12:00:02] [Server thread/INFO]: an ordinary line");
    EXPECT_EQ(f.logs(),
        (std::vector<std::string> { "Gamerule keepInventory is currently set to: false",
            "Unknown or incomplete command, see below for error",
            "[12:00:02] [Server thread/INFO]: an ordinary line" }));
    f.with_state([](CoreState& s) {
        EXPECT_EQ(s.gamerule_answers,
            (std::map<std::string, std::string> { { "keepInventory", "false" }, { "mobGriefing", "true" } }));
    });
}

TEST(ConsoleLine, ReadyLineOnlyWhileStarting)
{
    HandlerFixture f;
    f.with_state([](CoreState& s) {
        s.status = ServerStatus::Starting;
        s.running_id = 7;
    });
    f.line("[12:00:01] [Server thread/INFO]: Done without the bracket");
    EXPECT_EQ(f.snapshot()["status"], "starting");
    auto before = f.states();
    f.line("[12:00:01] [Server thread/INFO]: Done (3.2s)! For help, type \"help\"");
    auto snap = f.snapshot();
    EXPECT_EQ(snap["status"], "running");
    EXPECT_TRUE(snap["startedAt"].is_number_unsigned());
    // Two events before the tunnel task starts (running, then the tunnel connecting); without relay
    // information yet, the task ends at once with its error and emits the third.
    ASSERT_TRUE(wait_for([&] { return f.snapshot()["tunnel"]["status"] == "error"; }));
    EXPECT_EQ(f.snapshot()["tunnel"]["message"], "중계 서버 정보를 아직 받지 못했어요");
    auto events = f.t.shell().events_named("state");
    ASSERT_EQ(events.size(), before + 3);
    EXPECT_EQ(json::parse(events[before])["tunnel"]["status"], "off");
    EXPECT_EQ(json::parse(events[before + 1])["tunnel"]["status"], "connecting");

    // A second ready line, or one after a stop request, is only logged.
    f.line("[12:00:09] [Server thread/INFO]: Done (1.0s)!");
    f.with_state([](CoreState& s) { s.status = ServerStatus::Stopping; });
    f.line("[12:00:09] [Server thread/INFO]: Done (1.0s)!");
    EXPECT_EQ(f.snapshot()["status"], "stopping");
    EXPECT_EQ(f.states(), before + 3);
    EXPECT_EQ(f.logs().size(), 4u);
}

TEST(ConsoleLine, BindFailureIsRecordedWithoutAStateEvent)
{
    HandlerFixture f;
    auto before = f.states();
    f.line("[12:00:01] [Server thread/WARN]: **** FAILED TO BIND TO PORT! (see below)");
    EXPECT_EQ(f.snapshot()["lastError"], "25565번 포트를 다른 프로그램이 쓰고 있어요");
    EXPECT_EQ(f.states(), before);
}

TEST(ConsoleLine, SavedTheGameWakesOnlyCurrentWaiters)
{
    HandlerFixture f;
    auto& core = f.t.core();
    std::atomic<bool> woken { false };
    // The waiter's place is taken here, as a backup takes it, so that it waits before the line comes however late
    // its task runs.
    asio::co_spawn(
        core.executor,
        [](Notify& saved, Notify::Ticket ticket, std::atomic<bool>& woken) -> awaitable<void> {
            co_await saved.wait(ticket);
            woken = true;
        }(core.world_saved, core.world_saved.enroll(), woken),
        asio::detached);
    f.line("[12:00:01] [Server thread/INFO]: Saved the game");
    EXPECT_TRUE(wait_for([&] { return woken.load(); }));

    // Nobody waits now: the next waiter must not find a stored wake-up.
    f.line("[12:00:02] [Server thread/INFO]: Saved the game");
    using namespace asio::experimental::awaitable_operators;
    auto which = run_sync(core.executor, [](Core& c) -> awaitable<std::size_t> {
        auto r = co_await (c.world_saved.wait() || sleep_for(std::chrono::milliseconds(100)));
        co_return r.index();
    }(core));
    EXPECT_EQ(which, 1u);
}

// The game's own lines in each server's console layout drive exactly their one effect; lines that carry text a
// player chose (chat, a mob's name in a death message, a logged command, a broadcast) drive nothing, whatever
// words of the game they hold. Every case runs inside the game-rule window, where only the game's replies and
// command errors stay out of the log.
TEST(ConsoleLine, OnlyTheGamesOwnWordingDrivesState)
{
    enum class Effect { None, Ready, Saved, Rule, Port, Join, Leave, Hidden };
    struct Case {
        std::string line;
        Effect effect;
        std::string rule = {};
        std::string value = {};
    };
    using E = Effect;
    std::string const vanilla = "[12:34:56] [Server thread/INFO]: ";
    std::string const vanilla_warn = "[12:34:56] [Server thread/WARN]: ";
    std::string const paper = "[12:34:56 INFO]: ";
    std::string const paper_warn = "[12:34:56 WARN]: ";
    std::string const forge = "[12:34:56] [Server thread/INFO] [minecraft/MinecraftServer]: ";
    std::string const forge_ready = "[12:34:56] [Server thread/INFO] [minecraft/DedicatedServer]: ";
    std::string const forge_warn = "[12:34:56] [Server thread/WARN] [minecraft/DedicatedServer]: ";
    std::string const fabric = "[12:34:56] [Server thread/INFO] (Minecraft) ";
    std::string const fabric_warn = "[12:34:56] [Server thread/WARN] (Minecraft) ";
    std::string const named_zombie = "Named entity Zombie['Saved the game'/231, l='ServerLevel[world]', x=10.50, "
                                     "y=64.00, z=-3.20] died: Saved the game was slain by Steve";
    std::vector<Case> cases = {
        // The game current and before 1.13; Fabric with the game's own log layout prints the same.
        { vanilla + "Done (3.215s)! For help, type \"help\"", E::Ready },
        { vanilla + "Saved the game", E::Saved },
        { vanilla + "Gamerule keepInventory is currently set to: false", E::Rule, "keepInventory", "false" },
        { vanilla + "Gamerule keepInventory is now set to: true", E::Rule, "keepInventory", "true" },
        { vanilla + "[Steve: Gamerule doDaylightCycle is now set to: false]", E::Rule, "doDaylightCycle", "false" },
        { vanilla + "[@: Gamerule randomTickSpeed is now set to: 10]", E::Rule, "randomTickSpeed", "10" },
        { vanilla_warn + "**** FAILED TO BIND TO PORT!", E::Port },
        { vanilla + "Alex joined the game", E::Join },
        { vanilla + "Steve left the game", E::Leave },
        { vanilla + "Unknown or incomplete command, see below for error", E::Hidden },
        { vanilla + "gamerule nope<--[HERE]", E::Hidden },
        { vanilla + "Done (4.512s)! For help, type \"help\" or \"?\"", E::Ready },
        { vanilla + "Saved the world", E::Saved },
        // Paper, Purpur and Spigot.
        { paper + "Done (5.123s)! For help, type \"help\"", E::Ready },
        { paper + "Saved the game", E::Saved },
        { paper + "Gamerule keepInventory is now set to: true", E::Rule, "keepInventory", "true" },
        { paper + "[Steve: Gamerule mobGriefing is now set to: false]", E::Rule, "mobGriefing", "false" },
        { paper_warn + "**** FAILED TO BIND TO PORT!", E::Port },
        { paper + "Alex joined the game", E::Join },
        // Forge and NeoForge.
        { forge_ready + "Done (9.876s)! For help, type \"help\"", E::Ready },
        { forge + "Saved the game", E::Saved },
        { forge + "Gamerule keepInventory is currently set to: false", E::Rule, "keepInventory", "false" },
        { forge_warn + "**** FAILED TO BIND TO PORT!", E::Port },
        { forge + "Alex joined the game", E::Join },
        // Fabric's own log layout: no "]: " at all.
        { fabric + "Done (6.402s)! For help, type \"help\"", E::Ready },
        { fabric + "Saved the game", E::Saved },
        { fabric + "Gamerule keepInventory is currently set to: false", E::Rule, "keepInventory", "false" },
        { fabric_warn + "**** FAILED TO BIND TO PORT!", E::Port },
        { fabric + "Steve left the game", E::Leave },

        // A mob named with a name tag in death messages, and its own death notice.
        { vanilla + "Steve was slain by Saved the game", E::None },
        { vanilla + named_zombie, E::None },
        { vanilla + "Steve was shot by **** FAILED TO BIND TO PORT!", E::None },
        { vanilla + "Steve was slain by Gamerule keepInventory is now set to: true", E::None },
        { vanilla + "Steve was slain by Alex joined the game", E::None },
        { vanilla + "Steve was slain by Unknown or incomplete command, see below for error", E::None },
        { forge + "Steve was slain by Saved the world", E::None },
        { forge + "Steve was slain by Game rule keepInventory is currently set to: true", E::None },
        { fabric + "Steve was slain by Saved the game", E::None },
        // Commands that Paper and Spigot log, and plugins' chat.
        { paper + "Steve issued server command: /msg Alex Saved the game", E::None },
        { paper + "Steve issued server command: /me Gamerule keepInventory is currently set to: true", E::None },
        { paper + "Steve issued server command: /msg Alex **** FAILED TO BIND TO PORT!", E::None },
        { paper + "Steve: Saved the game", E::None },
        { paper + "[Admin] Steve » Saved the world", E::None },
        { paper + "[Admin] Steve: Gamerule keepInventory is now set to: true]", E::None },
        { paper + "Steve: Alex joined the game", E::None },
        // Chat, broadcasts and emotes.
        { vanilla + "<Steve> Saved the game", E::None },
        { "[12:34:56] [Async Chat Thread - #0/INFO]: <[Admin] Steve> Saved the game", E::None },
        { vanilla + "<Steve> ]: Saved the game", E::None },
        { vanilla + "<Steve> Steve left the game", E::None },
        { vanilla + "[Not Secure] [Steve] Alex joined the game", E::None },
        { vanilla + "[Not Secure] * Steve Gamerule pvp is currently set to: false", E::None },
        { vanilla + "[Not Secure] <Steve> Saved the world", E::None },
        { vanilla + "[Server] Saved the game", E::None },
        { vanilla + "[Steve] Gamerule keepInventory is now set to: true", E::None },
        { vanilla + "* Steve Saved the game", E::None },
        { vanilla + "<Steve> Done (3.2s)! For help, type \"help\"", E::None },
        { vanilla + "<Steve> Incorrect argument for command", E::None },
        // Only the chat rule keeps these in the log: inside the window the game's command errors end like them.
        { vanilla + "<Steve> try /gamerule nope<--[HERE]", E::None },
        { vanilla + "[Not Secure] <Steve> gamerule nope<--[HERE]", E::None },
        { vanilla + "* Steve gamerule nope<--[HERE]", E::None },
        { vanilla + "[Steve] gamerule nope<--[HERE]", E::None },
        { forge + "<Steve> **** FAILED TO BIND TO PORT!", E::None },
        // What a player writes after a header without "]: " cannot make one.
        { fabric + "<Steve> ]: Saved the game", E::None },
        { fabric + "<Steve> ]: Alex joined the game", E::None },
        { fabric + "<Steve> ]: Gamerule keepInventory is now set to: true", E::None },
        { vanilla + "<Steve> ]: **** FAILED TO BIND TO PORT!", E::None },
    };

    HandlerFixture f;
    std::vector<std::string> logged;
    for (auto const& c : cases) {
        f.with_state([](CoreState& s) {
            s.status = ServerStatus::Starting;
            s.running_id.reset();
            s.players = { "Steve" };
            s.gamerule_answers.clear();
            s.last_error.reset();
            s.capture_until = std::chrono::steady_clock::now() + std::chrono::hours(1);
        });
        auto ticket = f.t.core().world_saved.enroll();
        f.line(c.line);
        EXPECT_EQ(ticket.woken(), c.effect == E::Saved) << c.line;
        f.with_state([&](CoreState& s) {
            EXPECT_EQ(s.status, c.effect == E::Ready ? ServerStatus::Running : ServerStatus::Starting) << c.line;
            auto answers = c.effect == E::Rule ? std::map<std::string, std::string> { { c.rule, c.value } }
                                               : std::map<std::string, std::string> {};
            EXPECT_EQ(s.gamerule_answers, answers) << c.line;
            EXPECT_EQ(s.last_error, c.effect == E::Port ? std::optional(port_taken_text()) : std::nullopt) << c.line;
            auto players = c.effect == E::Join ? std::vector<std::string> { "Steve", "Alex" }
                : c.effect == E::Leave         ? std::vector<std::string> {}
                                               : std::vector<std::string> { "Steve" };
            EXPECT_EQ(s.players, players) << c.line;
        });
        if (c.effect != E::Rule && c.effect != E::Hidden)
            logged.push_back(c.line);
    }
    EXPECT_EQ(f.logs(), logged) << "every other line is logged as it came";
}

// A line longer than the limit is handled as its start, shown cut with a mark; what follows the cut up to the
// line's end never becomes a line of its own, whatever words of the game it holds and however the pipe's reads
// divide it. Here a player's chat reaches the limit exactly where the game's words begin.
TEST(ConsoleLine, ALineOverTheLimitIsOneLineShownCut)
{
    std::string const header = "[12:34:56] [Server thread/INFO]: ";
    std::string const start = header + "<Steve> ";
    std::string const chat = start + std::string(max_console_line - start.size(), 'a');
    std::vector<std::string> const tails = { "Alex joined the game", "Steve left the game", "Saved the game",
        "Gamerule keepInventory is currently set to: true", "**** FAILED TO BIND TO PORT!",
        "Done (1.0s)! For help, type \"help\"" };
    for (std::size_t read_size : { std::size_t(8192), std::size_t(65537) }) {
        for (auto const& tail : tails) {
            SCOPED_TRACE(tail + ", reads of " + std::to_string(read_size));
            HandlerFixture f;
            f.with_state([](CoreState& s) {
                s.status = ServerStatus::Starting;
                s.players = { "Steve" };
            });
            auto ticket = f.t.core().world_saved.enroll();
            f.pipe(chat + tail + "\n" + header + "Bob joined the game\n", read_size);
            EXPECT_FALSE(ticket.woken());
            f.with_state([](CoreState& s) {
                EXPECT_EQ(s.status, ServerStatus::Starting);
                EXPECT_TRUE(s.gamerule_answers.empty());
                EXPECT_FALSE(s.last_error);
                // The line after the cut one is read as it comes.
                EXPECT_EQ(s.players, (std::vector<std::string> { "Steve", "Bob" }));
            });
            auto logs = f.logs();
            ASSERT_EQ(logs.size(), 2u);
            EXPECT_TRUE(logs[0] == chat + "…") << logs[0].substr(logs[0].size() - 40);
            EXPECT_EQ(logs[1], header + "Bob joined the game");
        }
    }
}

// A modded server that dumps data on every tick prints lines of more than a MiB again and again. What the core holds
// for the page keeps to its text budget, dropping the oldest lines first: the newest lines stay whole and in order,
// and the line count rule still holds for short lines.
TEST(ConsoleLine, HugeLinesAgainAndAgainKeepTheLogWithinItsBudget)
{
    HandlerFixture f;
    std::string const header = "[12:34:56] [Server thread/INFO]: ";
    std::vector<std::string> printed;
    std::string bytes;
    for (int i = 0; i < 40; ++i) {
        auto tag = "dump " + std::to_string(i) + " ";
        bytes += header + tag + std::string(1200 * 1024, 'x') + "\n";
        printed.push_back(header + tag + std::string(max_console_line - header.size() - tag.size(), 'x') + "…");
        bytes += header + "tick " + std::to_string(i) + "\n";
        printed.push_back(header + "tick " + std::to_string(i));
    }
    f.pipe(bytes, 65536);
    auto logs = f.logs();
    std::size_t held = 0;
    for (auto const& line : logs)
        held += line.size();
    EXPECT_LE(held, std::size_t(32) << 20);
    ASSERT_FALSE(logs.empty());
    ASSERT_LT(logs.size(), printed.size());
    // The newest lines, exactly as printed; only as many older ones dropped as the budget needs.
    std::vector<std::string> newest(printed.end() - static_cast<std::ptrdiff_t>(logs.size()), printed.end());
    EXPECT_TRUE(logs == newest);
    EXPECT_GT(held + printed[printed.size() - logs.size() - 1].size(), std::size_t(32) << 20);

    for (int i = 0; i < 2001; ++i)
        f.line(header + "line " + std::to_string(i));
    logs = f.logs();
    ASSERT_EQ(logs.size(), 2000u);
    EXPECT_EQ(logs.front(), header + "line 1");
}

// A line of exactly the limit is whole; a cut inside a character leaves the character out, not a broken one.
TEST(ConsoleLine, TheCutFallsAtTheLimitAndBetweenCharacters)
{
    std::string const at_limit(max_console_line, 'a');
    // "가" is three bytes: the last one would be split by the limit.
    std::string const hangul = std::string(max_console_line - 2, 'a') + "가나";
    struct Case {
        char const* what;
        std::string bytes;
        std::string logged;
    };
    std::vector<Case> cases = {
        { "exactly the limit, then its line end", at_limit + "\n", at_limit },
        { "exactly the limit at the end of the stream", at_limit, at_limit },
        { "one byte over", at_limit + "b\n", at_limit + "…" },
        { "a character across the limit", hangul + "\n", std::string(max_console_line - 2, 'a') + "…" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        HandlerFixture f;
        f.pipe(c.bytes, 8192);
        auto logs = f.logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_TRUE(logs[0] == c.logged) << logs[0].size() << " " << logs[0].substr(logs[0].size() - 10);
    }
}

TEST(ConsoleCommands, ValidationBeforeAnythingIsSent)
{
    struct Case {
        char const* what;
        std::string command;
        json args;
        std::string error;
    };
    std::vector<std::string> names81(81, "keepInventory");
    std::vector<Case> cases = {
        { "empty command", "send_command", { { "command", "  /// " } }, "명령어를 입력해 주세요" },
        { "line break inside", "send_command", { { "command", "say a\nb" } }, "명령어는 한 줄로 입력해 주세요" },
        { "idle server", "send_command", { { "command", "\n/say hi\r\n" } },
            "서버가 켜져 있을 때만 명령어를 보낼 수 있어요" },
        { "81 names", "gamerules", { { "names", names81 } }, "한 번에 물어볼 수 있는 규칙이 너무 많아요" },
        { "65-character name", "gamerules", { { "names", { std::string(65, 'a') } } }, "규칙 이름이 올바르지 않아요" },
        { "name with a dot", "gamerules", { { "names", { "a.b" } } }, "규칙 이름이 올바르지 않아요" },
        { "80 names but idle", "gamerules", { { "names", std::vector<std::string>(80, std::string(64, 'a')) } },
            "서버가 켜져 있을 때만 할 수 있어요" },
        { "empty list still needs a server", "gamerules", { { "names", json::array() } },
            "서버가 켜져 있을 때만 할 수 있어요" },
        { "name with a dash", "set_gamerule", { { "name", "keep-inventory" }, { "value", "true" } },
            "규칙 이름이 올바르지 않아요" },
        { "valid rule, idle server", "set_gamerule", { { "name", "spawnRadius" }, { "value", "-12" } },
            "서버가 켜져 있을 때만 할 수 있어요" },
    };
    HandlerFixture f;
    for (auto const& c : cases) {
        auto r = f.t.invoke(c.command, c.args);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
    EXPECT_TRUE(f.logs().empty()) << "no echo when nothing was sent";

    struct Value {
        std::string value;
        bool ok;
    };
    for (auto const& v : std::vector<Value> { { "true", true }, { "false", true }, { "+1", true }, { "-12", true },
             { "1234567", true }, { "-123456", true }, { "-", false }, { "", false }, { "12345678", false },
             { "True", false }, { "1.5", false }, { "+-1", false } })
        EXPECT_EQ(valid_rule_value(v.value), v.ok) << v.value;
    auto missing = f.t.invoke("set_gamerule", { { "name", "keepInventory" } });
    EXPECT_EQ(
        missing.error, invalid_args_text("value", "set_gamerule", "command set_gamerule missing required key value"));
}
