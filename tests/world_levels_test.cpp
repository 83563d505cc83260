// Which folders are the world when level names change: a backup restored under another `level-name`, and the
// world chosen from a server folder (or a zip of one) that holds several.

#include "support/server_fixture.hpp"
#include "support/zip_builder.hpp"
#include "world/backups.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

using Tree = std::map<std::string, std::string>;

Tree tree(fs::path const& folder)
{
    Tree out;
    for (auto const& [path, bytes] : folder_files(folder))
        out[path] = bytes;
    return out;
}

void write(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The folders directly in a server folder, other than its backups.
std::vector<std::string> top_folders(fs::path const& folder)
{
    std::vector<std::string> out;
    for (auto const& e : fs::directory_iterator(folder))
        if (e.is_directory() && e.path().filename() != "backups")
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Layout {
    std::string name;
    // The world folders' suffixes, and whether the Nether and the End are inside the main folder.
    std::vector<std::string> suffixes;
    bool dimensions_inside;
};

std::vector<Layout> const layouts = {
    { "vanilla", { "" }, true },
    { "paper", { "", "_nether", "_the_end" }, false },
};

// A world under `level` in the layout's shape; `tag` makes its bytes its own.
void make_world(fs::path const& server, Layout const& layout, std::string const& level, std::string const& tag)
{
    for (auto const& suffix : layout.suffixes) {
        auto folder = server / (level + suffix);
        write(folder / "level.dat", tag + suffix + " level");
        write(folder / "region/r.0.0.mca", std::string(20000, 'r') + tag + suffix);
        write(folder / "playerdata/0f3c9a1e.dat", tag + suffix + " player");
    }
    if (layout.dimensions_inside) {
        write(server / level / "DIM-1/region/r.0.0.mca", tag + " nether");
        write(server / level / "DIM1/region/r.0.0.mca", tag + " end");
    }
}

} // namespace

// Backed up under one `level-name`, restored under another that the first extends or is extended by: the
// archive's own folders come back under the current name, every one of them, and nothing under the old name.
TEST(WorldLevels, ARestoreUnderAnotherLevelNameGivesTheArchivesWorldItsCurrentNames)
{
    std::vector<std::pair<std::string, std::string>> switches = { { "world_2", "world" }, { "world", "world_2" } };
    for (auto const& layout : layouts) {
        for (auto const& [from, to] : switches) {
            SCOPED_TRACE(layout.name + ": " + from + " -> " + to);
            ServerFixture f;
            std::ofstream(f.folder() / "server.properties") << "motd=A\nlevel-name=" << from << "\n";
            make_world(f.folder(), layout, from, "kept");
            std::map<std::string, Tree> kept;
            for (auto const& suffix : layout.suffixes)
                kept[suffix] = tree(f.folder() / (from + suffix));
            ASSERT_TRUE(f.invoke("world_backup").ok);
            auto archive = world::list_backups(f.folder()).front().file_name;

            // The old folders went, the level was switched, and the game made a fresh world under the new name.
            for (auto const& suffix : layout.suffixes)
                fs::remove_all(f.folder() / (from + suffix));
            std::ofstream(f.folder() / "server.properties") << "motd=A\nlevel-name=" << to << "\n";
            make_world(f.folder(), layout, to, "fresh");

            auto restored = f.invoke("world_restore", { { "fileName", archive } });
            ASSERT_TRUE(restored.ok) << restored.error;
            std::vector<std::string> expected;
            for (auto const& suffix : layout.suffixes) {
                EXPECT_EQ(tree(f.folder() / (to + suffix)), kept[suffix]) << to + suffix;
                expected.push_back(to + suffix);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(top_folders(f.folder()), expected);
        }
    }
}

// A server folder chosen for an import holds its world beside stale or copied ones. The world is the level its
// own server.properties names; without one, the folder the others extend with "_", then exactly "world", then
// the first name in byte order. The same from the folder, from a zip of it and from a zip of its contents,
// whatever the order of the listing or the archive.
TEST(WorldLevels, AnImportedServerFolderGivesItsOwnLevel)
{
    struct Shape {
        std::string name;
        std::optional<std::string> properties;
        std::vector<std::string> worlds; // in archive order; each holds a level.dat naming it
        std::string chosen;
    };
    std::vector<Shape> shapes = {
        { "its level beside a stale world", "motd=S\nlevel-name=survival\n", { "world", "survival" }, "survival" },
        { "its level over one with more dimensions", "level-name= lobby \n",
            { "world", "world_nether", "world_the_end", "lobby" }, "lobby" },
        { "no level-name key", "motd=S\n", { "survival", "world" }, "world" },
        { "its level has no level.dat", "level-name=gone\n", { "other", "world", "a copy" }, "world" },
        { "copies, no properties", std::nullopt,
            { "old world", "world - \xeb\xb3\xb5\xec\x82\xac\xeb\xb3\xb8", "world" }, "world" },
        { "dimensions decide, no properties", std::nullopt, { "world", "main", "main_nether" }, "main" },
        { "byte order, no properties", std::nullopt, { "My Map", "Another", "Zed" }, "Another" },
    };

    ServerFixture f;
    Sandbox disk;
    for (auto const& shape : shapes) {
        auto source = disk / shape.name;
        std::vector<std::pair<std::string, std::string>> entries;
        if (shape.properties) {
            write(source / "server.properties", *shape.properties);
            entries.push_back({ "server.properties", *shape.properties });
        }
        for (auto const& w : shape.worlds) {
            write(source / w / "level.dat", "level of " + w);
            write(source / w / "region/r.0.0.mca", "region of " + w);
            entries.push_back({ w + "/level.dat", "level of " + w });
            entries.push_back({ w + "/region/r.0.0.mca", "region of " + w });
        }
        auto nested = entries;
        for (auto& [name, bytes] : nested)
            name = "srv/" + name;
        write_zip_entries(disk / (shape.name + ".zip"), entries);
        write_zip_entries(disk / (shape.name + " nested.zip"), nested);

        for (auto const& path : { source, disk / (shape.name + ".zip"), disk / (shape.name + " nested.zip") }) {
            auto imported = f.invoke("world_import", { { "path", path.string() } });
            ASSERT_TRUE(imported.ok) << path << ": " << imported.error;
            EXPECT_EQ(tree(f.folder() / "world"),
                (Tree {
                    { "level.dat", "level of " + shape.chosen }, { "region/r.0.0.mca", "region of " + shape.chosen } }))
                << path;
        }
    }
}
