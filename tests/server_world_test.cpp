#include "server/console_lines.hpp"
#include "support/backup_owners.hpp"
#include "support/server_fixture.hpp"
#include "world/backups.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

void make_world(fs::path const& server)
{
    // A level file plus a 100000-byte region file gives the archive real content.
    fs::create_directories(server / "world/region");
    std::ofstream(server / "world/level.dat") << "level";
    std::ofstream(server / "world/region/r.0.0.mca") << std::string(100000, 'r');
}

std::vector<world::BackupEntry> backups_with(fs::path const& server, std::optional<std::string> reason)
{
    auto all = world::list_backups(server);
    // Keeps only the backups whose reason equals the one asked for; std::nullopt selects hand
    // backups.
    std::erase_if(all, [&](auto const& b) { return b.reason != reason; });
    return all;
}

std::ptrdiff_t line_index(std::vector<std::string> const& logs, std::string const& text)
{
    // Substring match, for lines that carry a game prefix; returns -1 when no line matches.
    auto it = std::find_if(logs.begin(), logs.end(), [&](auto const& l) { return l.find(text) != std::string::npos; });
    return it == logs.end() ? -1 : it - logs.begin();
}

std::size_t count_lines(std::vector<std::string> const& logs, std::string const& text)
{
    // Whole-line count, for the tool's own lines.
    return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), text));
}

} // namespace

TEST(ServerWorld, OnlineBackupPausesTheGamesSavingAroundTheArchive)
{
    ServerFixture f;
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    // Without a world folder the backup is refused before the game is told anything.
    EXPECT_EQ(f.invoke("world_backup").error, "아직 월드가 없어요") << "the running server's short message";
    EXPECT_TRUE(backups_with(f.folder(), std::nullopt).empty());

    make_world(f.folder());
    auto r = f.invoke("world_backup");
    ASSERT_TRUE(r.ok) << r.error;
    // The slot is freed once the backup returns.
    EXPECT_FALSE(f.busy());
    ASSERT_EQ(backups_with(f.folder(), std::nullopt).size(), 1u) << "a hand backup has no reason";
    // The re-enable line comes after the archive, so waiting for it means the whole sequence is in
    // the log.
    ASSERT_TRUE(f.wait_log("Automatic saving is now enabled"));
    auto logs = f.logs();
    auto off = line_index(logs, "Automatic saving is now disabled");
    auto saved = line_index(logs, "Saved the game");
    auto done = line_index(logs, "[Tarnwick] 월드를 백업했어요");
    EXPECT_TRUE(off >= 0 && saved > off && done > saved) << off << " " << saved << " " << done;

    // When the game's input is gone, nothing is written and the slot is free again.
    std::shared_ptr<ConsoleInput> input;
    // Takes the game's input away, keeping it in `input`, and puts it back below so the stop can
    // still reach the game.
    f.with_state([&](CoreState& s) { input = std::exchange(s.stdin_writer, nullptr); });
    EXPECT_EQ(f.invoke("world_backup").error, "서버 입력이 닫혀 있어요");
    EXPECT_FALSE(f.busy());
    // The earlier hand backup is still the only archive.
    EXPECT_EQ(world::list_backups(f.folder()).size(), 1u);
    f.with_state([&](CoreState& s) { s.stdin_writer = input; });

    ASSERT_TRUE(f.invoke("stop_server").ok);
    ASSERT_TRUE(f.wait_status("idle"));
}

TEST(ServerWorld, AGameThatNeverConfirmsTheSaveGetsNoArchiveButSavingBack)
{
    // Text a player chose that reads like the confirmation, printed while the game saves, is no confirmation:
    // chat, a mob named with a name tag in a death message, a command that Paper and Spigot log, plugins' chat.
    // Chat longer than a console line may be, whose text past the limit is the game's word.
    std::string const header = "[12:34:56] [Server thread/INFO]: <Steve> ";
    // The header is 41 characters, so after the game's 33-character prefix this chat fills exactly
    // max_console_line characters, and "Saved the game" starts just past the limit.
    auto long_chat = "<Steve> " + std::string(server::max_console_line - header.size(), 'a') + "Saved the game";
    auto player_text = json::array({ "[Not Secure] <Steve> Saved the game", "Steve was slain by Saved the game",
        "Steve issued server command: /msg Alex Saved the game", "Steve: Saved the world",
        "[Admin] Steve » Saved the game", long_chat });
    // `silentSave` keeps the game's real confirmation away, and the 0.002 scale makes the save
    // wait short.
    ServerFixture f(json { { "silentSave", true }, { "chatOnSave", player_text } }, Timings { 0.002 });
    make_world(f.folder());
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    auto r = f.invoke("world_backup");
    EXPECT_EQ(r.error, "서버가 월드 저장을 끝내지 않아 백업하지 못했어요");
    EXPECT_FALSE(f.busy());
    EXPECT_TRUE(world::list_backups(f.folder()).empty());
    // Saving is turned back on even though no archive was written.
    EXPECT_TRUE(f.wait_log("Automatic saving is now enabled"));
    EXPECT_EQ(line_index(f.logs(), "[Tarnwick] 월드를 백업했어요"), -1);
    ASSERT_TRUE(f.invoke("stop_server").ok);
    ASSERT_TRUE(f.wait_status("idle"));
}

TEST(ServerWorld, TheOlderGamesSavedTheWorldCompletesAnOnlineBackup)
{
    // `oldGame` makes the fake print the older wording, "Saved the world" and "Turned on world
    // auto-saving".
    ServerFixture f(json { { "oldGame", true } });
    make_world(f.folder());
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    auto r = f.invoke("world_backup");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(backups_with(f.folder(), std::nullopt).size(), 1u);
    ASSERT_TRUE(f.wait_log("Turned on world auto-saving"));
    auto logs = f.logs();
    auto saved = line_index(logs, "Saved the world");
    EXPECT_TRUE(saved >= 0 && line_index(logs, "[Tarnwick] 월드를 백업했어요") > saved);

    ASSERT_TRUE(f.invoke("stop_server").ok);
    ASSERT_TRUE(f.wait_status("idle"));
}

// An hour of 1.8 s, a save limit of 30 ms.
TEST(ServerWorld, AnAutomaticBackupWithoutTheGamesSaveStillPrunes)
{
    ServerFixture f(json { { "silentSave", true } }, Timings { 0.0005 });
    make_world(f.folder());
    auto config = f.config();
    config.auto_backup_hours = 1;
    config.auto_backup_keep = 1;
    f.set_config(config);
    fs::create_directories(f.folder() / "backups");
    // Archives this server wrote under an earlier version, recorded as its own then, so its retention prunes them.
    for (auto name : { "backup-1-auto.zip", "backup-2-auto.zip", "backup-3-auto.zip" }) {
        std::ofstream(f.folder() / "backups" / name) << "old";
        // Records each old file as this server's own archive, so retention may delete it.
        ASSERT_TRUE(record_as_earlier_version(f.folder(), name));
    }

    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    // The timer backup fails because the save is never confirmed, but pruning still runs.
    ASSERT_TRUE(f.wait_log("[Tarnwick] 자동 백업을 만들지 못했어요"));
    auto autos = backups_with(f.folder(), "auto");
    ASSERT_EQ(autos.size(), 1u);
    // With a keep of 1, only the newest old archive is left.
    EXPECT_EQ(autos[0].file_name, "backup-3-auto.zip");

    ASSERT_TRUE(f.invoke("stop_server").ok);
    ASSERT_TRUE(f.wait_status("idle"));
}

// An hour of 1.8 s: ticks of 15 ms.
TEST(ServerWorld, AutomaticBackupsComeEveryIntervalAndArePruned)
{
    ServerFixture f({}, Timings { 0.0005 });
    make_world(f.folder());
    auto config = f.config();
    config.auto_backup_hours = 1;
    config.auto_backup_keep = 1;
    f.set_config(config);
    fs::create_directories(f.folder() / "backups");
    // A hand backup, which retention must leave alone.
    std::ofstream(f.folder() / "backups/backup-5.zip") << "manual";

    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    // No backup is taken at start; the first one waits a full interval.
    EXPECT_EQ(line_index(f.logs(), "[Tarnwick] 월드를 백업했어요"), -1);
    ASSERT_TRUE(wait_for([&] { return count_lines(f.logs(), "[Tarnwick] 월드를 백업했어요") >= 2; }));
    EXPECT_EQ(backups_with(f.folder(), "auto").size(), 1u) << "pruned to the keep count";
    EXPECT_EQ(backups_with(f.folder(), std::nullopt).size(), 1u) << "hand backups are never pruned";

    // A hand backup holding the slot makes a timer backup fail, and the timer goes on.
    f.with_state([](CoreState& s) { s.busy = true; });
    ASSERT_TRUE(f.wait_log("[Tarnwick] 자동 백업을 만들지 못했어요"));
    f.with_state([](CoreState& s) { s.busy = false; });
    auto before = count_lines(f.logs(), "[Tarnwick] 월드를 백업했어요");
    // Once the slot is free, the next tick backs up again.
    ASSERT_TRUE(wait_for([&] { return count_lines(f.logs(), "[Tarnwick] 월드를 백업했어요") > before; }));

    ASSERT_TRUE(f.invoke("stop_server").ok);
    ASSERT_TRUE(f.wait_status("idle"));
}

TEST(ServerWorld, BackupOnStop)
{
    ServerFixture f;
    make_world(f.folder());
    auto config = f.config();
    config.auto_backup_on_stop = true;
    config.auto_backup_keep = 2;
    f.set_config(config);
    fs::create_directories(f.folder() / "backups");
    // Archives this server wrote under an earlier version, recorded as its own then, so its retention prunes them.
    for (auto name : { "backup-1-auto.zip", "backup-2-auto.zip", "backup-3-auto.zip" }) {
        std::ofstream(f.folder() / "backups" / name) << "old";
        ASSERT_TRUE(record_as_earlier_version(f.folder(), name));
    }

    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    ASSERT_TRUE(f.invoke("stop_server").ok);
    ASSERT_TRUE(f.wait_log("[Tarnwick] 끄면서 월드를 백업했어요"));
    auto logs = f.logs();
    // The on-stop backup is logged after the server-off line.
    EXPECT_GT(line_index(logs, "[Tarnwick] 끄면서 월드를 백업했어요"), line_index(logs, "[Tarnwick] 서버가 꺼졌어요"));
    auto autos = backups_with(f.folder(), "auto");
    ASSERT_EQ(autos.size(), 2u);
    // The new archive is listed first, ahead of the newest old one.
    EXPECT_GT(autos[0].created_at, 3000u) << "the new archive is kept with the newest old one";
    EXPECT_EQ(autos[1].file_name, "backup-3-auto.zip");
    // The slot is released after the on-stop backup.
    EXPECT_TRUE(wait_for([&] { return !f.busy(); }));

    // Another job holding the slot at exit: no archive and no line.
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    f.with_state([](CoreState& s) { s.busy = true; });
    ASSERT_TRUE(f.invoke("stop_server").ok);
    ASSERT_TRUE(f.wait_status("idle"));
    // Leaves time for an on-stop backup that must not happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count_lines(f.logs(), "[Tarnwick] 끄면서 월드를 백업했어요"), 0u) << "the log was cleared by the start";
    EXPECT_EQ(backups_with(f.folder(), "auto").size(), 2u);
    // Nothing releases the slot that the test took, so it stays busy.
    EXPECT_TRUE(f.busy());
}
