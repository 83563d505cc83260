/*
 * Drives the settings commands through a separate test-host process that uses the sandbox as its
 * data folder and the fake relay as its API. Each step is checked in the snapshot, and the rename,
 * memory and backups also in the stored tarnwick.json. The relay's PATCH route answers with the
 * installed record carrying whatever name was sent. A picture made with libvips before the host
 * starts is set as the server image and then cleared, and the test checks both the snapshot and
 * the icon file.
 */
#include "core/server_config.hpp"
#include "fakes/http_fake.hpp"
#include "support/signed_in.hpp"
#include "support/support.hpp"
#include "support/testhost_process.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

using namespace tarnwick;
using namespace tarnwick::test;

// The settings road through the test host: a rename and a new memory size, automatic backups, and a picture
// set and cleared, each seen in the snapshot and on disk.
TEST(SettingsThroughTestHost, NameMemoryBackupsAndPicture)
{
    HttpFake relay;
    serve_signed_in_account(relay);
    // The record is captured by value, and each reply copies it with the name taken from the
    // request body.
    relay.on("PATCH", "/api/servers/7", [record = alpha_record()](HttpFake::Request const& request) {
        auto renamed = record;
        renamed["name"] = json::parse(request.body)["name"];
        return HttpFake::Response::json(renamed);
    });

    Sandbox sandbox;
    ASSERT_TRUE(install_signed_in(sandbox));
    // libvips must be started before any image call; 0 means it started.
    ASSERT_EQ(VIPS_INIT("tarnwick-tests"), 0);
    // A 90×60 three-band black image plus one constant per band, giving a single colour.
    auto picture
        = vips::VImage::black(90, 60, vips::VImage::option()->set("bands", 3)) + std::vector<double> { 0, 128, 255 };
    // Cast to 8-bit before saving, since the sum is not 8-bit.
    picture.cast(VIPS_FORMAT_UCHAR).pngsave((sandbox / "picture.png").c_str());

    TestHostOptions options;
    options.data_dir = sandbox.path();
    options.api_base = relay.base();
    TestHostProcess host(options);
    // Waits until the host has started with server 7 selected, so later commands have a target.
    ASSERT_TRUE(started_and_selected(host, 7));
    auto server = [&] { return host.invoke("get_snapshot").value["servers"][0]; };

    auto saved = host.invoke("save_settings",
        { { "settings",
            { { "name", "새 이름" }, { "difficulty", "hard" }, { "gamemode", "survival" }, { "maxPlayers", 12 },
                { "whitelist", true }, { "memoryMb", 3072 } } } });
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(server()["name"], "새 이름");
    EXPECT_EQ(server()["memoryMb"], 3072);
    auto settings = host.invoke("get_settings").value;
    EXPECT_EQ(settings["difficulty"], "hard");
    EXPECT_EQ(settings["whitelist"], true);

    ASSERT_TRUE(host.invoke("set_auto_backup", { { "onStop", true }, { "hours", 6 }, { "keep", 10 } }).ok);
    EXPECT_EQ(server()["autoBackupOnStop"], true);
    EXPECT_EQ(server()["autoBackupHours"], 6);
    EXPECT_EQ(server()["autoBackupKeep"], 10);
    // Read straight from disk to show that the host stored the values and did not only keep them
    // in memory.
    auto stored = server::parse_server_config(read_file(sandbox / "servers/alpha/tarnwick.json").value()).value();
    EXPECT_EQ(stored.name, "새 이름");
    EXPECT_EQ(stored.memory_mb, 3072u);
    EXPECT_EQ(stored.auto_backup_keep, 10u);

    // Setting the image shows up in the snapshot as a PNG data URL and writes server-icon.png in
    // the server's folder.
    auto set = host.invoke("set_server_image", { { "path", (sandbox / "picture.png").string() } });
    ASSERT_TRUE(set.ok) << set.error;
    auto image = server()["image"];
    ASSERT_TRUE(image.is_string());
    EXPECT_TRUE(image.get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
    EXPECT_TRUE(fs::exists(sandbox / "servers/alpha/server-icon.png"));

    // Clearing sets the snapshot image to null and deletes the icon file.
    ASSERT_TRUE(host.invoke("clear_server_image").ok);
    EXPECT_TRUE(server()["image"].is_null());
    EXPECT_FALSE(fs::exists(sandbox / "servers/alpha/server-icon.png"));
}
