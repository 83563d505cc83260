/*
 * Drives the content commands end to end through a separate test host process. `HttpFake` plays
 * the signed-in account and `FakeModrinth` plays the catalogue, and the host finds the catalogue
 * through the endpoints file written into the sandbox. The checks cover JSON key renaming,
 * installed file sizes and the properties the pack writes.
 */
#include "core/server_config.hpp"
#include "fakes/fake_modrinth.hpp"
#include "fakes/http_fake.hpp"
#include "server/props.hpp"
#include "support/signed_in.hpp"
#include "support/support.hpp"
#include "support/testhost_process.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

// The content tab's road through the test host and its endpoints file: search, install a plugin into a Paper
// server, list it, remove it while the server is off, and apply a resource pack from the catalogue.
TEST(ContentThroughTestHost, SearchInstallListRemoveAndApply)
{
    HttpFake relay;
    // The relay answers as a signed-in account, so the host starts already signed in.
    serve_signed_in_account(relay);

    FakeModrinth modrinth;
    modrinth.set_search_reply({ { "hits",
        json::array({ { { "project_id", "worldedit" }, { "title", "WorldEdit" }, { "description", "Edit" },
            { "icon_url", modrinth.cdn() + "icon.png" }, { "downloads", 1000 }, { "author", "enginehub" } } }) } });
    modrinth.set_versions("worldedit", json::array({ modrinth.version_with_file("worldedit-7.3.jar", "plugin") }));
    auto pack = modrinth.version_with_file("Faithful.zip", "pack");
    modrinth.set_versions("faithful", json::array({ pack }));

    Sandbox sandbox;
    auto config = alpha_config();
    // A Paper kind makes "addon" mean plugins in the plugins folder.
    config.kind = "paper";
    ASSERT_TRUE(install_signed_in(sandbox, config));
    // The host reads both catalogue base addresses from this file, named by `endpoints_file`.
    sandbox.write(
        "endpoints.json", dump_compact(json { { "modrinthApi", modrinth.api() }, { "modrinthCdn", modrinth.cdn() } }));

    TestHostOptions options;
    options.data_dir = sandbox.path();
    options.api_base = relay.base();
    options.endpoints_file = sandbox / "endpoints.json";
    TestHostProcess host(options);
    ASSERT_TRUE(started_and_selected(host, 7));

    auto found = host.invoke("search_content", { { "category", "addon" }, { "query", "edit" } });
    ASSERT_TRUE(found.ok) << found.error;
    // Search hits are renamed for the client: `project_id` becomes `id` and `icon_url` becomes
    // `iconUrl`.
    EXPECT_EQ(found.value,
        json::array({ { { "id", "worldedit" }, { "title", "WorldEdit" }, { "description", "Edit" },
            { "iconUrl", modrinth.cdn() + "icon.png" }, { "downloads", 1000 }, { "author", "enginehub" } } }));

    auto installed = host.invoke("install_content", { { "category", "addon" }, { "projectId", "worldedit" } });
    ASSERT_TRUE(installed.ok) << installed.error;
    // The installed name comes from the version's file, and the size of 6 is the length of
    // "plugin".
    EXPECT_EQ(installed.value, "worldedit-7.3.jar");
    EXPECT_EQ(host.invoke("list_content", { { "category", "addon" } }).value,
        json::parse(R"([{"fileName":"worldedit-7.3.jar","size":6}])"));

    auto removed = host.invoke("remove_content", { { "category", "addon" }, { "fileName", "worldedit-7.3.jar" } });
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(host.invoke("list_content", { { "category", "addon" } }).value, json::array());

    auto applied = host.invoke("apply_resource_pack", { { "projectId", "faithful" }, { "title", "Faithful" } });
    ASSERT_TRUE(applied.ok) << applied.error;
    auto properties = sandbox / "servers/alpha/server.properties";
    EXPECT_EQ(server::read_property(properties, "resource-pack"), pack["files"][0]["url"]);
    EXPECT_EQ(server::read_property(properties, "resource-pack-sha1"), pack["files"][0]["hashes"]["sha1"]);
    // The snapshot shows the title that was applied.
    EXPECT_EQ(host.invoke("get_snapshot").value["servers"].at(0)["resourcePack"], "Faithful");
}
