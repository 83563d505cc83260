#include "support/os_faults.hpp"
#include "support/server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "world/backups.hpp"
#include "world/folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::world;

namespace {

void put_file(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A server with a world, an archive of another world to restore and a map to import.
struct Replaceable {
    ServerFixture f;
    Sandbox source;

    Replaceable()
    {
        put_file(f.folder() / "world/level.dat", "current level");
        put_file(f.folder() / "world/region/r.0.0.mca", "current region");
        put_file(f.folder() / "world_nether/DIM-1/r.mca", "current nether");
        write_zip_entries(f.folder() / "backups/backup-100.zip",
            { { "world/level.dat", "archived level" }, { "world/region/r.0.0.mca", "archived region" } });
        write_zip_entries(source / "map.zip", { { "Map/level.dat", "map level" } });
    }

    // The commands that replace the world, each with arguments that would succeed.
    std::vector<std::pair<std::string, json>> commands() const
    {
        return {
            { "world_reset", { { "seed", "42" }, { "flat", false } } },
            { "world_restore", { { "fileName", "backup-100.zip" } } },
            { "world_import", { { "path", (source / "map.zip").string() } } },
        };
    }
};

} // namespace

// A `server.properties` that the program will not rewrite (a broken \u escape, which the game refuses the file
// for, or a folder in its place) is refused before the "before-*" archive and before the world is deleted: a
// reset that deleted first could never write its seed, and a restore or an import would put the world under a
// level that the file does not say.
TEST(WorldReplace, ASettingsFileThatCannotBeRewrittenRefusesBeforeAnyChange)
{
    struct Shape {
        std::string name;
        std::function<void(fs::path const&)> make;
        std::string sentence;
    };
    std::vector<Shape> shapes = {
        { "broken escape", [](fs::path const& file) { put_file(file, "level-name=world\nmotd=\\u12G4\n"); },
            "server.properties 파일에 잘못된 \\u 표기가 있어서 바꾸지 못했어요" },
        { "folder", [](fs::path const& file) { fs::create_directories(file / "inside"); },
            "server.properties 파일을 읽거나 쓸 수 없어서 바꾸지 못했어요" },
    };
    for (auto const& shape : shapes) {
        Replaceable r;
        fs::remove_all(r.f.folder() / "server.properties");
        shape.make(r.f.folder() / "server.properties");
        auto before = file_tree(r.f.folder());
        for (auto const& [command, args] : r.commands()) {
            SCOPED_TRACE(shape.name + ", " + command);
            auto reply = r.f.invoke(command, args);
            EXPECT_EQ(reply.error, shape.sentence);
            EXPECT_EQ(file_tree(r.f.folder()), before) << "no archive written, nothing deleted";
            EXPECT_FALSE(r.f.busy());
        }
        // Once the file is one the program writes, the same reset goes through and writes its seed.
        fs::remove_all(r.f.folder() / "server.properties");
        put_file(r.f.folder() / "server.properties", "motd=x\n");
        ASSERT_TRUE(r.f.invoke("world_reset", { { "seed", "42" }, { "flat", false } }).ok);
        EXPECT_EQ(text_or_missing(r.f.folder() / "server.properties"), "motd=x\nlevel-seed=42\nlevel-type=default\n");
        EXPECT_FALSE(fs::exists(r.f.folder() / "world"));
    }
}

// Two copies of the program on one data folder: while another process holds a world operation on the server
// folder, every guarded command of this one refuses with the busy sentence and changes nothing; once that
// process has ended, the same command goes through. A staging folder of that process stays while it works, and
// once it has ended is what a crash would leave: the next operation removes it.
TEST(WorldReplace, AWorldOperationOfAnotherProcessRefusesUntilItEnds)
{
    Replaceable r;
    auto folder = r.f.folder();
    int held[2];
    int done[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other copy: takes the lock as its guard does, says so, and keeps it until told.
        auto lock = lock_server_folder(folder);
        char byte = lock.ok() ? 'y' : 'n';
        [[maybe_unused]] auto w = ::write(held[1], &byte, 1);
        [[maybe_unused]] auto r2 = ::read(done[0], &byte, 1);
        ::_exit(lock.ok() ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    // The other copy's restore is putting its archive together; beside it a folder of the user's named like the
    // program's, and a link of that form to a folder elsewhere.
    put_file(folder / ".tarnwick-restore-4194000-3/0/level.dat", "staged level");
    put_file(folder / ".tarnwick-import-notes/x", "the user's");
    put_file(r.source / "elsewhere/x", "kept");
    fs::create_directory_symlink(r.source / "elsewhere", folder / ".tarnwick-import-7-7");

    auto before = file_tree(folder);
    auto commands = r.commands();
    commands.emplace_back("world_backup", json::object());
    for (auto const& [command, args] : commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(r.f.invoke(command, args).error, "다른 작업이 진행 중이에요");
        EXPECT_FALSE(r.f.busy());
    }
    EXPECT_EQ(file_tree(folder), before);

    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto restored = r.f.invoke("world_restore", { { "fileName", "backup-100.zip" } });
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(text_or_missing(folder / "world/level.dat"), "archived level");
    // Once the lock is this operation's, no other copy is putting a world together here: the staging folder is
    // what a crash left, and goes. Nothing else of that name does.
    EXPECT_FALSE(fs::exists(folder / ".tarnwick-restore-4194000-3"));
    EXPECT_EQ(text_or_missing(folder / ".tarnwick-import-notes/x"), "the user's");
    EXPECT_TRUE(fs::is_symlink(folder / ".tarnwick-import-7-7"));
    EXPECT_EQ(text_or_missing(r.source / "elsewhere/x"), "kept");
    // And the lock is given back when the operation ends: another process takes it at once.
    pid_t again = ::fork();
    ASSERT_GE(again, 0);
    if (again == 0)
        ::_exit(lock_server_folder(folder).ok() ? 0 : 1);
    ASSERT_EQ(::waitpid(again, &status, 0), again);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock outlived the restore";
}

// A single-player save whose data packs are shared by a link to a folder beside it: the import copies what the
// game reads through each link (the folder's files, a linked file's bytes), and leaves out, naming each in the
// console, a link to nothing and the links that would copy a folder into itself.
TEST(WorldReplace, AnImportedFolderIsReadThroughItsLinks)
{
    Replaceable r;
    auto saves = r.source / "saves";
    put_file(saves / "MySave/level.dat", "map level");
    put_file(saves / "MySave/region/r.0.0.mca", "map region");
    put_file(saves / "MySave/session.lock", "lock");
    put_file(saves / "shared-packs/pack/pack.mcmeta", "meta");
    put_file(saves / "icon.png", "icon");
    fs::create_directory_symlink("../shared-packs", saves / "MySave/datapacks");
    fs::create_symlink("../icon.png", saves / "MySave/icon.png");
    fs::create_symlink("../missing", saves / "MySave/gone");
    fs::create_directory_symlink(".", saves / "MySave/self");
    fs::create_directory_symlink("../MySave", saves / "shared-packs/back");

    auto reply = r.f.invoke("world_import", { { "path", (saves / "MySave").string() } });
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(file_tree(r.f.folder() / "world"),
        (std::map<std::string, std::string> {
            { "datapacks", "<folder>" },
            { "datapacks/pack", "<folder>" },
            { "datapacks/pack/pack.mcmeta", "meta" },
            { "icon.png", "icon" },
            { "level.dat", "map level" },
            { "region", "<folder>" },
            { "region/r.0.0.mca", "map region" },
        }));
    EXPECT_FALSE(fs::exists(r.f.folder() / "world_nether")) << "the current world is replaced whole";
    std::vector<std::string> named;
    for (auto const& line : r.f.logs())
        if (line.starts_with("[Tarnwick] 가져오지 않은 파일: "))
            named.push_back(line);
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named,
        (std::vector<std::string> {
            "[Tarnwick] 가져오지 않은 파일: datapacks/back (이미 복사하는 폴더를 가리키는 링크예요)",
            "[Tarnwick] 가져오지 않은 파일: gone (가리키는 곳이 없는 링크예요)",
            "[Tarnwick] 가져오지 않은 파일: self (이미 복사하는 폴더를 가리키는 링크예요)",
        }));
    auto listed = list_backups(r.f.folder());
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](auto const& b) { return b.reason == "before-import"; }));
}

// Whatever can fail in reading a map fails before the "before-import" archive and before the world is deleted:
// a damaged archive, a folder that cannot be read whole, a level.dat that is no file once read. Nothing of the
// attempt stays in the server folder.
TEST(WorldReplace, AMapThatCannotBeReadLeavesTheWorldAsItWas)
{
    Replaceable r;
    OsFaultGuard faults;
    write_zip_entries(r.source / "damaged.zip", { { "Map/level.dat", std::string(5000, 'L') } });
    {
        std::fstream damaged(r.source / "damaged.zip", std::ios::in | std::ios::out | std::ios::binary);
        damaged.seekp(30 + 14 + 3);
        damaged.put('\x55');
    }
    put_file(r.source / "unreadable/level.dat", "map level");
    put_file(r.source / "unreadable/region/r.0.0.mca", "map region");
    put_file(r.source / "pipe/region/r.0.0.mca", "map region");
    ::mkfifo((r.source / "pipe/fifo").c_str(), 0644);
    fs::create_symlink("fifo", r.source / "pipe/level.dat");

    struct Case {
        std::string source;
        std::string sentence;
    };
    std::vector<Case> cases = {
        { "damaged.zip", "맵 파일을 풀지 못했어요" },
        { "unreadable", "맵 폴더를 복사하지 못했어요" },
        { "pipe", "이 폴더에는 마인크래프트 월드(level.dat)가 들어 있지 않아요" },
    };
    auto before = file_tree(r.f.folder());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.source);
        fail_readdir({ r.source / "unreadable/region", 0, 0, 100, false });
        auto reply = r.f.invoke("world_import", { { "path", (r.source / c.source).string() } });
        clear_os_faults();
        EXPECT_EQ(reply.error, c.sentence);
        EXPECT_EQ(file_tree(r.f.folder()), before) << "no archive, no deletion, no staged copy left";
        EXPECT_FALSE(r.f.busy());
    }
}
