/*
 * Drives world import, reset, restore and backup deletion end to end through a test host process
 * that is signed in against a fake relay, checking the server folder after each step. A sandboxed
 * Paper server with three world folders and unrelated files is built first. Snapshots of the world
 * folders, and of everything that is not world, backup or server.properties, are taken before the
 * host starts. Both snapshots are compared again after the restores.
 */
#include "core/server_config.hpp"
#include "fakes/http_fake.hpp"
#include "support/backup_owners.hpp"
#include "support/signed_in.hpp"
#include "support/support.hpp"
#include "support/testhost_process.hpp"
#include "support/zip_builder.hpp"
#include "world/backups.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Returns the fileName of the first backup whose reason matches, or an empty string when none
// does; the test asserts on that emptiness.
std::string backup_with_reason(json const& info, std::string const& reason)
{
    for (auto const& b : info["backups"])
        if (b["reason"] == reason)
            return b["fileName"];
    return {};
}

} // namespace

// Import, reset and restore through the test host as the page drives them: each leaves its "before-*"
// archive, and the server's other files never change.
TEST(WorldThroughTestHost, ImportResetAndRestoreKeepTheirBackupsAndTheServersFiles)
{
    HttpFake relay;
    serve_signed_in_account(relay);

    Sandbox sandbox;
    ASSERT_TRUE(install_signed_in(sandbox));
    auto server = sandbox / "servers/alpha";
    sandbox.write("servers/alpha/server.properties", "motd=Alpha\nlevel-seed=1\n");
    sandbox.write("servers/alpha/plugins/tool.jar", "plugin bytes");
    sandbox.write("servers/alpha/eula.txt", "eula=true\n");
    // A Paper server's world: three folders, each with its own level.dat.
    sandbox.write("servers/alpha/world/level.dat", "original");
    sandbox.write("servers/alpha/world_nether/level.dat", "nether level");
    sandbox.write("servers/alpha/world_nether/DIM-1/r.mca", "original nether");
    sandbox.write("servers/alpha/world_the_end/level.dat", "end level");
    sandbox.write("servers/alpha/world_the_end/DIM1/r.mca", "original end");
    write_zip_entries(sandbox / "map.zip", { { "MyMap/level.dat", "imported" }, { "MyMap/region/r.mca", "region" } });
    // Snapshot of the server's files that world commands must leave alone; tarnwick.json has its
    // backup token stripped so the comparison ignores that token.
    auto others = [&] {
        auto files = folder_files(server);
        std::erase_if(files, [](auto const& e) {
            return e.first.rfind("world", 0) == 0 || e.first.rfind("backups", 0) == 0 || e.first == "server.properties"
                || e.first == world::own_backups_record;
        });
        for (auto& [name, bytes] : files)
            if (name == "tarnwick.json")
                bytes = without_backup_token(bytes);
        return files;
    };
    auto others_before = others();
    auto world_before = folder_files(server);
    // Keeps only paths starting with "world", so all three folders (world, world_nether,
    // world_the_end) are compared together.
    std::erase_if(world_before, [](auto const& e) { return e.first.rfind("world", 0) != 0; });

    TestHostOptions options;
    options.data_dir = sandbox.path();
    options.api_base = relay.base();
    TestHostProcess host(options);
    ASSERT_TRUE(started_and_selected(host, 7));

    // The zip's single top folder MyMap becomes the world folder, and the nether and end folders
    // are removed.
    auto imported = host.invoke("world_import", { { "path", (sandbox / "map.zip").string() } });
    ASSERT_TRUE(imported.ok) << imported.error;
    EXPECT_EQ(folder_files(server / "world"),
        (std::vector<std::pair<std::string, std::string>> {
            { "level.dat", "imported" }, { "region/r.mca", "region" } }));
    EXPECT_FALSE(fs::exists(server / "world_nether"));
    EXPECT_FALSE(fs::exists(server / "world_the_end"));

    // The seed is given with spaces around it; the expected properties show it trimmed to 777, and
    // flat adds level-type=flat.
    auto reset = host.invoke("world_reset", { { "seed", " 777 " }, { "flat", true } });
    ASSERT_TRUE(reset.ok) << reset.error;
    EXPECT_FALSE(fs::exists(server / "world"));
    EXPECT_EQ(*read_file(server / "server.properties"), "motd=Alpha\nlevel-seed=777\nlevel-type=flat\n");

    auto info = host.invoke("world_info").value;
    EXPECT_EQ(info["exists"], false);
    EXPECT_EQ(info["flat"], true);
    // Import and reset each left one backup, found here by reason.
    auto before_import = backup_with_reason(info, "before-import");
    auto before_reset = backup_with_reason(info, "before-reset");
    ASSERT_FALSE(before_import.empty());
    ASSERT_FALSE(before_reset.empty());

    // No world now: this restore writes no "before-restore" archive.
    ASSERT_TRUE(host.invoke("world_restore", { { "fileName", before_import } }).ok);
    auto world_after = folder_files(server);
    std::erase_if(world_after, [](auto const& e) { return e.first.rfind("world", 0) != 0; });
    EXPECT_EQ(world_after, world_before) << "every world folder comes back";
    EXPECT_TRUE(backup_with_reason(host.invoke("world_info").value, "before-restore").empty());

    // A world exists this time, so this restore does write a "before-restore" archive, making
    // three backups in all.
    ASSERT_TRUE(host.invoke("world_restore", { { "fileName", before_reset } }).ok);
    EXPECT_EQ(*read_file(server / "world/level.dat"), "imported");
    EXPECT_FALSE(fs::exists(server / "world_nether"));
    info = host.invoke("world_info").value;
    EXPECT_FALSE(backup_with_reason(info, "before-restore").empty());
    EXPECT_EQ(info["backups"].size(), 3u);
    EXPECT_EQ(others(), others_before);

    // Deleting one of the three leaves two.
    auto deleted = host.invoke("world_delete_backup", { { "fileName", before_reset } });
    EXPECT_TRUE(deleted.ok) << deleted.error;
    EXPECT_EQ(host.invoke("world_info").value["backups"].size(), 2u);
}
