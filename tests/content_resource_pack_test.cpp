/*
 * Exercises the resource pack commands through a `ServerFixture`: clearing the pack, setting it
 * from an address, and applying one from the catalogue. `BodyHost` serves bodies of a chosen
 * status and size, and the digest written to `server.properties` is checked against
 * `generated_sha1` of that size. The helpers read the result three ways: the properties file on
 * disk, the stored `tarnwick.json`, and the shared state's `resource_pack`. Failed requests must
 * leave no properties file and emit no `state` event. The selection test runs the command on a
 * second thread and changes the state while the download is still in progress.
 */
#include "content/resource_pack.hpp"
#include "fakes/body_host.hpp"
#include "fakes/fake_modrinth.hpp"
#include "server/props.hpp"
#include "support/server_fixture.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

std::string properties(ServerFixture& f)
{
    // An unreadable or absent file turns into "<missing>", so a missing file never compares equal
    // to an empty one.
    auto r = read_file(f.folder() / "server.properties");
    return r ? *r : std::string("<missing>");
}

json stored_config(ServerFixture& f) { return json::parse(*read_file(f.folder() / "tarnwick.json")); }

// The shared configuration's `resourcePack` (what the next snapshot shows).
json shared_pack(ServerFixture& f)
{
    json out;
    // The state is read inside `with_state`; entry 0 is the fixture's own server, and an unset
    // pack becomes JSON null.
    f.with_state([&out](CoreState& s) {
        auto const& pack = s.servers.at(0).resource_pack;
        out = pack ? json(*pack) : json(nullptr);
    });
    return out;
}

// 300 MiB is 314,572,800 bytes: a body of exactly this size is accepted, and one byte more is
// refused as too large.
constexpr std::uint64_t mib300 = 300ull * 1024 * 1024;

} // namespace

TEST(ResourcePack, ClearWritesBothKeysEmpty)
{
    ServerFixture f(json::object(), {}, {}, false);
    f.sandbox().write("servers/alpha/server.properties", "# kept\nmotd=Alpha\n");
    auto c = f.config();
    c.resource_pack = "Old pack";
    f.set_config(c);

    auto reply = f.invoke("clear_resource_pack");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, nullptr);
    // Both keys are appended with empty values after the existing lines, so the comment and `motd`
    // survive unchanged.
    EXPECT_EQ(properties(f), "# kept\nmotd=Alpha\nresource-pack=\nresource-pack-sha1=\n");
    EXPECT_EQ(stored_config(f)["resourcePack"], nullptr);
    // A clear publishes exactly one state event.
    EXPECT_EQ(f.app().shell().events_named("state").size(), 1u);
    EXPECT_EQ(shared_pack(f), nullptr);
}

TEST(ResourcePack, AddressChecks)
{
    BodyHost host;
    host.serve("/pack.zip", { 200, 5 });
    ServerFixture f(json::object(), {}, {}, false);
    struct Case {
        std::string url;
        char const* error;
    };
    // The query is padded with 'a' until the whole address is `total` bytes long, so `total` must
    // be at least the length of the prefix. 500 bytes is accepted and 501 refused.
    auto long_url = [&](std::size_t total) {
        std::string u = host.base() + "/pack.zip?";
        return u + std::string(total - u.size(), 'a');
    };
    Case cases[] = {
        { "", "http:// 또는 https:// 로 시작하는 주소를 넣어 주세요" },
        { "HTTPS://example.com/p.zip", "http:// 또는 https:// 로 시작하는 주소를 넣어 주세요" },
        { "ftp://example.com/p.zip", "http:// 또는 https:// 로 시작하는 주소를 넣어 주세요" },
        { "file:///etc/passwd", "http:// 또는 https:// 로 시작하는 주소를 넣어 주세요" },
        { "http://", "그 주소에 연결하지 못했어요" },
        { "http://a b/p.zip", "주소가 올바르지 않아요" },
        { "http://a/p.zip\nx", "주소가 올바르지 않아요" },
        { long_url(501), "주소가 올바르지 않아요" },
        { long_url(500), nullptr },
        { "  " + host.base() + "/pack.zip \t", nullptr },
    };
    // The cases share one fixture and run in order. Each accepted address overwrites the
    // properties, so the final checks see the trimmed last case.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto reply = f.invoke("set_resource_pack_url", { { "url", c.url } });
        if (c.error) {
            EXPECT_EQ(reply.error, c.error);
        } else {
            EXPECT_TRUE(reply.ok) << reply.error;
        }
    }
    // The trimmed address is what was requested and what was written.
    EXPECT_EQ(server::read_property(f.folder() / "server.properties", "resource-pack"), host.base() + "/pack.zip");
    // `generated_sha1(5)` is the digest of the 5-byte body that `BodyHost` produced for
    // `/pack.zip`.
    EXPECT_EQ(server::read_property(f.folder() / "server.properties", "resource-pack-sha1"), generated_sha1(5));
}

TEST(ResourcePack, AddressBodies)
{
    BodyHost host;
    host.serve("/exact.zip", { 200, mib300 });
    host.serve("/over.zip", { 200, mib300 + 1 });
    host.serve("/empty.zip", { 200, 0 });
    host.serve("/gone.zip", { 404, 10 });
    host.serve("/gone-empty.zip", { 500, 0 });
    // The body is announced as 1,000,000 bytes but stops short, which has to be reported as a
    // broken download rather than as a bad file.
    host.serve("/cut.zip", { 200, 1000000, 300000 });
    host.serve("/to-file", { 302, 0, std::nullopt, "file:///etc/hostname" });
    host.serve("/to-exact", { 301, 0, std::nullopt, host.base() + "/exact.zip" });
    ServerFixture f(json::object(), {}, {}, false);
    auto set = [&](std::string const& path) {
        return f.invoke("set_resource_pack_url", { { "url", host.base() + path } });
    };
    auto sha1_written = [&] { return server::read_property(f.folder() / "server.properties", "resource-pack-sha1"); };

    struct Case {
        char const* path;
        char const* error;
    };
    Case failures[] = {
        { "/over.zip", "리소스팩이 너무 커요 (300MB까지)" },
        { "/empty.zip", "그 주소에는 파일이 없어요" },
        { "/gone.zip", "그 주소에서 파일을 받지 못했어요" },
        { "/gone-empty.zip", "그 주소에서 파일을 받지 못했어요" },
        { "/cut.zip", "내려받는 중에 연결이 끊겼어요" },
        { "/to-file", "그 주소에 연결하지 못했어요" },
    };
    // The server folder starts with no `server.properties`, so its absence after each failure
    // shows that nothing was written.
    for (auto const& c : failures) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(set(c.path).error, c.error);
        EXPECT_FALSE(fs::exists(f.folder() / "server.properties"));
    }
    EXPECT_TRUE(f.app().shell().events_named("state").empty());

    auto exact = set("/exact.zip");
    ASSERT_TRUE(exact.ok) << exact.error;
    auto expected = generated_sha1(mib300);
    EXPECT_EQ(sha1_written(), expected);
    // Setting a pack by address leaves the stored title null.
    EXPECT_EQ(stored_config(f)["resourcePack"], nullptr);

    // Redirects are followed over http.
    f.sandbox().write("servers/alpha/server.properties", "");
    ASSERT_TRUE(set("/to-exact").ok);
    EXPECT_EQ(sha1_written(), expected);
    EXPECT_EQ(server::read_property(f.folder() / "server.properties", "resource-pack"), host.base() + "/to-exact");
}

TEST(ResourcePack, AddressKeepsToTheServerSelectedAtTheStart)
{
    BodyHost host;
    // A 64 MiB body keeps the download running long enough to change the state in the middle of
    // it.
    host.serve("/pack.zip", { 200, 64 * 1024 * 1024 });
    ServerFixture f(json::object(), {}, {}, false);

    // With nothing selected nothing is fetched.
    f.with_state([](CoreState& s) { s.selected_id.reset(); });
    EXPECT_EQ(
        f.invoke("set_resource_pack_url", { { "url", host.base() + "/pack.zip" } }).error, "서버를 먼저 골라 주세요");
    EXPECT_TRUE(host.requested().empty());

    // A second server; the selection moves to it while the first one's pack downloads, and its automatic
    // backup setting changes at the same time.
    server::ServerConfig beta = f.config();
    beta.id = 8;
    beta.slug = "beta";
    ASSERT_TRUE(server::save_server_config(f.sandbox().path(), beta).ok());
    f.with_state([beta](CoreState& s) {
        s.servers.push_back(beta);
        s.selected_id = 7;
    });
    auto pending = std::async(std::launch::async, [&] {
        return f.invoke("set_resource_pack_url", { { "url", host.base() + "/pack.zip" } });
    });
    // Once the host has seen the request, the download is under way. The selection then moves to
    // beta, and alpha's backup hours change underneath the pending setter.
    ASSERT_TRUE(wait_for([&] { return !host.requested().empty(); }));
    f.with_state([](CoreState& s) {
        s.selected_id = 8;
        s.servers.at(0).auto_backup_hours = 6;
    });
    auto reply = pending.get();
    ASSERT_TRUE(reply.ok) << reply.error;

    // The digest lands in alpha's folder and beta's stays untouched; the stored hours of 6 show
    // that the setter re-read the current configuration instead of saving its starting copy.
    EXPECT_EQ(server::read_property(f.folder() / "server.properties", "resource-pack-sha1"),
        generated_sha1(64 * 1024 * 1024));
    EXPECT_FALSE(fs::exists(f.sandbox() / "servers/beta/server.properties"));
    // The setter changed only its own field of the current configuration.
    EXPECT_EQ(stored_config(f)["autoBackupHours"], 6);
}

TEST(ResourcePack, ApplyFromTheCatalogue)
{
    FakeModrinth modrinth;
    ServerFixture f(json::object(), {}, modrinth.endpoints(), false);
    auto version = modrinth.version_with_file("Faithful.zip", "pack bytes");
    modrinth.set_versions("faithful", json::array({ version }));
    auto c = f.config();
    c.auto_backup_keep = 9;
    f.set_config(c);

    // Each "가" is 3 bytes in UTF-8, giving 300 bytes. After trimming, the stored title is cut to
    // 240 bytes, which is 80 whole characters.
    std::string title;
    for (int i = 0; i < 100; ++i)
        title += "가";
    auto reply = f.invoke("apply_resource_pack", { { "projectId", "faithful" }, { "title", "  " + title + "\n" } });
    ASSERT_TRUE(reply.ok) << reply.error;
    auto file = version["files"][0];
    EXPECT_EQ(server::read_property(f.folder() / "server.properties", "resource-pack"), file["url"]);
    EXPECT_EQ(server::read_property(f.folder() / "server.properties", "resource-pack-sha1"), file["hashes"]["sha1"]);
    EXPECT_EQ(stored_config(f)["resourcePack"], title.substr(0, 80 * 3));
    // Unrelated fields such as `autoBackupKeep` survive the write.
    EXPECT_EQ(stored_config(f)["autoBackupKeep"], 9);
    EXPECT_EQ(shared_pack(f), title.substr(0, 80 * 3));
    // The version query filters by the "minecraft" loader and by the server's game version.
    EXPECT_EQ(modrinth.queries_to("/v2/project/faithful/version").at(0),
        (std::vector<std::pair<std::string, std::string>> {
            { "loaders", R"(["minecraft"])" }, { "game_versions", R"(["1.21.4"])" } }));
    // Nothing is downloaded: the catalogue's digest is taken as it is.
    EXPECT_TRUE(modrinth.http.requests_to("/cdn/Faithful.zip").empty());

    // A title of blanks is stored as an empty text, not as null; running servers are not refused.
    f.with_state([](CoreState& s) { s.status = ServerStatus::Running; });
    // U+3000 is an ideographic space, so this title trims down to nothing.
    ASSERT_TRUE(f.invoke("apply_resource_pack", { { "projectId", "faithful" }, { "title", " \u3000 " } }).ok);
    EXPECT_EQ(stored_config(f)["resourcePack"], "");
    // Applying a pack does not change the running status.
    EXPECT_EQ(f.snapshot()["status"], "running");

    // A project id containing a slash is refused.
    EXPECT_EQ(f.invoke("apply_resource_pack", { { "projectId", "a/b" }, { "title", "x" } }).error,
        "항목 정보가 올바르지 않아요");
}
