#include "core/server_config.hpp"
#include "fakes/http_fake.hpp"
#include "support/signed_in.hpp"
#include "support/support.hpp"
#include "world/backups.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// The paths whose entry differs between two trees (added, removed or changed).
std::vector<std::string> changed(
    std::map<std::string, std::string> const& before, std::map<std::string, std::string> const& after)
{
    std::vector<std::string> out;
    for (auto const& [path, bytes] : before) {
        auto it = after.find(path);
        if (it == after.end() || it->second != bytes)
            out.push_back(path);
    }
    for (auto const& [path, bytes] : after)
        if (!before.contains(path))
            out.push_back(path);
    return out;
}

struct Record {
    std::int64_t id;
    std::string slug;
    std::string folder;
    std::string level_dat;
};

// Servers whose folder is not named by their slug, as users leave them: a server deleted and made again under
// its slug while the old folder was kept (two records, one slug), and a folder the user renamed.
std::vector<Record> const records = {
    { 9, "gamma", "gamma", "the world of server nine" },
    { 10, "gamma", "gamma-old", "server ten's world, kept from before" },
    { 11, "delta", "delta-2024", "eleven" },
};

void make_servers(Sandbox const& box)
{
    for (auto const& r : records) {
        auto config = alpha_config();
        config.id = r.id;
        config.slug = r.slug;
        config.name = "Server " + std::to_string(r.id);
        box.write("servers/" + r.folder + "/tarnwick.json", server::server_config_text(config));
        box.write("servers/" + r.folder + "/server.properties", "motd=" + config.name + "\n");
        box.write("servers/" + r.folder + "/world/level.dat", r.level_dat);
        box.write("servers/" + r.folder + "/world/region/r.0.0.mca", r.level_dat + r.level_dat);
    }
}

void select(TestApp& app, std::int64_t id)
{
    run_sync(app.core().executor, [&]() -> awaitable<void> {
        auto s = co_await app.core().state.lock();
        s->selected_id = id;
    }());
}

// Runs a command for the selected server and checks that it changed something, and only inside that server's
// own folder.
void act_within(TestApp& app, Sandbox const& box, Record const& r, std::string const& command, json args = {})
{
    auto before = file_tree(box / "servers");
    auto reply = app.invoke(command, args.is_null() ? json::object() : args);
    ASSERT_TRUE(reply.ok) << r.folder << " " << command << ": " << reply.error;
    auto differs = changed(before, file_tree(box / "servers"));
    EXPECT_FALSE(differs.empty()) << r.folder << " " << command;
    for (auto const& path : differs)
        EXPECT_TRUE(path.starts_with(r.folder + "/")) << r.folder << " " << command << " changed " << path;
}

} // namespace

// Each server acts on the folder it was found in: world information, a backup, the settings, a reset and a
// restore of server 10 never reach server 9's folder of the same slug, and a renamed folder is its server's
// own, before and after a restart of the core.
TEST(FolderRecords, EachServerActsOnTheFolderItWasFoundIn)
{
    Sandbox box;
    make_servers(box);

    {
        TestApp app(box.path(), std::string());
        for (auto const& r : records) {
            select(app, r.id);
            auto info = app.invoke("world_info");
            ASSERT_TRUE(info.ok) << info.error;
            EXPECT_EQ(info.value["exists"], true) << r.folder;
            EXPECT_EQ(info.value["size"], 3 * r.level_dat.size()) << r.folder;
            act_within(app, box, r, "world_backup");
            act_within(app, box, r, "save_settings",
                { { "settings",
                    { { "name", "Server " + std::to_string(r.id) }, { "difficulty", "hard" },
                        { "gamemode", "creative" }, { "maxPlayers", 30 + r.id }, { "whitelist", true },
                        { "memoryMb", 3072 } } } });
            EXPECT_NE(text_or_missing(box / "servers" / r.folder / "server.properties")
                          .find("max-players=" + std::to_string(30 + r.id) + "\n"),
                std::string::npos)
                << r.folder;
            act_within(app, box, r, "set_auto_backup", { { "onStop", true }, { "hours", 0 }, { "keep", r.id } });
        }
    }

    // A new core finds the same folders and keeps to them.
    TestApp app(box.path(), std::string());
    for (auto const& r : records) {
        select(app, r.id);
        auto info = app.invoke("world_info");
        ASSERT_TRUE(info.ok) << info.error;
        ASSERT_EQ(info.value["backups"].size(), 1u) << r.folder << info.value.dump();
        auto config = server::parse_server_config(text_or_missing(box / "servers" / r.folder / "tarnwick.json"));
        ASSERT_TRUE(config.ok()) << r.folder;
        EXPECT_EQ(config->auto_backup_keep, static_cast<std::uint32_t>(r.id)) << r.folder;
        EXPECT_EQ(config->memory_mb, 3072u) << r.folder;

        auto const world = file_tree(box / "servers" / r.folder / "world");
        act_within(app, box, r, "world_reset", { { "seed", "" }, { "flat", false } });
        EXPECT_FALSE(fs::exists(box / "servers" / r.folder / "world")) << r.folder;
        auto archive = info.value["backups"][0]["fileName"].get<std::string>();
        act_within(app, box, r, "world_restore", { { "fileName", archive } });
        EXPECT_EQ(file_tree(box / "servers" / r.folder / "world"), world) << r.folder;
    }
    // No folder named by a slug alone was made.
    EXPECT_FALSE(fs::exists(box / "servers/delta"));
}

// Deleting a server moves the folder it was found in to `_deleted`, never the folder of another server of the
// same slug; a record not installed here neither moves nor installs over an installed server's folder.
TEST(FolderRecords, DeleteMovesOnlyTheServersOwnFolder)
{
    Sandbox box;
    make_servers(box);
    HttpFake relay;
    store_session_token(box.path());
    TestApp app(box.path(), relay.base());
    ASSERT_TRUE(app.wait_for_start_up_refresh());
    std::vector<account::RemoteServer> remote;
    for (auto const& r : records)
        remote.push_back({ r.id, r.slug, "Server " + std::to_string(r.id), "", r.slug + ".relay.test" });
    // Made again on another PC under server nine's slug, not installed here.
    remote.push_back({ 12, "gamma", "Server 12", "", "gamma2.relay.test" });
    run_sync(app.core().executor, [&]() -> awaitable<void> {
        auto s = co_await app.core().state.lock();
        s->token = "tok";
        s->session = SessionState::SignedIn;
        s->remote_servers = remote;
    }());
    for (auto id : { 10, 11, 12 })
        relay.on("DELETE", "/api/servers/" + std::to_string(id), HttpFake::Response::json(json::object()));

    auto const gamma = file_tree(box / "servers/gamma");
    // Nor is the record made again installed over server nine's folder.
    auto install = app.invoke("install_server",
        { { "id", 12 }, { "kind", "paper" }, { "version", "1.21.4" }, { "memoryMb", 2048 }, { "eula", true } });
    EXPECT_EQ(install.error, "이 PC에 같은 주소 이름의 서버 폴더가 이미 있어요");
    for (auto id : { 10, 11, 12 }) {
        auto r = app.invoke("delete_server", { { "id", id } });
        ASSERT_TRUE(r.ok) << id << ": " << r.error;
    }
    EXPECT_EQ(file_tree(box / "servers/gamma"), gamma);
    EXPECT_FALSE(fs::exists(box / "servers/gamma-old"));
    EXPECT_FALSE(fs::exists(box / "servers/delta-2024"));
    std::vector<std::string> archived;
    for (auto const& e : fs::directory_iterator(box / "servers/_deleted"))
        archived.push_back(text_or_missing(e.path() / "world/level.dat"));
    std::sort(archived.begin(), archived.end());
    EXPECT_EQ(archived, (std::vector<std::string> { records[2].level_dat, records[1].level_dat }));
}
