// Archives that the program did not write for this server: another server's in a shared backups folder,
// copies, zips the user made by hand, and zips made on Windows. Each is checked as a round trip against the
// files it was made from.

#include "core/server_config.hpp"
#include "support/backup_owners.hpp"
#include "support/server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "world/backups.hpp"
#include "world/folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

void write_files(fs::path const& root, Files const& files)
{
    for (auto const& [name, bytes] : files) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name, std::ios::binary) << bytes;
    }
}

std::vector<std::string> archive_names(fs::path const& backups)
{
    std::vector<std::string> out;
    for (auto const& entry : fs::directory_iterator(backups))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The world folders of the server and their files, as "folder/path" to bytes.
std::map<std::string, std::string> world_tree(fs::path const& server)
{
    std::map<std::string, std::string> out;
    for (auto const& folder : world::world_folders(server, world::level_name(server)))
        for (auto const& [path, bytes] : folder_files(folder))
            out[folder.filename().string() + "/" + path] = bytes;
    return out;
}

// A Paper server's world as the game writes it: three folders, each with its own level.dat.
Files paper_world(std::string const& tag)
{
    return {
        { "world/level.dat", "level " + tag },
        { "world/region/r.0.0.mca", std::string(3000, 'r') + tag },
        { "world/playerdata/p.dat", "player " + tag },
        { "world_nether/level.dat", "nether level " + tag },
        { "world_nether/DIM-1/region/r.0.0.mca", "nether " + tag },
        { "world_the_end/level.dat", "end level " + tag },
        { "world_the_end/DIM1/region/r.0.0.mca", "end " + tag },
    };
}

// One automatic backup of the server and the retention rule after it, as a backup on stop runs them.
std::string auto_backup(asio::thread_pool& pool, fs::path const& server, std::uint32_t keep)
{
    auto made = world::write_backup(server, std::string("auto"), pool);
    EXPECT_TRUE(made.ok() && made->file_name) << (made.ok() ? "no world" : made.failure().diagnostic());
    world::prune_auto_backups(server, keep);
    return made.ok() && made->file_name ? *made->file_name : std::string();
}

std::size_t automatic_archives(fs::path const& backups)
{
    auto names = archive_names(backups);
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [](auto const& name) {
        auto parsed = world::parse_backup_name(name);
        return parsed && parsed->reason == "auto";
    }));
}

// A copy of the whole folder by `cp -a`: the same names, sizes, times and contents, every inode new.
void copy_tree(fs::path const& from, fs::path const& to)
{
    auto [copied, output] = run_shell("cp -a '" + from.string() + "' '" + to.string() + "' 2>&1");
    ASSERT_EQ(copied, 0) << output;
}

std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// Two servers whose `backups` links lead to one folder on a backup disk: each one's retention rule deletes only
// the automatic archives it wrote itself, never the other's, a copy of one of its own, or a file that took the
// name of one of its archives; and a copy of a whole server folder takes none of the original's for its own.
TEST(WorldOwnArchives, RetentionDeletesOnlyWhatThisServerWrote)
{
    asio::thread_pool pool(2);
    Sandbox box;
    auto shared = box / "disk/all-backups";
    fs::create_directories(shared);
    auto a = box / "servers/a";
    auto b = box / "servers/b";
    for (auto const& server : { a, b }) {
        write_server_record(server);
        write_files(server, paper_world(server.filename().string()));
        fs::create_directory_symlink(shared, server / "backups");
    }
    auto auto_backup = [&](fs::path const& server, std::uint32_t keep) { return ::auto_backup(pool, server, keep); };

    std::vector<std::string> of_b;
    for (int i = 0; i < 3; ++i)
        of_b.push_back(auto_backup(b, 5));
    auto a1 = auto_backup(a, 1);
    auto a2 = auto_backup(a, 1);
    auto expected = of_b;
    expected.push_back(a2);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(archive_names(shared), expected) << "a keeps one of its own and deletes its older one only";
    EXPECT_FALSE(fs::exists(shared / a1));

    // A file under the name of one of a's archives is no longer that archive; a copy of an archive of a's under
    // a new name was never written by a.
    fs::remove(shared / a2);
    fs::copy_file(shared / of_b[0], shared / a2);
    auto copy_name = world::backup_file_name(world::parse_backup_name(a2)->seconds + 100, std::string("auto"));
    fs::copy_file(shared / of_b[1], shared / copy_name);
    auto a3 = auto_backup(a, 1);
    auto a4 = auto_backup(a, 1);
    EXPECT_TRUE(fs::exists(shared / a2)) << "the file that took an archive's name stays";
    EXPECT_TRUE(fs::exists(shared / copy_name)) << "a copy stays";
    EXPECT_FALSE(fs::exists(shared / a3));
    EXPECT_TRUE(fs::exists(shared / a4));
    for (auto const& name : of_b)
        EXPECT_TRUE(fs::exists(shared / name)) << name;

    // A copy of one of a's own archives under an older archive's name was not written under that name.
    auto own_copy = world::backup_file_name(world::parse_backup_name(a4)->seconds - 50, std::string("auto"));
    fs::copy_file(shared / a4, shared / own_copy);
    auto a5 = auto_backup(a, 1);
    EXPECT_TRUE(fs::exists(shared / own_copy)) << "a copy of its own archive stays";
    EXPECT_FALSE(fs::exists(shared / a4));
    a4 = a5;

    // The user copies server a's whole folder (its record and its backups link with it): the copy's retention
    // takes none of a's archives for its own.
    auto a_copy = box / "servers/a - copy";
    fs::copy(a, a_copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto of_copy = auto_backup(a_copy, 1);
    EXPECT_TRUE(fs::exists(shared / a4));
    EXPECT_TRUE(fs::exists(shared / of_copy));
    for (auto const& name : of_b)
        EXPECT_TRUE(fs::exists(shared / name)) << name;
}

// The data folder copied away and back (a move to another disk, a restore from the user's own backup): every
// file has a new inode, and the server still prunes its automatic archives to the keep count, also after a
// command has saved its configuration again from what it read at start-up.
TEST(WorldOwnArchives, RetentionKeepsItsCountAfterTheDataFolderIsCopied)
{
    asio::thread_pool pool(2);
    Sandbox box;
    auto data = box / "data";
    auto server = data / "servers/alpha";
    write_server_record(server);
    auto config = server::parse_server_config(*read_file(server / "tarnwick.json"));
    ASSERT_TRUE(config.ok());
    write_files(server, paper_world("alpha"));
    for (int i = 0; i < 4; ++i)
        auto_backup(pool, server, 2);
    ASSERT_EQ(automatic_archives(server / "backups"), 2u);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("copy " + std::to_string(round + 1));
        copy_tree(data, box / "elsewhere");
        fs::remove_all(data);
        copy_tree(box / "elsewhere", data);
        fs::remove_all(box / "elsewhere");
        // A settings change writes the configuration the program read before the archives were made.
        ASSERT_TRUE(server::save_server_config(data, *config).ok());
        for (int i = 0; i < 3; ++i)
            auto_backup(pool, server, 2);
        EXPECT_EQ(automatic_archives(server / "backups"), 2u);
    }
}

// On FAT and exFAT a file's inode changes with every mount: here every archive is copied onto itself after each
// backup. The user also tidies the server folder of files they do not know. The count stays at the keep count.
TEST(WorldOwnArchives, RetentionKeepsItsCountWhenInodesChangeAndTheFolderIsTidied)
{
    asio::thread_pool pool(2);
    Sandbox box;
    auto server = box / "servers/alpha";
    write_server_record(server);
    write_files(server, paper_world("alpha"));
    for (int i = 0; i < 6; ++i) {
        auto_backup(pool, server, 2);
        for (auto const& name : archive_names(server / "backups")) {
            auto path = server / "backups" / name;
            fs::copy_file(path, box / "moved");
            fs::rename(box / "moved", path);
        }
        for (auto const& entry : fs::directory_iterator(server))
            if (entry.is_regular_file() && entry.path().filename() != "tarnwick.json")
                fs::remove(entry.path());
        EXPECT_LE(automatic_archives(server / "backups"), 2u) << "after backup " << i + 1;
    }
}

// The mark travels inside the archive, as its zip comment: readers other than the program's own still read the
// archive whole, and find the server's token, the archive's name and the folder's name in the comment.
TEST(WorldOwnArchives, OutsideReadersReadTheMarkedArchive)
{
    asio::thread_pool pool(2);
    Sandbox box;
    auto server = box / "servers/alpha";
    write_server_record(server);
    write_files(server, paper_world("alpha"));
    auto name = auto_backup(pool, server, 2);
    auto archive = server / "backups" / name;

    auto [tested, test_output] = run_shell("unzip -tq '" + archive.string() + "' 2>&1");
    EXPECT_EQ(tested, 0) << test_output;
    auto [read, output]
        = run_shell("python3 -c 'import json, sys, zipfile\n"
                    "z = zipfile.ZipFile(sys.argv[1])\n"
                    "assert z.testzip() is None\n"
                    "token = json.load(open(sys.argv[2]))[\"backupToken\"]\n"
                    "lines = z.comment.decode().split(\"\\n\")\n"
                    "print(len(token), (\"server \" + token) in lines, (\"file \" + sys.argv[3]) in lines,"
                    " \"folder alpha\" in lines, len(z.namelist()))' '"
            + archive.string() + "' '" + (server / "tarnwick.json").string() + "' '" + name + "' 2>&1");
    EXPECT_EQ(read, 0) << output;
    EXPECT_EQ(output, "32 True True True 7\n");

    // The program's own reader restores it as it was.
    ServerFixture f;
    write_files(f.folder(), paper_world("other"));
    fs::create_directories(f.folder() / "backups");
    fs::copy_file(archive, f.folder() / "backups" / name);
    auto restored = f.invoke("world_restore", { { "fileName", name } });
    ASSERT_TRUE(restored.ok) << restored.error;
    auto expected = paper_world("alpha");
    EXPECT_EQ(world_tree(f.folder()), (std::map<std::string, std::string>(expected.begin(), expected.end())));
}

// A data folder of an earlier version: the archives its record names as the server's own (by inode) are still
// pruned, newest kept, and the record goes once it names nothing that is left.
TEST(WorldOwnArchives, ArchivesRecordedByAnEarlierVersionArePrunedToo)
{
    asio::thread_pool pool(2);
    Sandbox box;
    auto server = box / "servers/alpha";
    write_server_record(server);
    write_files(server, paper_world("alpha"));
    std::vector<std::string> earlier;
    for (std::uint64_t s : { 1000, 2000, 3000 }) {
        earlier.push_back(world::backup_file_name(s, std::string("auto")));
        write_zip_entries(server / "backups" / earlier.back(), { { "world/level.dat", "old" } });
        ASSERT_TRUE(record_as_earlier_version(server, earlier.back()));
    }
    auto by_hand = world::backup_file_name(500, std::string("auto"));
    write_zip_entries(server / "backups" / by_hand, { { "world/level.dat", "the user's" } });

    world::prune_auto_backups(server, 2);
    EXPECT_EQ(archive_names(server / "backups"), sorted({ by_hand, earlier[1], earlier[2] }));
    auto newer = auto_backup(pool, server, 2);
    EXPECT_EQ(archive_names(server / "backups"), sorted({ by_hand, earlier[2], newer }));
    auto newest = auto_backup(pool, server, 2);
    EXPECT_EQ(archive_names(server / "backups"), sorted({ by_hand, newer, newest }));
    EXPECT_FALSE(fs::exists(server / world::own_backups_record));
}

// Zips the user drops into backups/ by hand: the world is found as an import finds it (the folder holding
// level.dat, and the folders beside it that extend its name with "_"), and comes back at the level's folders.
// Every case starts from a Paper world of other content, and the world folders afterwards hold exactly the
// archive's level, byte for byte.
TEST(WorldHandMadeArchives, RestoreTheirWorldAtTheLevelsFolders)
{
    struct Case {
        std::string name;
        Files entries;
        bool windows;
        Files expected; // the world folders' files afterwards
    };
    auto world = paper_world("zipped");
    auto under = [&](std::string const& prefix, Files files) {
        for (auto& [path, bytes] : files)
            path = prefix + path;
        return files;
    };
    auto with = [](Files a, Files const& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    Files contents; // the main world's contents with level.dat at the top
    for (auto const& [path, bytes] : world)
        if (path.rfind("world/", 0) == 0)
            contents.push_back({ path.substr(6), bytes });
    Files server_files
        = { { "server.properties", "motd=zipped\n" }, { "plugins/tool.jar", "plugin" }, { "eula.txt", "eula=true\n" } };
    Files custom_level = { { "server.properties", "level-name=island\n" }, { "island/level.dat", "island level" },
        { "island/region/r.0.0.mca", "island region" }, { "island_nether/DIM-1/r", "island nether" },
        { "world/level.dat", "an old level" } };
    // Made on Windows, where World and world_nether are one level's folders and "WORLD" is "World".
    Files from_windows = { { "World/level.dat", "windows level" }, { "World/region/r.0.0.mca", "windows region" },
        { "WORLD/playerdata/p.dat", "windows player" }, { "world_nether/level.dat", "windows nether level" },
        { "world_nether/DIM-1/r", "windows nether" }, { "World_The_End/DIM1/r", "windows end" } };

    std::vector<Case> cases = {
        { "a world's contents", contents, false, under("world/", contents) },
        { "a whole server folder", under("MyServer/", with(world, server_files)), false, world },
        { "a server folder of another level-name", under("Backup/", custom_level), false,
            { { "world/level.dat", "island level" }, { "world/region/r.0.0.mca", "island region" },
                { "world_nether/DIM-1/r", "island nether" } } },
        { "made on Windows", from_windows, true,
            { { "world/level.dat", "windows level" }, { "world/playerdata/p.dat", "windows player" },
                { "world/region/r.0.0.mca", "windows region" }, { "world_nether/DIM-1/r", "windows nether" },
                { "world_nether/level.dat", "windows nether level" }, { "world_the_end/DIM1/r", "windows end" } } },
        { "the same names made on Unix", from_windows, false,
            { { "world/level.dat", "windows level" }, { "world/region/r.0.0.mca", "windows region" },
                { "world_The_End/DIM1/r", "windows end" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ServerFixture f;
        write_files(f.folder(), paper_world("current"));
        std::ofstream(f.folder() / "server.properties") << "motd=A\n";
        write_zip_entries(f.folder() / "backups/backup-100.zip", c.entries, c.windows);

        auto restored = f.invoke("world_restore", { { "fileName", "backup-100.zip" } });
        ASSERT_TRUE(restored.ok) << restored.error;
        std::map<std::string, std::string> expected(c.expected.begin(), c.expected.end());
        EXPECT_EQ(world_tree(f.folder()), expected);
        EXPECT_FALSE(fs::exists(f.folder() / "MyServer"));
        EXPECT_FALSE(fs::exists(f.folder() / "plugins"));
        EXPECT_EQ(*read_file(f.folder() / "server.properties"), "motd=A\n");
    }
}

// The same Windows zip imported: every dimension comes along, as the restore brings it back.
TEST(WorldHandMadeArchives, AnImportOfAWindowsZipBringsEveryDimension)
{
    ServerFixture f;
    write_files(f.folder(), paper_world("current"));
    auto zip = f.sandbox() / "from-windows.zip";
    write_zip_entries(zip,
        { { "Saves\\World\\level.dat", "windows level" }, { "saves\\world\\region\\r.0.0.mca", "windows region" },
            { "Saves\\world_nether\\DIM-1\\r", "windows nether" }, { "SAVES\\WORLD_THE_END\\DIM1\\r", "windows end" } },
        true);
    auto imported = f.invoke("world_import", { { "path", zip.string() } });
    ASSERT_TRUE(imported.ok) << imported.error;
    EXPECT_EQ(world_tree(f.folder()),
        (std::map<std::string, std::string> { { "world/level.dat", "windows level" },
            { "world/region/r.0.0.mca", "windows region" }, { "world_nether/DIM-1/r", "windows nether" },
            { "world_the_end/DIM1/r", "windows end" } }));
}
