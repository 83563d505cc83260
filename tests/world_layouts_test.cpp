// Backups, restores and imports over the world layouts that real servers have, each checked as a round trip:
// the tree that comes back is compared byte for byte with the one that was backed up.

#include "support/backup_owners.hpp"
#include "support/server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "world/archive.hpp"
#include "world/backups.hpp"
#include "world/replace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sys/stat.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Path to content below a folder: a file's bytes, a link as where it leads, a pipe as such. Only the given
// folder itself is entered through a link. The game's lock files are never archived and are left out.
using Tree = std::map<std::string, std::string>;

void add_tree(Tree& out, fs::path const& folder, std::string const& prefix)
{
    for (auto const& entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        auto key = prefix.empty() ? name : prefix + "/" + name;
        auto status = entry.symlink_status();
        if (is_world_lock(entry.path()))
            continue;
        if (fs::is_symlink(status))
            out[key] = "-> " + fs::read_symlink(entry.path()).string();
        else if (fs::is_directory(status))
            add_tree(out, entry.path(), key);
        else if (fs::is_fifo(status))
            out[key] = "<pipe>";
        else if (name != "session.lock")
            out[key] = read_file(entry.path()).value();
    }
}

Tree tree(fs::path const& folder,
    std::vector<std::string> const& leave_out = { "backups", std::string(world::own_backups_record) })
{
    Tree out;
    add_tree(out, folder, "");
    if (auto record = out.find("tarnwick.json"); record != out.end())
        record->second = without_backup_token(record->second);
    std::erase_if(out, [&](auto const& e) {
        auto top = e.first.substr(0, e.first.find('/'));
        return std::find(leave_out.begin(), leave_out.end(), top) != leave_out.end();
    });
    return out;
}

// Bytes that look like game data: a compressed header, then chunks of repeated and random sectors.
std::string game_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string out = "\x1f\x8b\x08";
    while (out.size() < size) {
        bool random = rng() % 2 == 0;
        for (int i = 0; i < 4096 && out.size() < size; ++i)
            out.push_back(random ? static_cast<char>(rng()) : static_cast<char>("sector"[i % 6]));
    }
    return out;
}

void write_files(fs::path const& root, Files const& files)
{
    for (auto const& [name, bytes] : files) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name, std::ios::binary) << bytes;
    }
}

// The files of one world folder as the game writes it; `dimensions` adds the Nether and the End inside it,
// as vanilla and Fabric keep them.
Files world_files(std::string const& folder, unsigned seed, bool dimensions)
{
    Files files = {
        { folder + "/level.dat", game_bytes(900, seed) },
        { folder + "/level.dat_old", game_bytes(880, seed + 1) },
        { folder + "/session.lock", "\xe2\x98\x83" },
        { folder + "/region/r.0.0.mca", game_bytes(300'000, seed + 2) },
        { folder + "/region/r.-1.0.mca", game_bytes(9000, seed + 3) },
        { folder + "/playerdata/0f3c9a1e-4d2b-4c8e-9a77-2b1c5d6e7f80.dat", game_bytes(700, seed + 4) },
        { folder + "/data/raids.dat", game_bytes(90, seed + 5) },
    };
    if (dimensions) {
        files.push_back({ folder + "/DIM-1/region/r.0.0.mca", game_bytes(40'000, seed + 6) });
        files.push_back({ folder + "/DIM1/region/r.0.0.mca", game_bytes(30'000, seed + 7) });
    }
    return files;
}

struct Layout {
    std::string name;
    std::string properties;
    std::string level;
    // Folder name and whether the dimensions are inside it.
    std::vector<std::pair<std::string, bool>> worlds;
    // Other files of the server folder, which no world operation may touch.
    Files others;
};

void PrintTo(Layout const& layout, std::ostream* out) { *out << layout.name; }

std::vector<Layout> layouts()
{
    Files server_files = { { "eula.txt", "eula=true\n" }, { "server.jar", game_bytes(5000, 90) } };
    Files plugins = { { "plugins/tool.jar", game_bytes(3000, 91) }, { "plugins/tool/config.yml", "a: 1\n" } };
    auto with = [](Files a, Files const& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    return {
        { "vanilla", "motd=A\n", "world", { { "world", true } }, server_files },
        { "paper", "motd=A\n", "world", { { "world", false }, { "world_nether", false }, { "world_the_end", false } },
            with(server_files, plugins) },
        { "custom_level", "motd=A\nlevel-name=  Survival Island \n", "Survival Island",
            { { "Survival Island", false }, { "Survival Island_nether", false }, { "Survival Island_the_end", false } },
            with(server_files, with(plugins, world_files("world", 60, true))) },
        { "stray_copy", "motd=A\n", "world", { { "world", true }, { "world_old", true } }, server_files },
    };
}

void build(fs::path const& server, Layout const& layout)
{
    std::ofstream(server / "server.properties") << layout.properties;
    unsigned seed = 1;
    for (auto const& [folder, dimensions] : layout.worlds)
        write_files(server, world_files(folder, seed += 10, dimensions));
    write_files(server, layout.others);
}

// A hand backup through the command, answered with the new archive's name.
std::string backup(ServerFixture& f)
{
    auto before = world::list_backups(f.folder()).size();
    auto made = f.invoke("world_backup");
    EXPECT_TRUE(made.ok) << made.error;
    auto after = world::list_backups(f.folder());
    EXPECT_EQ(after.size(), before + 1);
    return after.empty() ? std::string() : after.front().file_name;
}

std::string name_with_reason(fs::path const& server, std::string const& reason)
{
    for (auto const& b : world::list_backups(server))
        if (b.reason == reason)
            return b.file_name;
    return {};
}

} // namespace

class WorldRoundTrip : public testing::TestWithParam<Layout> { };

// Back up, change every world folder (and drop one, add one), restore: the server folder is as it was.
TEST_P(WorldRoundTrip, RestoreGivesBackTheTreeThatWasBackedUp)
{
    auto const& layout = GetParam();
    ServerFixture f;
    build(f.folder(), layout);
    auto before = tree(f.folder());
    auto archive = backup(f);
    ASSERT_FALSE(archive.empty());

    for (auto const& [folder, dimensions] : layout.worlds) {
        write_files(f.folder(), { { folder + "/level.dat", "changed" }, { folder + "/region/r.9.9.mca", "new" } });
    }
    fs::remove_all(f.folder() / layout.worlds.back().first);
    write_files(f.folder(), { { layout.level + "_extra/level.dat", "added" } });
    ASSERT_NE(tree(f.folder()), before);

    auto restored = f.invoke("world_restore", { { "fileName", archive } });
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(tree(f.folder()), before);
    EXPECT_FALSE(name_with_reason(f.folder(), "before-restore").empty());
    EXPECT_FALSE(f.busy());
}

INSTANTIATE_TEST_SUITE_P(Layouts, WorldRoundTrip, testing::ValuesIn(layouts()),
    [](testing::TestParamInfo<Layout> const& info) { return info.param.name; });

// A backup taken under another `level-name` is still the world the game reads after a restore: its folders
// come back under the current name.
TEST(WorldRoundTripMore, RestoreOfABackupTakenUnderAnotherLevelName)
{
    ServerFixture f;
    auto paper = layouts()[1];
    build(f.folder(), paper);
    auto before = tree(f.folder());
    auto archive = backup(f);
    std::ofstream(f.folder() / "server.properties") << "motd=A\nlevel-name=renamed\n";
    write_files(f.folder(), { { "renamed/level.dat", "a new world" } });

    auto restored = f.invoke("world_restore", { { "fileName", archive } });
    ASSERT_TRUE(restored.ok) << restored.error;
    for (auto const& [old_name, new_name] : std::vector<std::pair<std::string, std::string>> {
             { "world", "renamed" }, { "world_nether", "renamed_nether" }, { "world_the_end", "renamed_the_end" } }) {
        Tree expected;
        for (auto const& [path, bytes] : before)
            if (path.rfind(old_name + "/", 0) == 0)
                expected[path.substr(old_name.size() + 1)] = bytes;
        EXPECT_EQ(tree(f.folder() / new_name), expected) << new_name;
    }
    EXPECT_EQ(*read_file(f.folder() / "world/level.dat"), before.at("world/level.dat"))
        << "the old folders are no world folders now and stay";
}

// This program's own backup of a Paper server, imported into another server whose level has another name:
// the overworld becomes its world, and the Nether and the End come along beside it. The same from the Paper
// server's folder itself.
TEST(WorldRoundTripMore, ImportOfAPaperBackupGivesTheOverworldAndItsDimensions)
{
    ServerFixture paper;
    build(paper.folder(), layouts()[1]);
    // A level folder of a plugin's own beside the dimensions comes along as well, from a folder as from a zip.
    write_files(paper.folder(), { { "world_resources/level.dat.txt", "a plugin's" } });
    auto archive = paper.folder() / "backups" / backup(paper);
    auto original = tree(paper.folder());

    ServerFixture other;
    std::ofstream(other.folder() / "server.properties") << "level-name=beta\n";
    write_files(other.folder(), world_files("beta", 200, true));
    write_files(other.folder(), world_files("beta_nether", 210, false));
    auto previous = tree(other.folder());

    for (auto const& source : { archive, paper.folder() }) {
        auto imported = other.invoke("world_import", { { "path", source.string() } });
        ASSERT_TRUE(imported.ok) << imported.error;
        for (auto const& [from, to] :
            std::vector<std::pair<std::string, std::string>> { { "world", "beta" }, { "world_nether", "beta_nether" },
                { "world_the_end", "beta_the_end" }, { "world_resources", "beta_resources" } }) {
            Tree expected;
            for (auto const& [path, bytes] : original)
                if (path.rfind(from + "/", 0) == 0)
                    expected[path.substr(from.size() + 1)] = bytes;
            EXPECT_EQ(tree(other.folder() / to), expected) << source << " " << to;
        }
        if (source != archive)
            continue;
        // The world it replaced is in the "before-import" archive, whole.
        auto kept = other.folder() / "backups" / name_with_reason(other.folder(), "before-import");
        ASSERT_EQ(
            run_shell("unzip -q '" + kept.string() + "' -d '" + (other.sandbox() / "previous").string() + "'").first,
            0);
        auto expected = previous;
        std::erase_if(expected, [](auto const& e) { return e.first.rfind("beta", 0) != 0; });
        EXPECT_EQ(tree(other.sandbox() / "previous"), expected);
    }
}

// A file's name here is its bytes: a world holding names with '\\' or in another encoding than UTF-8 (a map
// unpacked from an archive made on Korean Windows: CP949 bytes) comes back from its backup as it was, two
// names that differ only in such bytes included. An archive made on Windows separates folders with '\\' as
// well, and imports as the folders it names.
TEST(WorldRoundTripMore, NamesComeBackAsEachSystemWritesThem)
{
    ServerFixture f;
    auto vanilla = layouts()[0];
    build(f.folder(), vanilla);
    write_files(f.folder(),
        { { "world/datapacks/pack\\v2.zip", "pack" }, { "world/notes\\2024\\a.txt", "note" },
            { "world_nether/\\", "lone" }, { "world/data/\xb0\xa1.dat", "cp949" },
            { "world/data/\xb0\xa2.dat", "other" }, { "world/caf\xe9/notes.txt", "latin-1 folder" } });
    auto before = tree(f.folder());
    auto archive = backup(f);
    write_files(f.folder(), { { "world/level.dat", "changed" } });
    fs::remove(f.folder() / "world/datapacks/pack\\v2.zip");

    auto restored = f.invoke("world_restore", { { "fileName", archive } });
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(tree(f.folder()), before);

    auto windows = f.sandbox() / "from-windows.zip";
    write_zip_entries(windows,
        { { "saves\\mine\\level.dat", "windows world" }, { "saves\\mine\\region\\r.0.0.mca", "region" },
            { "saves\\mine\\..\\..\\escape.txt", "never" } },
        true);
    auto imported = f.invoke("world_import", { { "path", windows.string() } });
    ASSERT_TRUE(imported.ok) << imported.error;
    EXPECT_EQ(
        tree(f.folder() / "world"), (Tree { { "level.dat", "windows world" }, { "region/r.0.0.mca", "region" } }));
    EXPECT_FALSE(fs::exists(f.folder() / "escape.txt"));
    EXPECT_FALSE(fs::exists(f.folder().parent_path() / "escape.txt"));
}

// A world moved to another disk behind a link is the world: it is shown, backed up through the link, and
// restore, import and reset change it where it is, after their own archive. The link stays.
TEST(WorldLinks, AWorldBehindALinkIsChangedWhereItLeads)
{
    ServerFixture f;
    Sandbox disk;
    auto place = disk / "worlds/alpha";
    write_files(place, world_files(".", 1, true));
    std::ofstream(f.folder() / "server.properties") << "motd=A\n";
    fs::create_directory_symlink(place, f.folder() / "world");
    // A link inside the world to one of its files is what the game reads there: it is archived as that file.
    fs::create_symlink("../level.dat", place / "data/level-copy.dat");
    // A link out of the server and its world, and a pipe, are left out, each named in the console.
    disk.write("private.txt", "not the world's");
    fs::create_symlink(disk / "private.txt", place / "data/private.txt");
    ::mkfifo((place / "data/pipe").c_str(), 0644);

    auto info = f.invoke("world_info").value;
    EXPECT_EQ(info["exists"], true);
    EXPECT_GT(info["size"].get<std::uint64_t>(), 380'000u);

    auto original = tree(place);
    auto archive = backup(f);
    auto logs = f.logs();
    for (auto const& line :
        { "[Tarnwick] 백업에 넣지 않은 파일: world/data/private.txt (서버 폴더와 월드 밖을 가리키는 링크예요)",
            "[Tarnwick] 백업에 넣지 않은 파일: world/data/pipe (파일이 아니에요)" })
        EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
    auto names = world::read_entry_names(f.folder() / "backups" / archive);
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(std::count(names->begin(), names->end(), "world/data/level-copy.dat"), 1);
    EXPECT_EQ(std::count(names->begin(), names->end(), "world/data/private.txt"), 0);

    // What comes back: every file as the game read it; the left-out link and pipe were no world data.
    auto expected = original;
    expected["data/level-copy.dat"] = original.at("level.dat");
    expected.erase("data/private.txt");
    expected.erase("data/pipe");

    write_files(place, { { "level.dat", "changed" }, { "region/r.5.5.mca", "new" } });
    // No archive holds the pipe: the world is not deleted while it is there.
    auto refused = f.invoke("world_restore", { { "fileName", archive } });
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(*read_file(place / "level.dat"), "changed");
    fs::remove(place / "data/pipe");
    auto restored = f.invoke("world_restore", { { "fileName", archive } });
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_TRUE(fs::is_symlink(f.folder() / "world"));
    EXPECT_EQ(tree(place), expected);
    EXPECT_EQ(*read_file(disk / "private.txt"), "not the world's");

    write_zip_entries(disk / "map.zip", { { "Map/level.dat", "imported" }, { "Map/region/r.0.0.mca", "region" } });
    auto imported = f.invoke("world_import", { { "path", (disk / "map.zip").string() } });
    ASSERT_TRUE(imported.ok) << imported.error;
    EXPECT_TRUE(fs::is_symlink(f.folder() / "world"));
    EXPECT_EQ(tree(place), (Tree { { "level.dat", "imported" }, { "region/r.0.0.mca", "region" } }));
    auto before_import = f.folder() / "backups" / name_with_reason(f.folder(), "before-import");
    ASSERT_EQ(run_shell("unzip -q '" + before_import.string() + "' -d '" + (disk / "kept").string() + "'").first, 0);
    EXPECT_EQ(tree(disk / "kept/world"), expected);

    // A map inside the world's place would be deleted with the world before it is read.
    write_zip_entries(place / "inside.zip", { { "Map/level.dat", "x" } });
    EXPECT_EQ(f.invoke("world_import", { { "path", (place / "inside.zip").string() } }).error,
        "이 서버 폴더 안에 있는 월드는 가져올 수 없어요");
    fs::remove(place / "inside.zip");

    auto reset = f.invoke("world_reset", { { "seed", "5" }, { "flat", false } });
    ASSERT_TRUE(reset.ok) << reset.error;
    EXPECT_TRUE(fs::is_symlink(f.folder() / "world"));
    EXPECT_TRUE(fs::is_directory(place));
    EXPECT_TRUE(fs::is_empty(place));
    EXPECT_FALSE(name_with_reason(f.folder(), "before-reset").empty());
}

// A link that does not plainly lead to a world is not emptied: restore, reset and import refuse before
// anything changes, and the backup and the world info still read through it.
TEST(WorldLinks, ALinkToSomethingElseIsRefusedBeforeAnyChange)
{
    ServerFixture f;
    Sandbox disk;
    write_files(disk.path(), { { "documents/notes.txt", "mine" }, { "documents/photos/a.jpg", "jpeg" } });
    write_files(f.folder(), { { "maps/alpha/level.dat", "inside" } });
    write_zip_entries(disk / "map.zip", { { "level.dat", "map" } });
    auto archive_source = f.folder() / "backups/backup-1.zip";
    write_zip_entries(archive_source, { { "world/level.dat", "old" } });

    for (auto const& target : { disk / "documents", f.folder() / "maps/alpha" }) {
        fs::create_directory_symlink(target, f.folder() / "world");
        auto files_before = tree(f.folder());
        auto target_before = tree(target);
        for (auto const& [command, args] :
            std::vector<std::pair<std::string, json>> { { "world_reset", { { "seed", "" }, { "flat", false } } },
                { "world_restore", { { "fileName", "backup-1.zip" } } },
                { "world_import", { { "path", (disk / "map.zip").string() } } } }) {
            auto r = f.invoke(command, args);
            EXPECT_EQ(r.error,
                "링크로 옮겨 둔 월드 폴더(world)는 바꿀 수 없어요. 링크가 월드 폴더를 가리키는지 확인해 주세요")
                << command << " " << target;
            EXPECT_FALSE(f.busy());
        }
        EXPECT_EQ(tree(f.folder()), files_before) << "no archive, nothing deleted";
        EXPECT_EQ(tree(target), target_before);
        EXPECT_EQ(world::list_backups(f.folder()).size(), 1u);
        fs::remove(f.folder() / "world");
    }
}
