/*
 * Tests for world backups, restores, resets and imports, at two levels: the pure rules (backup
 * file names, archive entry paths, level-name, which folders belong to a level) and the guarded
 * commands run through ServerFixture. make_world builds a sample server world holding the cases a
 * backup must handle. The tests then check archives with the system unzip and zipinfo tools and
 * read listings back through list_backups. OS fault hooks (fail_readdir, fail_fsync) and a file
 * size limit in a forked child make reads, flushes and writes fail part-way. Most tests end by
 * checking that a refused or failed command left the files and the busy flag as they were.
 */
#include "support/backup_owners.hpp"
#include "support/os_faults.hpp"
#include "support/server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "world/archive.hpp"
#include "world/backups.hpp"
#include "world/folders.hpp"
#include "world/online.hpp"
#include "world/replace.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::world;

namespace {

// Bytes that compress like a region file: runs of repeated sectors between random ones.
std::string region_bytes(std::size_t size, unsigned seed)
{
    // A fixed seed gives the same bytes on every run, so sizes and compression behave the same
    // each time.
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(size);
    // The output is built in blocks of up to 4096 bytes. About one block in three (rng() % 3 == 0)
    // is random noise; the rest repeat the 11-character text "chunk data ". The last block is cut
    // short at size.
    while (out.size() < size) {
        bool random = rng() % 3 == 0;
        for (int i = 0; i < 4096 && out.size() < size; ++i)
            out.push_back(random ? static_cast<char>(rng()) : static_cast<char>("chunk data "[i % 11]));
    }
    // For example, size 70000 gives 17 blocks of 4096 and one of 368.
    return out;
}

// A world with the cases a backup must get right: a file larger than several pieces, lock files at two
// depths, a lock file of another case, an empty folder and a non-ASCII name.
std::vector<std::pair<std::string, std::string>> make_world(fs::path const& server)
{
    // kept lists only what a backup must hold, sorted later by name. The world_nether/Session.lock
    // differs from session.lock only in case and must be archived. The empty file must come back
    // as an empty entry.
    std::vector<std::pair<std::string, std::string>> kept = {
        { "world/level.dat", "level bytes" },
        { "world/region/r.0.0.mca", region_bytes(5 * 1024 * 1024 + 123, 1) },
        { "world/\xec\x9b\x94\xeb\x93\x9c.dat", "korean name" },
        { "world/empty.dat", "" },
        { "world_nether/DIM-1/region/r.0.0.mca", region_bytes(70000, 2) },
        { "world_nether/Session.lock", "kept" },
    };
    // Parent folders are made per file. Binary mode writes the bytes unchanged, including the
    // random region bytes.
    for (auto const& [name, bytes] : kept) {
        fs::create_directories((server / name).parent_path());
        std::ofstream(server / name, std::ios::binary) << bytes;
    }
    // The two session.lock files lie at the world root and one folder down, and are left out of
    // kept. The backup tests compare extracted archives with kept, so both files must stay out of
    // every archive.
    std::ofstream(server / "world/session.lock") << "lock";
    std::ofstream(server / "world_nether/DIM-1/session.lock") << "lock";
    // The archive has no folder entries, so this empty folder does not come back on extraction
    // (checked after unzip).
    fs::create_directories(server / "world/empty-folder");
    // A pipe is no world data, and reading it would wait for a writer forever.
    ::mkfifo((server / "world/pipe").c_str(), 0644);
    // Sorted by name, the order the direct comparisons with folder_files expect.
    std::sort(kept.begin(), kept.end());
    return kept;
}

// The world of make_world without its pipe: no archive holds a pipe, so no world is deleted while one is in it.
void make_replaceable_world(fs::path const& server)
{
    make_world(server);
    // Only the pipe goes; the lock files and the empty folder stay, so the replace commands still
    // see a full world.
    fs::remove(server / "world/pipe");
}

// The newest archive with this reason.
std::string name_with_reason(fs::path const& server, std::string const& reason)
{
    // list_backups yields newest first, so the first match is the newest archive with the reason.
    // The empty string returned when none matches is what callers assert against.
    for (auto const& b : list_backups(server))
        if (b.reason == reason)
            return b.file_name;
    return {};
}

// The file names in list_backups order, newest first, for direct comparisons with expected lists.
std::vector<std::string> backup_names(fs::path const& server)
{
    std::vector<std::string> out;
    for (auto const& b : list_backups(server))
        out.push_back(b.file_name);
    return out;
}

} // namespace

// The accepted shape, as these cases pin it down. The name is "backup-", then at most 12 digits
// (no digits reads as 0), then an optional "-" and a reason of 1 to 24 lowercase letters or
// hyphens, then ".zip" in lowercase. Refused are 13 digits, 25 letters, an uppercase letter, a
// digit in the reason, an empty reason after the hyphen, a ".part" suffix and any separator.
TEST(WorldNames, BackupNames)
{
    struct Case {
        char const* name;
        std::optional<ParsedBackupName> parsed;
    };
    std::vector<Case> cases = {
        { "backup-42.zip", ParsedBackupName { 42, std::nullopt } },
        { "backup-42-before-import.zip", ParsedBackupName { 42, "before-import" } },
        { "backup-5-a-b-.zip", ParsedBackupName { 5, "a-b-" } },
        { "backup-.zip", ParsedBackupName { 0, std::nullopt } },
        { "backup--auto.zip", ParsedBackupName { 0, "auto" } },
        { "backup-123456789012.zip", ParsedBackupName { 123456789012, std::nullopt } },
        { "backup-1-abcdefghijklmnopqrstuvwx.zip", ParsedBackupName { 1, "abcdefghijklmnopqrstuvwx" } },
        { "backup-1-abcdefghijklmnopqrstuvwxy.zip", std::nullopt },
        { "backup-1234567890123.zip", std::nullopt },
        { "backup-42-Auto.zip", std::nullopt },
        { "backup-42-.zip", std::nullopt },
        { "backup-42-auto1.zip", std::nullopt },
        { "backup-17x.zip", std::nullopt },
        { "backup-42.ZIP", std::nullopt },
        { "backup-42.zip.part", std::nullopt },
        { "..\\server.properties", std::nullopt },
        { "backup-1/../x.zip", std::nullopt },
    };
    // A nullopt expectation means the name must be refused as no backup at all.
    for (auto const& c : cases)
        EXPECT_EQ(parse_backup_name(c.name), c.parsed) << c.name;
}

// These cases give the rules. "." and empty components are dropped. Any ".." is refused, even one
// that would stay inside (a/b/../c). Absolute paths are refused, and a drive prefix only when the
// archive is read as Windows. An empty name is refused. On Unix a name like "..\\x" is one
// harmless component.
TEST(WorldNames, SafeEntryNames)
{
    // An archive made on Windows separates with '\\' as well; on a Unix host '\\' belongs to the file's name.
    using Parts = std::vector<std::string>;
    struct Case {
        char const* name;
        bool windows;
        std::optional<Parts> parts;
    };
    std::vector<Case> cases = {
        { "world/level.dat", true, Parts { "world", "level.dat" } },
        { "world/level.dat", false, Parts { "world", "level.dat" } },
        { "world\\region\\r.0.0.mca", true, Parts { "world", "region", "r.0.0.mca" } },
        { "world\\region\\r.0.0.mca", false, Parts { "world\\region\\r.0.0.mca" } },
        { "world/notes\\2024.txt", false, Parts { "world", "notes\\2024.txt" } },
        { "./world//a/./b", true, Parts { "world", "a", "b" } },
        { "world/", false, Parts { "world" } },
        { "/etc/passwd", false, std::nullopt },
        { "/etc/passwd", true, std::nullopt },
        { "\\share\\x", true, std::nullopt },
        { "\\share\\x", false, Parts { "\\share\\x" } },
        { "C:/x", true, std::nullopt },
        { "c:x", true, std::nullopt },
        { "c:x", false, Parts { "c:x" } },
        { "../x", false, std::nullopt },
        { "a/../../b", false, std::nullopt },
        { "a/b/../c", true, std::nullopt },
        { "a\\..\\b", true, std::nullopt },
        { "a\\..\\b", false, Parts { "a\\..\\b" } },
        { "..\\x", false, Parts { "..\\x" } },
        { "", false, std::nullopt },
    };
    for (auto const& c : cases) {
        // Either step can refuse: entry_path may give no path, and then the components are never
        // asked for; both refusals count as nullopt.
        auto path = entry_path(c.name, c.windows);
        auto parts = path ? safe_entry_components(*path) : std::nullopt;
        EXPECT_EQ(parts, c.parts) << c.name << (c.windows ? " (Windows)" : " (Unix)");
    }
}

TEST(WorldFolders, LevelNameFallsBackToWorld)
{
    struct Case {
        std::optional<std::string> properties;
        std::string level;
    };
    std::vector<Case> cases = {
        { std::nullopt, "world" },
        { "level-name=  my world  \n", "my world" },
        { "level-name=\n", "world" },
        { "level-name=.\n", "world" },
        { "level-name=..\n", "world" },
        { "level-name=saves/w1\n", "world" },
        { "level-name=saves\\\\w1\n", "world" },
        { "level-name=C:x\n", "world" },
        { "level-name=backups\n", "world" },
        { "level-name=Plugins\n", "world" },
        { "level-name=a\\u0001b\n", "world" },
        { "level-name=\xec\x9b\x94\xeb\x93\x9c\n", "\xec\x9b\x94\xeb\x93\x9c" },
    };
    for (auto const& c : cases) {
        // A fresh sandbox per case, so no earlier server.properties lingers; the nullopt case
        // tests a server without the file.
        Sandbox box;
        if (c.properties)
            box.write("server.properties", *c.properties);
        EXPECT_EQ(level_name(box.path()), c.level) << c.properties.value_or("(no file)");
    }
}

// world_folders takes the level folder and every folder named level + "_" + anything, in name
// order. "World" (another case), "world2" (no underscore) and the file world_x are left out. So
// are links that lead back to the server folder or above it.
TEST(WorldFolders, ChoosesTheLevelsFoldersAndCountsLinksByTheirOwnSize)
{
    Sandbox box;
    auto server = box / "server";
    for (auto name : { "world_the_end", "world_old", "world", "world_nether", "World", "world2" })
        fs::create_directories(server / name);
    box.write("server/world_x", "a file");
    fs::create_directories(box / "outside");
    box.write("outside/big", std::string(100000, 'x'));
    // A link to a folder elsewhere is a world folder (a world moved to another disk); one that leads to the
    // server folder or above it is not.
    fs::create_directory_symlink(box / "outside", server / "world_link");
    fs::create_directory_symlink(server, server / "world_self");
    fs::create_directory_symlink(box.path(), server / "world_up");
    std::vector<fs::path> expected;
    for (auto name : { "world", "world_link", "world_nether", "world_old", "world_the_end" })
        expected.push_back(server / name);
    EXPECT_EQ(world_folders(server, "world"), expected);
    // A missing server folder gives an empty list rather than an error.
    EXPECT_TRUE(world_folders(box / "missing", "world").empty());

    // folder_size counts a link by the length of its target path, not by what it leads to. The
    // 100000-byte file and the linked folder add nothing beyond their two path lengths, so the
    // total is 5 plus those lengths.
    box.write("server/world/a", "12345");
    fs::create_symlink(box / "outside/big", server / "world/link");
    fs::create_directory_symlink(box / "outside", server / "world/dirlink");
    auto link_sizes = fs::read_symlink(server / "world/link").string().size()
        + fs::read_symlink(server / "world/dirlink").string().size();
    EXPECT_EQ(folder_size(server / "world"), 5 + link_sizes);
}

// Names that parse are listed by their number, highest first; notes.txt and the .part file are not
// backups and never appear.
TEST(WorldBackups, ListsNewestFirstAndPrunesOnlyAutomaticOnes)
{
    Sandbox box;
    for (auto name : { "backup-10-auto.zip", "backup-20-auto.zip", "backup-30-auto.zip", "backup-40-auto.zip",
             "backup-15.zip", "backup-45.zip", "backup-5-before-reset.zip", "notes.txt", "backup-42.zip.part" }) {
        box.write(std::string("backups/") + name, "x");
        ASSERT_TRUE(record_as_earlier_version(box.path(), name));
    }
    auto listed = backup_names(box.path());
    EXPECT_EQ(listed,
        (std::vector<std::string> { "backup-45.zip", "backup-40-auto.zip", "backup-30-auto.zip", "backup-20-auto.zip",
            "backup-15.zip", "backup-10-auto.zip", "backup-5-before-reset.zip" }));
    // The newest, backup-45, reports created_at 45000, its number times 1000.
    EXPECT_EQ(list_backups(box.path())[0].created_at, 45000u);

    // Keep 2: of the automatic 40, 30, 20 and 10, only 40 and 30 stay. The hand-made 45 and 15 and
    // the before-reset 5 are never touched.
    prune_auto_backups(box.path(), 2);
    EXPECT_EQ(backup_names(box.path()),
        (std::vector<std::string> { "backup-45.zip", "backup-40-auto.zip", "backup-30-auto.zip", "backup-15.zip",
            "backup-5-before-reset.zip" }));
    // Keep 0 still leaves backup-40-auto, the newest automatic one, and removes only 30.
    prune_auto_backups(box.path(), 0);
    EXPECT_EQ(backup_names(box.path()),
        (std::vector<std::string> {
            "backup-45.zip", "backup-40-auto.zip", "backup-15.zip", "backup-5-before-reset.zip" }));
    // A server with no backups folder lists nothing and does not fail.
    EXPECT_TRUE(list_backups(box / "missing").empty());
}

TEST(WorldBackups, ArchiveIsStandardAndHoldsTheWorldByteForByte)
{
    asio::thread_pool pool(4);
    Sandbox box;
    auto server = box / "server";
    auto kept = make_world(server);

    // A pool of 4 threads lets the archive be written in parallel pieces; the 5 MiB region file
    // spans several of them.
    auto outcome = write_backup(server, std::string("auto"), pool);
    ASSERT_TRUE(outcome.ok()) << outcome.failure().diagnostic();
    ASSERT_TRUE(outcome->file_name);
    auto parsed = parse_backup_name(*outcome->file_name);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->reason, "auto");
    auto archive = server / "backups" / *outcome->file_name;
    // The first entry of the backups folder must be the finished archive, named by its parsed
    // reason.
    EXPECT_EQ(fs::directory_iterator(server / "backups")->path(), archive) << "no .part is left";

    // The system unzip -t checks every entry's checksum, proving the archive is a standard zip and
    // not just one this program reads back.
    auto [tested, test_output] = run_shell("unzip -t '" + archive.string() + "'");
    EXPECT_EQ(tested, 0) << test_output;
    ASSERT_EQ(run_shell("unzip -q '" + archive.string() + "' -d '" + (box / "out").string() + "'").first, 0);
    // Extracted files must equal kept exactly: both lowercase lock files and the pipe are left
    // out, Session.lock and the empty file are in.
    EXPECT_EQ(folder_files(box / "out"), kept);
    EXPECT_FALSE(fs::exists(box / "out/world/empty-folder"));

    // Every entry: Deflate, 1980-01-01 00:00, -rw-r--r--, no folder entries.
    auto [listed, listing] = run_shell("zipinfo '" + archive.string() + "'");
    ASSERT_EQ(listed, 0);
    std::istringstream lines(listing);
    std::string line;
    int entries = 0;
    // zipinfo lists file entries with lines starting "-rw" and folder entries with "d". Counting
    // both and requiring "-rw-r--r--" makes any folder entry fail. "80-Jan-01 00:00" is the fixed
    // DOS date 1980-01-01, and " def" marks Deflate.
    while (std::getline(lines, line)) {
        if (line.rfind("-rw", 0) != 0 && line.rfind("d", 0) != 0)
            continue;
        ++entries;
        EXPECT_EQ(line.rfind("-rw-r--r--", 0), 0u) << line;
        EXPECT_NE(line.find("80-Jan-01 00:00"), std::string::npos) << line;
        EXPECT_NE(line.find(" def"), std::string::npos) << "Deflate: " << line;
    }
    // The count equals kept, so no left-out file slipped in under another form.
    EXPECT_EQ(entries, static_cast<int>(kept.size()));
    // The program's own reader must return the non-ASCII name byte for byte, as written.
    auto names = read_entry_names(archive);
    ASSERT_TRUE(names.ok());
    EXPECT_NE(std::find(names->begin(), names->end(), "world/level.dat"), names->end());
    EXPECT_NE(std::find(names->begin(), names->end(), "world/\xec\x9b\x94\xeb\x93\x9c.dat"), names->end());
}

TEST(WorldBackups, NoWorldWritesNothing)
{
    asio::thread_pool pool(2);
    Sandbox box;
    // No level folder exists: the outcome is ok with no file name, and the backups folder is not
    // even created.
    auto none = write_backup(box.path(), std::nullopt, pool);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->file_name);
    EXPECT_FALSE(fs::exists(box / "backups"));
}

// A disk that fills up while the archive is written: the backup fails and leaves neither the archive nor its
// part. The file size limit stands in for the full disk, in a child process so that it binds nothing else.
TEST(WorldBackups, AWriteFailureMidArchiveLeavesNoFile)
{
    Sandbox box;
    auto kept = make_world(box.path());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Ignoring SIGXFSZ makes the write that crosses the limit fail with an error instead of
        // killing the child.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is 1 MiB per file. The archive of the 5 MiB region, a third of it random
        // noise, is meant to pass it part-way through.
        rlimit limit { 1u << 20, 1u << 20 };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 0;
        {
            // The pool is scoped so its threads are joined before _exit. _exit skips the parent's
            // gtest teardown, which the forked child shares.
            asio::thread_pool pool(2);
            auto outcome = write_backup(box.path(), std::nullopt, pool);
            if (outcome.ok())
                code = 1;
            else if (outcome.failure().message() != "백업을 만들지 못했어요")
                code = 2;
            else if (!fs::is_empty(box / "backups"))
                code = 3;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: it succeeded, 2: another message, 3: a file was left";
    auto files = folder_files(box.path());
    // The lock files are on disk but not in kept, so they are removed before the comparison;
    // everything else must be untouched.
    std::erase_if(files, [](auto const& e) { return e.first.find("session.lock") != std::string::npos; });
    EXPECT_EQ(files, kept) << "the world is untouched";
}

TEST(WorldCommands, InfoAndTheGuard)
{
    // A fresh fixture has no world and no server.properties, so world_info answers with all the
    // defaults.
    ServerFixture f;
    auto info = f.invoke("world_info");
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(
        info.value.dump(), R"({"levelName":"world","exists":false,"size":0,"seed":"","flat":false,"backups":[]})");

    // A namespaced, uppercase minecraft:FLAT still reads as flat, and the seed's leading spaces
    // are skipped.
    std::ofstream(f.folder() / "server.properties") << "level-seed=  42\nlevel-type=minecraft:FLAT\n";
    f.with_state([](CoreState& s) {
        s.status = ServerStatus::Running;
        s.busy = true;
    });
    info = f.invoke("world_info");
    ASSERT_TRUE(info.ok) << "answers while running and busy";
    EXPECT_EQ(info.value["seed"], "42"); // white space before a value is skipped, as the game reads it
    EXPECT_EQ(info.value["flat"], true);

    struct Case {
        ServerStatus status;
        bool busy;
        std::string error;
    };
    // The server's status is checked before the busy flag. Starting while busy gives the server
    // sentence, not the busy one, and only Idle with busy set reaches the busy sentence.
    for (auto const& c : std::vector<Case> { { ServerStatus::Starting, true, "서버를 끈 뒤에 할 수 있어요" },
             { ServerStatus::Stopping, false, "서버를 끈 뒤에 할 수 있어요" },
             { ServerStatus::Idle, true, "다른 작업이 진행 중이에요" } }) {
        f.with_state([&](CoreState& s) {
            s.status = c.status;
            s.busy = c.busy;
        });
        for (auto const& [command, args] : std::vector<std::pair<std::string, json>> {
                 { "world_backup", json::object() }, { "world_reset", { { "seed", "" }, { "flat", false } } },
                 { "world_restore", { { "fileName", "backup-1.zip" } } },
                 { "world_import", { { "path", f.folder().string() } } } }) {
            auto r = f.invoke(command, args);
            EXPECT_EQ(r.error, c.error) << command << " " << to_string(c.status);
        }
        // The busy flag keeps the value the case set, whether true or false, so a refusal neither
        // takes nor frees the slot.
        EXPECT_EQ(f.busy(), c.busy) << "a refused guard changes nothing";
    }
    f.with_state([](CoreState& s) {
        s.status = ServerStatus::Idle;
        s.busy = false;
    });

    auto none = f.invoke("world_backup");
    EXPECT_EQ(none.error, "아직 월드가 없어요. 서버를 한 번 켜면 월드가 만들어져요");
    // make_world puts a pipe in the world, which the backup leaves out and logs as its only line.
    make_world(f.folder());
    auto made = f.invoke("world_backup");
    ASSERT_TRUE(made.ok) << made.error;
    EXPECT_FALSE(f.busy());
    auto listed = f.invoke("world_info").value;
    EXPECT_EQ(listed["exists"], true);
    ASSERT_EQ(listed["backups"].size(), 1u);
    EXPECT_TRUE(listed["backups"][0]["reason"].is_null());
    EXPECT_EQ(f.logs(), std::vector<std::string> { "[Tarnwick] 백업에 넣지 않은 파일: world/pipe (파일이 아니에요)" })
        << "an offline backup logs nothing but what it left out";
}

TEST(WorldCommands, DeleteBackup)
{
    ServerFixture f;
    // With no server selected, a malformed name is still refused by its name check first.
    f.with_state([](CoreState& s) { s.selected_id.reset(); });
    EXPECT_EQ(f.invoke("world_delete_backup", { { "fileName", "..\\server.properties" } }).error,
        "백업 파일 이름이 올바르지 않아요");
    f.with_state([](CoreState& s) { s.selected_id = 7; });
    // A folder named like a backup cannot be deleted as one, and a missing file gives the same
    // sentence.
    fs::create_directories(f.folder() / "backups/backup-7.zip");
    EXPECT_EQ(f.invoke("world_delete_backup", { { "fileName", "backup-7.zip" } }).error, "백업 파일을 지우지 못했어요");
    EXPECT_EQ(f.invoke("world_delete_backup", { { "fileName", "backup-8.zip" } }).error, "백업 파일을 지우지 못했어요");
    std::ofstream(f.folder() / "backups/backup-9-auto.zip") << "x";
    EXPECT_TRUE(f.invoke("world_delete_backup", { { "fileName", "backup-9-auto.zip" } }).ok);
    EXPECT_FALSE(fs::exists(f.folder() / "backups/backup-9-auto.zip"));
}

TEST(WorldCommands, RestoreWritesOnlyTheArchivesWorldEntries)
{
    ServerFixture f;
    Sandbox outside;
    std::ofstream(f.folder() / "server.properties") << "motd=kept\n";
    make_replaceable_world(f.folder());
    std::ofstream(f.folder() / "world/old-only.dat") << "old";
    // The snapshot of everything outside the world, the backups and the backup record. The backup
    // token in tarnwick.json is masked, so that only a real change to the file shows.
    auto untouched = [&] {
        auto files = folder_files(f.folder());
        std::erase_if(files, [](auto const& e) {
            return e.first.rfind("world", 0) == 0 || e.first.rfind("backups", 0) == 0
                || e.first == world::own_backups_record;
        });
        for (auto& [name, bytes] : files)
            if (name == "tarnwick.json")
                bytes = without_backup_token(bytes);
        return files;
    }();

    // Made on Windows, where '\\' separates folders too.
    write_zip_entries(f.folder() / "backups/backup-100.zip",
        {
            { "world/level.dat", "restored level" },
            { "world\\region\\r.0.0.mca", "restored region" },
            { "world_nether/", "" },
            { "world_nether/DIM-1/x", "nether" },
            { "/tmp/abs-" + outside.path().filename().string(), "absolute" },
            { "C:/evil", "drive" },
            { "../evil", "up" },
            { "world/../../evil2", "up again" },
            { "world/a/../b", "dotdot inside" },
            { "server.properties", "motd=overwritten\n" },
            { "plugins/p.jar", "plugin" },
            { "other/level.dat", "nested" },
        },
        true);

    auto r = f.invoke("world_restore", { { "fileName", "backup-100.zip" } });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(f.busy());
    // old-only.dat is gone, since the world is replaced whole; only the two world entries remain,
    // the backslash one split into folders.
    auto world = folder_files(f.folder() / "world");
    EXPECT_EQ(world,
        (std::vector<std::pair<std::string, std::string>> {
            { "level.dat", "restored level" }, { "region/r.0.0.mca", "restored region" } }));
    EXPECT_EQ(folder_files(f.folder() / "world_nether"),
        (std::vector<std::pair<std::string, std::string>> { { "DIM-1/x", "nether" } }));
    auto others = folder_files(f.folder());
    std::erase_if(others, [](auto const& e) {
        return e.first.rfind("world", 0) == 0 || e.first.rfind("backups", 0) == 0 || e.first == own_backups_record;
    });
    for (auto& [name, bytes] : others)
        if (name == "tarnwick.json")
            bytes = without_backup_token(bytes);
    EXPECT_EQ(others, untouched) << "server.properties, plugins and the rest are unchanged";
    EXPECT_FALSE(fs::exists(f.folder().parent_path() / "evil"));
    EXPECT_FALSE(fs::exists(f.folder() / "other"));
    EXPECT_FALSE(fs::exists("/tmp/abs-" + outside.path().filename().string()));
    // Two archives: the restored backup-100 and, newest, the before-restore one made just before
    // the world was deleted.
    auto names = backup_names(f.folder());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(parse_backup_name(names[0])->reason, "before-restore");

    // A damaged entry fails the restore with its own sentence before the world is touched: every world file as
    // it was, no "before-restore" archive (nothing was about to change) and nothing of the staging left.
    write_zip_entries(f.folder() / "backups/backup-104.zip",
        { { "world/region/r.0.0.mca", "restored region" }, { "world/level.dat", std::string(5000, 'L') } });
    {
        std::fstream damaged(f.folder() / "backups/backup-104.zip", std::ios::in | std::ios::out | std::ios::binary);
        // The first match of the name is its local header, which comes before the entry's data. 15
        // is the name's length, so the byte written lands 3 bytes past the name.
        auto bytes = *read_file(f.folder() / "backups/backup-104.zip");
        auto level_entry = bytes.find("world/level.dat");
        ASSERT_NE(level_entry, std::string::npos);
        damaged.seekp(static_cast<std::streamoff>(level_entry + 15 + 3));
        damaged.put('\x55');
    }
    auto world_before = folder_files(f.folder() / "world");
    auto nether_before = folder_files(f.folder() / "world_nether");
    // Called directly, not through invoke, so the failure's own message can be read.
    auto corrupt = run_sync(f.core().executor, world::world_restore(f.core(), "backup-104.zip"));
    ASSERT_FALSE(corrupt.ok());
    EXPECT_EQ(corrupt.failure().message(), "백업을 풀지 못했어요");
    EXPECT_EQ(folder_files(f.folder() / "world"), world_before);
    EXPECT_EQ(folder_files(f.folder() / "world_nether"), nether_before);
    // Three archives, 100, before-restore and the damaged 104: no new before-restore was made.
    EXPECT_EQ(backup_names(f.folder()).size(), 3u) << "no before-restore archive beside the two and the damaged one";
    // No staging folder of the form ".tarnwick-..." may stay in the server folder after the
    // failure.
    for (auto const& entry : fs::directory_iterator(f.folder()))
        EXPECT_NE(entry.path().filename().string().rfind(".tarnwick-", 0), 0u) << entry.path() << " is left over";

    // An archive whose own level is named like a server file comes back as the world; the file stays.
    write_zip_entries(f.folder() / "backups/backup-103.zip",
        { { "server.properties", "motd=overwritten\n" }, { "server.properties/level.dat", "x" } });
    ASSERT_TRUE(f.invoke("world_restore", { { "fileName", "backup-103.zip" } }).ok);
    EXPECT_EQ(*read_file(f.folder() / "server.properties"), "motd=kept\n");
    EXPECT_EQ(*read_file(f.folder() / "world/level.dat"), "x");

    // An archive with files but no level.dat holds no world to find and is refused before the world is
    // touched; an empty archive (the backup of an empty world) leaves no world; a missing one is refused.
    auto world_now = folder_files(f.folder() / "world");
    // Files without any level.dat give the no-world sentence, and the world stays as it was.
    write_zip_entries(f.folder() / "backups/backup-105.zip", { { "world/region/r.0.0.mca", "no level" } });
    EXPECT_EQ(f.invoke("world_restore", { { "fileName", "backup-105.zip" } }).error,
        "이 파일에는 마인크래프트 월드(level.dat)가 들어 있지 않아요");
    EXPECT_EQ(folder_files(f.folder() / "world"), world_now);
    // An empty archive restores to no world: every level folder is deleted and none is written.
    write_zip_entries(f.folder() / "backups/backup-101.zip", {});
    ASSERT_TRUE(f.invoke("world_restore", { { "fileName", "backup-101.zip" } }).ok);
    EXPECT_TRUE(world_folders(f.folder(), "world").empty());
    EXPECT_EQ(f.invoke("world_restore", { { "fileName", "backup-102.zip" } }).error, "백업 파일이 없어요");
    EXPECT_EQ(
        f.invoke("world_restore", { { "fileName", "../tarnwick.json" } }).error, "백업 파일 이름이 올바르지 않아요");
}

// The supplied seed "  12345 " is trimmed. The existing level-seed line is replaced in place, and
// level-type, absent before, is appended at the end.
TEST(WorldCommands, ResetWritesSeedAndTypeAfterItsBackup)
{
    ServerFixture f;
    make_replaceable_world(f.folder());
    std::ofstream(f.folder() / "server.properties") << "# kept\nlevel-seed=1\nmotd=x\n";
    ASSERT_TRUE(f.invoke("world_reset", { { "seed", "  12345 " }, { "flat", true } }).ok);
    EXPECT_FALSE(fs::exists(f.folder() / "world"));
    EXPECT_FALSE(fs::exists(f.folder() / "world_nether"));
    EXPECT_EQ(*read_file(f.folder() / "server.properties"), "# kept\nlevel-seed=12345\nmotd=x\nlevel-type=flat\n");
    ASSERT_EQ(backup_names(f.folder()).size(), 1u);
    EXPECT_EQ(parse_backup_name(backup_names(f.folder())[0])->reason, "before-reset");

    // Now level-type exists and is rewritten in place; an empty seed writes an empty level-seed
    // value. With no world left, no before-reset archive is made.
    ASSERT_TRUE(f.invoke("world_reset", { { "seed", "" }, { "flat", false } }).ok);
    EXPECT_EQ(*read_file(f.folder() / "server.properties"), "# kept\nlevel-seed=\nmotd=x\nlevel-type=default\n");
    EXPECT_EQ(backup_names(f.folder()).size(), 1u) << "no world, no second backup";

    // 65 characters and a seed with a newline are refused with the seed sentence even while
    // Running. So the seed is checked before the server's status.
    for (auto const& seed : { std::string(65, '1'), std::string("12 \n 34") }) {
        f.with_state([](CoreState& s) { s.status = ServerStatus::Running; });
        EXPECT_EQ(f.invoke("world_reset", { { "seed", seed }, { "flat", false } }).error, "시드가 너무 길어요");
        EXPECT_FALSE(f.busy());
        f.with_state([](CoreState& s) { s.status = ServerStatus::Idle; });
    }
    // 64 characters is the longest seed accepted.
    EXPECT_TRUE(f.invoke("world_reset", { { "seed", std::string(64, '1') }, { "flat", false } }).ok);
}

TEST(WorldCommands, ImportFromZipOrFolder)
{
    ServerFixture f;
    Sandbox source;
    make_replaceable_world(f.folder());
    // level-name=map, so the import must land in the folder "map" and not in "world".
    std::ofstream(f.folder() / "server.properties") << "level-name=map\n";
    fs::rename(f.folder() / "world", f.folder() / "map");
    fs::remove_all(f.folder() / "world_nether");

    // The uppercase .ZIP extension is accepted. Only the folder holding level.dat is copied; Other
    // and the escaping entry are not.
    write_zip_entries(source / "Map.ZIP",
        { { "MyWorld/level.dat", "imported" }, { "MyWorld/region/r.0.0.mca", "region" }, { "Other/file.txt", "no" },
            { "../escape", "no" } });
    auto r = f.invoke("world_import", { { "path", (source / "Map.ZIP").string() } });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(folder_files(f.folder() / "map"),
        (std::vector<std::pair<std::string, std::string>> {
            { "level.dat", "imported" }, { "region/r.0.0.mca", "region" } }));
    ASSERT_EQ(backup_names(f.folder()).size(), 1u);
    EXPECT_EQ(parse_backup_name(backup_names(f.folder())[0])->reason, "before-import");

    struct ZipCase {
        std::vector<std::pair<std::string, std::string>> entries;
        std::string expected_level;
    };
    // Which level.dat wins. The shallowest wins, then the first in archive order at one depth. A
    // level.dat at the top takes the whole archive, data/x included.
    for (auto const& c : std::vector<ZipCase> {
             { { { "a/b/level.dat", "deep" }, { "c/level.dat", "shallow" } }, "shallow" },
             { { { "x/level.dat", "first" }, { "y/level.dat", "second" } }, "first" },
             { { { "level.dat", "top" }, { "data/x", "x" } }, "top" },
         }) {
        write_zip_entries(source / "m.zip", c.entries);
        ASSERT_TRUE(f.invoke("world_import", { { "path", (source / "m.zip").string() } }).ok);
        EXPECT_EQ(*read_file(f.folder() / "map/level.dat"), c.expected_level);
    }
    EXPECT_TRUE(fs::exists(f.folder() / "map/data/x"));

    source.write("map.rar", "x");
    // A file named just ".zip" has no extension by std::filesystem rules, so it is no zip.
    source.write("only/.zip", "x");
    write_zip_entries(source / "none.zip", { { "a/b.txt", "x" } });
    EXPECT_EQ(f.invoke("world_import", { { "path", (source / "map.rar").string() } }).error,
        "zip 파일이나 월드 폴더를 골라 주세요");
    EXPECT_EQ(f.invoke("world_import", { { "path", (source / "only/.zip").string() } }).error,
        "zip 파일이나 월드 폴더를 골라 주세요");
    EXPECT_EQ(f.invoke("world_import", { { "path", (source / "none.zip").string() } }).error,
        "이 파일에는 마인크래프트 월드(level.dat)가 들어 있지 않아요");
    EXPECT_EQ(f.invoke("world_import", { { "path", (source / "missing").string() } }).error,
        "고른 파일이나 폴더를 찾을 수 없어요");

    // A folder without its own level.dat: its first subfolder holding one; lock files stay behind.
    source.write("folder/readme.txt", "x");
    source.write("folder/save/level.dat", "from folder");
    source.write("folder/save/session.lock", "lock");
    source.write("folder/save/DIM1/session.lock", "lock");
    source.write("folder/save/DIM1/r", "end");
    ::mkfifo((source / "folder/save/pipe").c_str(), 0644);
    ASSERT_TRUE(f.invoke("world_import", { { "path", (source / "folder").string() } }).ok);
    EXPECT_EQ(folder_files(f.folder() / "map"),
        (std::vector<std::pair<std::string, std::string>> { { "DIM1/r", "end" }, { "level.dat", "from folder" } }));
    EXPECT_EQ(f.invoke("world_import", { { "path", (source / "folder/readme.txt").string() } }).error,
        "zip 파일이나 월드 폴더를 골라 주세요");
    source.write("empty/x", "x");
    EXPECT_EQ(f.invoke("world_import", { { "path", (source / "empty").string() } }).error,
        "이 폴더에는 마인크래프트 월드(level.dat)가 들어 있지 않아요");

    // Sources inside the server folder, or holding it, are refused before any backup: the world and a zip in
    // it would be deleted before they are read.
    auto backups_before = backup_names(f.folder()).size();
    // Sources that would be deleted or read while being replaced: the server folder, its level
    // folder and a zip in it. Also a link from outside to the level folder, and the folder above
    // the server, given a level.dat so that only the place refuses it.
    write_zip_entries(f.folder() / "map/inside.zip", { { "w/level.dat", "x" } });
    fs::create_directory_symlink(f.folder() / "map", source / "link-to-map");
    for (auto const& path : { f.folder(), f.folder() / "map", f.folder() / "map/inside.zip", source / "link-to-map",
             f.folder().parent_path() }) {
        if (path == f.folder().parent_path())
            std::ofstream(path / "level.dat") << "x";
        EXPECT_EQ(f.invoke("world_import", { { "path", path.string() } }).error,
            "이 서버 폴더 안에 있는 월드는 가져올 수 없어요")
            << path;
    }
    // Every refusal came before the before-import archive, and the zip inside the world is still
    // there.
    EXPECT_EQ(backup_names(f.folder()).size(), backups_before);
    EXPECT_TRUE(fs::exists(f.folder() / "map/inside.zip"));
    EXPECT_FALSE(f.busy());
}

// The backup on stop claims the slot only while it is still idle and free: a quick new start is loading its
// world without "save-off", and its archive would be torn.
TEST(WorldCommands, BackupOnStopTakesOnlyAnIdleFreeSlot)
{
    ServerFixture f;
    make_world(f.folder());
    auto config = f.config();
    config.auto_backup_on_stop = true;
    f.set_config(config);
    auto core = f.app().app().core();
    // Starting and Running both leave the slot alone: no archive is written.
    for (auto status : { ServerStatus::Starting, ServerStatus::Running }) {
        f.with_state([&](CoreState& s) { s.status = status; });
        run_sync(core->executor, world::backup_on_stop(core, 7));
        EXPECT_TRUE(list_backups(f.folder()).empty()) << to_string(status);
    }
    f.with_state([](CoreState& s) { s.status = ServerStatus::Idle; });
    // 99 names no installed server, so nothing is written; 7 does, and gets one "auto" archive.
    run_sync(core->executor, world::backup_on_stop(core, 99));
    EXPECT_TRUE(list_backups(f.folder()).empty()) << "a server no longer installed";
    run_sync(core->executor, world::backup_on_stop(core, 7));
    ASSERT_EQ(list_backups(f.folder()).size(), 1u);
    EXPECT_EQ(list_backups(f.folder())[0].reason, "auto");
    // The logs hold the left-out pipe, then the line that the backup on stop was made.
    EXPECT_EQ(f.logs(),
        (std::vector<std::string> {
            "[Tarnwick] 백업에 넣지 않은 파일: world/pipe (파일이 아니에요)", "[Tarnwick] 끄면서 월드를 백업했어요" }));
    EXPECT_FALSE(f.busy());
}

// Once the world folders are gone, a failure keeps the sentence of its step; the archive that holds the world
// it replaced is named beneath it. (An import reads its map before the deletion: its failures change nothing.)
TEST(WorldCommands, FailuresAfterTheDeletionNameTheArchiveBeneathTheirSentence)
{
    ServerFixture f;
    Sandbox disk;
    OsFaultGuard faults;

    struct Case {
        std::string reason;
        std::function<Status()> run;
        std::string sentence;
    };
    auto& core = f.core();
    // One case per step after the deletion. Each run returns its Status and the archive reason it
    // must name.
    std::vector<Case> cases = {
        { "before-reset",
            [&] {
                // The world's place is read whole once for the archive; the second listing, the deletion's,
                // breaks off.
                fs::remove_all(f.folder() / "world");
                disk.write("world/level.dat", "level");
                fs::create_directory_symlink(disk / "world", f.folder() / "world");
                fail_readdir({ disk / "world", 1, 0, 100, false });
                auto done = run_sync(core.executor, world::world_reset(core, "", false));
                clear_os_faults();
                return done;
            },
            "기존 월드 폴더를 지우지 못했어요" },
    };
    for (auto const& c : cases) {
        // A run may leave no world, so the next case starts from a fresh replaceable world.
        if (!fs::exists(f.folder() / "world"))
            make_replaceable_world(f.folder());
        auto done = c.run();
        ASSERT_FALSE(done.ok()) << c.sentence;
        EXPECT_EQ(done.failure().message(), c.sentence);
        auto kept = name_with_reason(f.folder(), c.reason);
        ASSERT_FALSE(kept.empty()) << c.sentence;
        // The first cause names the archive of the replaced world; the step's own causes follow
        // it.
        EXPECT_EQ(done.failure().causes().front(), "the previous world is kept in backups/" + kept);
        EXPECT_GT(done.failure().causes().size(), 1u) << "the step's own cause stays beneath";
        EXPECT_FALSE(f.busy());
        // The link is removed, so the next case's check for a missing world rebuilds it.
        if (fs::is_symlink(f.folder() / "world"))
            fs::remove(f.folder() / "world");
    }
}

// A `level-name` that the game reads as a folder that is no world folder here: every world operation refuses
// with one sentence and changes nothing, and the world information still answers.
TEST(WorldCommands, ALevelNameThatIsNoWorldFolderIsRefused)
{
    // Each value names a folder that exists but is no world folder (plugins, Backups), or a path
    // or dot name. plugins even holds a level.dat, which must not make it count.
    for (std::string value : { "plugins", "Backups", "saves/w1", "..", "." }) {
        ServerFixture f;
        std::ofstream(f.folder() / "server.properties") << "level-name=" << value << "\n";
        make_world(f.folder());
        fs::create_directories(f.folder() / "plugins");
        std::ofstream(f.folder() / "plugins/level.dat") << "the game's world, kept among the plugins";
        Sandbox source;
        write_zip_entries(source / "map.zip", { { "level.dat", "map" } });
        write_zip_entries(f.folder() / "backups/backup-1.zip", { { "world/level.dat", "old" } });
        auto before = folder_files(f.folder());
        auto sentence = "server.properties의 level-name(" + value
            + ")은 월드 폴더 이름으로 쓸 수 없어요. 다른 이름으로 바꿔 주세요";
        for (auto const& [command, args] : std::vector<std::pair<std::string, json>> {
                 { "world_backup", json::object() }, { "world_reset", { { "seed", "" }, { "flat", false } } },
                 { "world_restore", { { "fileName", "backup-1.zip" } } },
                 { "world_import", { { "path", (source / "map.zip").string() } } } }) {
            EXPECT_EQ(f.invoke(command, args).error, sentence) << value << " " << command;
            EXPECT_FALSE(f.busy());
        }
        asio::thread_pool pool(1);
        // write_backup called directly, as the running server's backups are, refuses with the same
        // sentence.
        auto online = write_backup(f.folder(), std::string("auto"), pool);
        ASSERT_FALSE(online.ok());
        EXPECT_EQ(online.failure().message(), sentence) << "the running server's backups refuse too";
        EXPECT_EQ(folder_files(f.folder()), before) << value;
        EXPECT_TRUE(f.invoke("world_info").ok);
    }
}

// A read of a folder that fails part-way loses at most the entry where it failed: the backups after it are
// still listed, and an archive is never written from a listing that broke off.
TEST(WorldBackups, AListingThatFailsPartWay)
{
    OsFaultGuard faults;
    Sandbox box;
    std::vector<std::string> names;
    // Backups 1 to 8; the odd ones are automatic, the even ones hand-made.
    for (int i = 1; i <= 8; ++i)
        names.push_back("backup-" + std::to_string(i) + (i % 2 ? "-auto" : "") + ".zip");
    for (auto const& name : names)
        box.write("backups/" + name, "x");
    // The listing breaks off at one entry and goes on, so only that one backup is missing from the
    // 8.
    fail_readdir({ box / "backups", 0, 1, 1, true });
    EXPECT_EQ(list_backups(box.path()).size(), names.size() - 1) << "only the entry that could not be read is missing";
    // Set again so the prune's listing breaks the same way. The four hand backups and the newest
    // automatic one, 7, must all stay.
    fail_readdir({ box / "backups", 0, 1, 1, true });
    prune_auto_backups(box.path(), 1);
    clear_os_faults();
    auto left = backup_names(box.path());
    EXPECT_EQ(
        std::count_if(left.begin(), left.end(), [](auto const& n) { return n.find("-auto") == std::string::npos; }), 4)
        << "hand backups are never pruned";
    EXPECT_TRUE(std::find(left.begin(), left.end(), "backup-7-auto.zip") != left.end()) << "the newest stays";

    // The server folder cannot be read past its first entry: the backup fails instead of archiving the part
    // of the world it saw.
    asio::thread_pool pool(2);
    Sandbox server;
    make_world(server.path());
    // Extra entries give the server folder many entries past the first, which its failing listing
    // never reaches.
    for (auto name : { "world_the_end/DIM1/r.mca", "plugins/p.jar", "eula.txt", "server.properties", "a", "b", "c" })
        server.write(name, "x");
    fail_readdir({ server.path(), 0, 1, 100, false });
    auto outcome = write_backup(server.path(), std::nullopt, pool);
    clear_os_faults();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure().message(), "백업을 만들지 못했어요");
    // No archive is listed, not even one of the part of the world that was seen.
    EXPECT_TRUE(list_backups(server.path()).empty());
}

// When the backups folder cannot be flushed after the rename, the name of the new archive may not last: the
// backup fails, and no archive stays beside that failure.
TEST(WorldBackups, AFailedFlushOfTheBackupsFolderLeavesNoArchive)
{
    OsFaultGuard faults;
    asio::thread_pool pool(2);
    Sandbox box;
    make_world(box.path());
    fs::create_directories(box / "backups");
    // Only the flush of the backups folder after the rename fails. The archive is complete on disk
    // by then, and must still be removed.
    fail_fsync(box / "backups");
    auto outcome = write_backup(box.path(), std::string("before-reset"), pool);
    clear_os_faults();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure().message(), "백업을 만들지 못했어요");
    EXPECT_TRUE(fs::is_empty(box / "backups"));
}
