// Where the world and the backups folder lie, behind links: an operation that deletes the world never runs
// where that would take the backups with it.

#include "support/server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "world/archive.hpp"
#include "world/backups.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

void write(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

void world_at(fs::path const& folder, std::string const& tag)
{
    write(folder / "level.dat", tag + " level");
    write(folder / "region/r.0.0.mca", tag + " region");
}

} // namespace

// The shapes in which the backups folder and a world folder overlap once links are followed: both moved to
// one disk, the backups inside the Nether of a Paper server, the world inside the backups folder, and a
// server folder that is itself a link, reached under another spelling. Reset, restore and import each refuse
// before any change: no archive is written, none is lost, nothing is deleted.
TEST(WorldPlaces, BackupsThatOverlapAWorldAreNeverDeletedWithIt)
{
    struct Shape {
        std::string name;
        std::string world_name; // the world folder named in the refusal
        std::function<void(fs::path const& server, fs::path const& disk)> make;
    };
    std::vector<Shape> shapes = {
        { "world and backups on one disk", "world",
            [](fs::path const& server, fs::path const& disk) {
                world_at(disk / "mc", "moved");
                fs::create_directories(disk / "mc/backups");
                fs::create_directory_symlink(disk / "mc", server / "world");
                fs::create_directory_symlink(disk / "mc/backups", server / "backups");
            } },
        { "backups inside the nether", "world_nether",
            [](fs::path const& server, fs::path const& disk) {
                world_at(server / "world", "overworld");
                world_at(disk / "nether", "nether");
                fs::create_directories(disk / "nether/backups");
                fs::create_directory_symlink(disk / "nether", server / "world_nether");
                fs::create_directory_symlink("world_nether/backups", server / "backups");
            } },
        { "world inside backups", "world",
            [](fs::path const& server, fs::path const& disk) {
                world_at(disk / "kept/world", "moved");
                fs::create_directory_symlink(disk / "kept", server / "backups");
                fs::create_directory_symlink(disk / "kept/world", server / "world");
            } },
        { "the server folder is a link", "world",
            [](fs::path const& server, fs::path const& disk) {
                fs::rename(server, disk / "srv");
                fs::create_directory_symlink(disk / "srv", server);
                world_at(disk / "srv/world", "here");
                fs::create_directories(disk / "srv/world/backups");
                fs::create_directory_symlink(disk / "srv/world/backups", disk / "srv/backups");
            } },
        { "backups not made yet, its link leads into the world", "world",
            [](fs::path const& server, fs::path const& disk) {
                world_at(disk / "mc", "moved");
                fs::create_directory_symlink(disk / "mc", server / "world");
                fs::create_directory_symlink(disk / "mc/backups", server / "backups");
            } },
    };

    for (auto const& shape : shapes) {
        SCOPED_TRACE(shape.name);
        ServerFixture f;
        Sandbox disk;
        Sandbox maps;
        std::ofstream(f.folder() / "server.properties") << "motd=A\n";
        shape.make(f.folder(), disk.path());
        bool has_backups = fs::exists(f.folder() / "backups");
        if (has_backups)
            write_zip_entries(f.folder() / "backups/backup-100.zip", { { "world/level.dat", "archived" } });
        write_zip_entries(maps / "map.zip", { { "Map/level.dat", "a map" } });
        world_at(maps / "folder", "a map folder");

        auto const data_before = file_tree(f.sandbox().path());
        auto const disk_before = file_tree(disk.path());
        std::vector<std::pair<std::string, json>> commands = {
            { "world_reset", { { "seed", "1" }, { "flat", false } } },
            { "world_import", { { "path", (maps / "map.zip").string() } } },
            { "world_import", { { "path", (maps / "folder").string() } } },
        };
        if (has_backups)
            commands.push_back({ "world_restore", { { "fileName", "backup-100.zip" } } });
        for (auto const& [command, args] : commands) {
            auto r = f.invoke(command, args);
            EXPECT_EQ(r.error,
                "백업 폴더(backups)와 월드 폴더(" + shape.world_name
                    + ")가 한 곳에 겹쳐 있어서 월드를 바꿀 수 없어요. 두 폴더를 서로 다른 곳에 두어 주세요")
                << command << " " << args.dump();
            EXPECT_FALSE(f.busy());
        }
        EXPECT_EQ(file_tree(f.sandbox().path()), data_before);
        EXPECT_EQ(file_tree(disk.path()), disk_before);

        // A backup still takes the world, never the archives that lie inside it (nor the one being written).
        if (!has_backups)
            continue;
        for (int round = 0; round < 2; ++round) {
            auto r = f.invoke("world_backup");
            ASSERT_TRUE(r.ok) << r.error;
        }
        for (auto const& b : world::list_backups(f.folder())) {
            if (b.file_name == "backup-100.zip")
                continue;
            auto names = world::read_entry_names(f.folder() / "backups" / b.file_name);
            ASSERT_TRUE(names.ok()) << b.file_name;
            EXPECT_TRUE(std::find(names->begin(), names->end(), shape.world_name + "/level.dat") != names->end())
                << b.file_name;
            for (auto const& name : *names)
                EXPECT_TRUE(name.find("backup-") == std::string::npos && name.find(".tarnwick-") == std::string::npos)
                    << b.file_name << " holds " << name;
        }
    }
}

// The same server with its backups folder apart from the moved world changes the world where it leads and
// keeps every archive.
TEST(WorldPlaces, BackupsApartFromAMovedWorldStay)
{
    ServerFixture f;
    Sandbox disk;
    world_at(disk / "mc/world", "moved");
    fs::create_directories(disk / "mc/backups");
    fs::create_directory_symlink(disk / "mc/world", f.folder() / "world");
    fs::create_directory_symlink(disk / "mc/backups", f.folder() / "backups");
    write_zip_entries(f.folder() / "backups/backup-100.zip", { { "world/level.dat", "archived" } });

    ASSERT_TRUE(f.invoke("world_reset", { { "seed", "1" }, { "flat", false } }).ok);
    EXPECT_TRUE(fs::is_empty(disk / "mc/world"));
    ASSERT_TRUE(f.invoke("world_restore", { { "fileName", "backup-100.zip" } }).ok);
    EXPECT_EQ(text_or_missing(disk / "mc/world/level.dat"), "archived");
    std::vector<std::string> reasons;
    for (auto const& b : world::list_backups(f.folder()))
        reasons.push_back(b.reason.value_or(b.file_name));
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (std::vector<std::string> { "backup-100.zip", "before-reset", "before-restore" }));
}
