#include "support/backup_owners.hpp"
#include "support/server_fixture.hpp"
#include "support/support.hpp"
#include "support/zip_builder.hpp"
#include "world/archive.hpp"
#include "world/backups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::world;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

void put_file(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A small world whose every file says which state it is in.
Files write_world_state(fs::path const& server, int state)
{
    auto mark = std::to_string(state);
    Files files = {
        { "world/level.dat", "level " + mark },
        { "world/region/r.0.0.mca", std::string(70000 + static_cast<std::size_t>(state), 'r') + mark },
    };
    for (auto const& [name, bytes] : files)
        put_file(server / name, bytes);
    return files;
}

// The files an archive restores, as an extraction below a fresh folder gives them.
Files restored(fs::path const& archive, fs::path const& scratch, asio::thread_pool& pool)
{
    fs::remove_all(scratch);
    auto extracted = extract_archive(archive, scratch, {}, pool);
    EXPECT_TRUE(extracted.ok()) << archive << ": " << extracted.failure().diagnostic();
    return folder_files(scratch);
}

} // namespace

// Restore A and then B within one second each take a "before-restore" backup; so does any burst of presses.
// Every archive keeps its own name and content, and an archive already holding a name (this second's or the
// next ones') is never replaced: the new one takes the next free second.
TEST(WorldBackupNames, BackupsOfOneSecondAreAllKeptWithTheirOwnContent)
{
    asio::thread_pool pool(2);
    Sandbox box;
    auto server = box / "server";
    write_server_record(server);
    auto const now = static_cast<std::uint64_t>(std::time(nullptr));
    std::map<std::string, std::string> taken;
    for (std::uint64_t s = now; s < now + 4; ++s) {
        auto name = backup_file_name(s, std::string("before-restore"));
        taken[name] = "an archive made earlier, " + name;
        box.write("server/backups/" + name, taken[name]);
    }

    std::map<std::string, Files> made;
    for (int state = 0; state < 8; ++state) {
        auto files = write_world_state(server, state);
        auto outcome = write_backup(server, std::string("before-restore"), pool);
        ASSERT_TRUE(outcome.ok()) << outcome.failure().diagnostic();
        ASSERT_TRUE(outcome->file_name);
        EXPECT_FALSE(taken.contains(*outcome->file_name)) << *outcome->file_name;
        EXPECT_TRUE(made.emplace(*outcome->file_name, files).second) << "a name given twice: " << *outcome->file_name;
    }
    for (auto const& [name, bytes] : taken)
        EXPECT_EQ(text_or_missing(server / "backups" / name), bytes);
    for (auto const& [name, files] : made) {
        SCOPED_TRACE(name);
        EXPECT_EQ(restored(server / "backups" / name, box / "out", pool), files);
    }
    // The list holds every archive, the later of two made in one burst first.
    auto listed = list_backups(server);
    EXPECT_EQ(listed.size(), taken.size() + made.size());
    std::set<std::string> names;
    for (auto const& b : listed)
        names.insert(b.file_name);
    for (auto const& [name, files] : made)
        EXPECT_TRUE(names.contains(name)) << name;
    for (auto const& entry : fs::directory_iterator(server / "backups")) {
        auto name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(".tarnwick-") || name.ends_with(".part")) << "left behind: " << name;
    }
}

// Automatic archives already named for the coming seconds (a burst of backups, or a clock set back since): a new
// one still sorts as the newest, so the retention rule keeps it and prunes the oldest.
TEST(WorldBackupNames, AnAutomaticBackupIsNeverTakenForAnOlderOne)
{
    asio::thread_pool pool(2);
    Sandbox box;
    auto server = box / "server";
    write_server_record(server);
    auto const now = static_cast<std::uint64_t>(std::time(nullptr));
    for (auto s : { now + 1, now + 2, now + 600 }) {
        box.write("server/backups/" + backup_file_name(s, std::string("auto")), "earlier");
        ASSERT_TRUE(record_as_earlier_version(server, backup_file_name(s, std::string("auto"))));
    }
    auto manual = backup_file_name(now + 900, std::nullopt);
    box.write("server/backups/" + manual, "by hand");
    auto files = write_world_state(server, 1);

    auto outcome = write_backup(server, std::string("auto"), pool);
    ASSERT_TRUE(outcome.ok()) << outcome.failure().diagnostic();
    ASSERT_TRUE(outcome->file_name);
    EXPECT_EQ(*outcome->file_name, backup_file_name(now + 601, std::string("auto")));
    prune_auto_backups(server, 2);
    auto listed = list_backups(server);
    std::vector<std::string> names;
    for (auto const& b : listed)
        names.push_back(b.file_name);
    EXPECT_EQ(names,
        (std::vector<std::string> { manual, *outcome->file_name, backup_file_name(now + 600, std::string("auto")) }));
    EXPECT_EQ(restored(server / "backups" / *outcome->file_name, box / "out", pool), files);
}

// Two copies of the program on one data folder (two processes) and two backups within one of them, all at
// once: every archive is whole and has its own name, and the automatic ones still prune newest first.
TEST(WorldBackupNames, BackupsAtOnceFromTwoProcessesNeverShareAFile)
{
    Sandbox box;
    auto server = box / "server";
    write_server_record(server);
    auto files = write_world_state(server, 1);
    constexpr int per_worker = 3;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(go[1]);
            char byte = 0;
            int code = ::read(go[0], &byte, 1) == 1 ? 0 : 10;
            {
                asio::thread_pool pool(2);
                for (int i = 0; i < per_worker && code == 0; ++i) {
                    auto outcome = write_backup(server, std::string("auto"), pool);
                    if (!outcome.ok() || !outcome->file_name)
                        code = 1 + i;
                }
            }
            ::_exit(code);
        }
        children.push_back(child);
    }
    ::close(go[0]);
    asio::thread_pool pool(4);
    std::vector<std::string> failures;
    std::mutex failures_mutex;
    auto worker = [&] {
        for (int i = 0; i < per_worker; ++i) {
            auto outcome = write_backup(server, std::string("auto"), pool);
            if (!outcome.ok() || !outcome->file_name) {
                std::lock_guard lk(failures_mutex);
                failures.push_back(outcome.ok() ? "no world" : outcome.failure().diagnostic());
            }
        }
    };
    ASSERT_EQ(::write(go[1], "go", 2), 2);
    ::close(go[1]);
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    for (auto child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's backup failed: " << status;
    }
    EXPECT_TRUE(failures.empty()) << failures.front();

    auto listed = list_backups(server);
    ASSERT_EQ(listed.size(), 4u * per_worker);
    for (auto const& b : listed) {
        SCOPED_TRACE(b.file_name);
        EXPECT_EQ(b.reason, "auto");
        EXPECT_EQ(restored(server / "backups" / b.file_name, box / "out", pool), files);
    }
    EXPECT_EQ(folder_files(server / "backups").size(), listed.size()) << "no part is left";

    prune_auto_backups(server, 5);
    std::vector<std::string> kept;
    for (auto const& b : list_backups(server))
        kept.push_back(b.file_name);
    std::vector<std::string> newest;
    for (std::size_t i = 0; i < 5; ++i)
        newest.push_back(listed[i].file_name);
    EXPECT_EQ(kept, newest);
}

// Restore A and then B at once: each takes a "before-restore" archive of the world it replaces, and both stay,
// so the world from before the first restore can still be brought back.
TEST(WorldBackupNames, TwoRestoresInOneSecondKeepBothWorldsTheyReplaced)
{
    ServerFixture f;
    auto original = write_world_state(f.folder(), 0);
    write_zip_entries(f.folder() / "backups/backup-100.zip", { { "world/level.dat", "level A" } });
    write_zip_entries(f.folder() / "backups/backup-101.zip", { { "world/level.dat", "level B" } });

    auto first = f.invoke("world_restore", { { "fileName", "backup-100.zip" } });
    ASSERT_TRUE(first.ok) << first.error;
    auto second = f.invoke("world_restore", { { "fileName", "backup-101.zip" } });
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(folder_files(f.folder() / "world"), (Files { { "level.dat", "level B" } }));

    asio::thread_pool pool(2);
    std::vector<Files> before;
    for (auto const& b : list_backups(f.folder()))
        if (b.reason == "before-restore")
            before.push_back(restored(f.folder() / "backups" / b.file_name, f.sandbox() / "out", pool));
    // Newest first: the world of the first restore, then the world from before it.
    EXPECT_EQ(before, (std::vector<Files> { { { "world/level.dat", "level A" } }, original }));
}

// Data packs shared into a world by a link to a folder: the backup stores that folder's files under the link's
// name, a restore brings them back byte for byte, and links that lead out of the server folder, back into the
// walk, into the backups or nowhere are left out and named in the console; none of them fails the backup.
TEST(WorldBackupLinks, AFolderLinkInsideTheWorldIsStoredAsItsFiles)
{
    ServerFixture f;
    Sandbox outside;
    outside.write("packs/elsewhere.zip", "not the server's");
    auto server = f.folder();
    auto world = write_world_state(server, 0);
    put_file(server / "shared-packs/pack-a/pack.mcmeta", "{\"pack\":{\"pack_format\":15}}");
    put_file(server / "shared-packs/pack-a/data/x/functions/tick.mcfunction", "say hi\n");
    put_file(server / "shared-packs/pack-b.zip", std::string(3000, 'z'));
    put_file(server / "world/packs/own.zip", "the world's own pack");
    fs::create_directory_symlink("../shared-packs", server / "world/datapacks");
    fs::create_directory_symlink("packs", server / "world/packs-again");
    fs::create_directory_symlink(outside / "packs", server / "world/outside");
    fs::create_directory_symlink(".", server / "world/loop");
    fs::create_directory_symlink("../backups", server / "world/old-backups");
    fs::create_directory_symlink("../gone", server / "world/gone");
    fs::create_directories(server / "backups");

    auto backed_up = f.invoke("world_backup");
    ASSERT_TRUE(backed_up.ok) << backed_up.error;
    auto archives = list_backups(server);
    ASSERT_EQ(archives.size(), 1u);
    auto const archive = server / "backups" / archives.front().file_name;
    for (auto const& name : { "world/outside", "world/loop", "world/old-backups", "world/gone" }) {
        auto logs = f.logs();
        EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](auto const& line) {
            return line.starts_with(std::string("[Tarnwick] 백업에 넣지 않은 파일: ") + name + " (");
        })) << name;
    }

    // Change the world and the shared packs, then bring the backup back.
    auto const shared_before = folder_files(server / "shared-packs");
    put_file(server / "world/level.dat", "changed");
    put_file(server / "shared-packs/pack-b.zip", "changed pack");
    auto restored_ok = f.invoke("world_restore", { { "fileName", archives.front().file_name } });
    ASSERT_TRUE(restored_ok.ok) << restored_ok.error;

    Files expected = {
        { "datapacks/pack-a/data/x/functions/tick.mcfunction", "say hi\n" },
        { "datapacks/pack-a/pack.mcmeta", "{\"pack\":{\"pack_format\":15}}" },
        { "datapacks/pack-b.zip", std::string(3000, 'z') },
        { "level.dat", "level 0" },
        { "packs-again/own.zip", "the world's own pack" },
        { "packs/own.zip", "the world's own pack" },
        { "region/r.0.0.mca", world[1].second },
    };
    EXPECT_EQ(folder_files(server / "world"), expected);
    // The restore wrote the world's own folders; the shared folder the link led to is as the user left it.
    auto shared_after = folder_files(server / "shared-packs");
    EXPECT_NE(shared_after, shared_before);
    EXPECT_EQ(*read_file(server / "shared-packs/pack-b.zip"), "changed pack");
    EXPECT_EQ(*read_file(outside / "packs/elsewhere.zip"), "not the server's");
}
