/*
 * Exercises the content catalogue end to end against a fake Modrinth service: how searches become
 * requests, how search and version replies are read, which project ids are accepted, and how a
 * chosen file is downloaded and checked into the server's folder. CatalogueFixture pairs a
 * FakeModrinth with a ServerFixture pointed at the fake's endpoints. Command tests change the
 * server kind, call "search_content" or "install_content" through the fixture, then inspect the
 * requests the fake recorded and the files left on disk. The parsers read_search_reply,
 * pick_project_file and is_valid_project_id are also called directly with hand-built JSON bodies.
 */
#include "content/catalogue.hpp"
#include "fakes/fake_modrinth.hpp"
#include "install/download.hpp"
#include "support/server_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

using namespace tarnwick;
using namespace tarnwick::content;
using namespace tarnwick::test;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Builds one search hit with a fixed title, description, download count and author. With the
// default null icon the "icon_url" key is present and null; a discarded value leaves the key out,
// and any other value is stored as given.
json hit(std::string id, json icon = nullptr)
{
    json h = { { "project_id", id }, { "title", "T " + id }, { "description", "D" }, { "downloads", 12 },
        { "author", "kim" } };
    if (!icon.is_discarded())
        h["icon_url"] = icon;
    return h;
}

// Names in a folder that are not `keep`: leftovers of temporary files.
std::vector<std::string> other_files(fs::path const& folder, std::string const& keep)
{
    std::vector<std::string> out;
    // The folder must exist, since std::filesystem::directory_iterator throws otherwise; callers
    // only use it after an install has created the folder.
    for (auto const& e : fs::directory_iterator(folder))
        if (e.path().filename() != keep)
            out.push_back(e.path().filename().string());
    return out;
}

// The member order matters: modrinth is declared first, so it is constructed before server reads
// modrinth.endpoints() in its initializer.
struct CatalogueFixture {
    FakeModrinth modrinth;
    ServerFixture server { json::object(), {}, modrinth.endpoints(), false };

    // Copies the current config, replaces only the kind and writes the whole config back, so each
    // case below can switch the server type without rebuilding the fixture.
    void set_kind(std::string kind)
    {
        auto c = server.config();
        c.kind = std::move(kind);
        server.set_config(c);
    }
};

} // namespace

TEST(ContentSearch, QueryAndFacetsPerKind)
{
    CatalogueFixture f;
    struct Case {
        char const* kind;
        char const* category;
        char const* query;
        Pairs expected;
    };
    Case cases[] = {
        { "paper", "addon", "  world edit ",
            { { "query", "world edit" }, { "limit", "24" }, { "index", "relevance" },
                { "facets",
                    R"([["project_type:plugin"],["versions:1.21.4"],["categories:paper","categories:purpur","categories:spigot","categories:bukkit"]])" } } },
        { "fabric", "addon", "",
            { { "query", "" }, { "limit", "24" }, { "index", "downloads" },
                { "facets",
                    R"([["project_type:mod"],["versions:1.21.4"],["categories:fabric"],["server_side:required","server_side:optional"]])" } } },
        { "neoforge", "addon", "\u3000 ",
            { { "query", "" }, { "limit", "24" }, { "index", "downloads" },
                { "facets",
                    R"([["project_type:mod"],["versions:1.21.4"],["categories:neoforge"],["server_side:required","server_side:optional"]])" } } },
        { "vanilla", "datapack", "tree",
            { { "query", "tree" }, { "limit", "24" }, { "index", "relevance" },
                { "facets", R"([["project_type:datapack"],["versions:1.21.4"]])" } } },
        { "forge", "resourcepack", "",
            { { "query", "" }, { "limit", "24" }, { "index", "downloads" },
                { "facets", R"([["project_type:resourcepack"],["versions:1.21.4"]])" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.category);
        f.set_kind(c.kind);
        // Clearing before each case makes queries_to see only the request this case sent, so the
        // size check of one is meaningful.
        f.modrinth.http.clear_requests();
        auto reply = f.server.invoke("search_content", { { "category", c.category }, { "query", c.query } });
        ASSERT_TRUE(reply.ok) << reply.error;
        auto queries = f.modrinth.queries_to("/v2/search");
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(queries[0], c.expected);
    }
    // Spaces inside the query travel as "+", the rest of the form encoding as %XX.
    f.modrinth.http.clear_requests();
    // For "a b,c" the space becomes "+" and the comma "%2C", and "limit" follows "query" in the
    // encoded string.
    ASSERT_TRUE(f.server.invoke("search_content", { { "category", "datapack" }, { "query", "a b,c" } }).ok);
    EXPECT_TRUE(f.modrinth.http.requests_to("/v2/search").at(0).query.starts_with("query=a+b%2Cc&limit=24&"));

    // Vanilla has no plugins: refused before any request.
    f.set_kind("vanilla");
    f.modrinth.http.clear_requests();
    // Addon searches on vanilla must fail before the HTTP layer is reached, which the empty
    // request list below confirms.
    auto refused = f.server.invoke("search_content", { { "category", "addon" }, { "query", "" } });
    EXPECT_EQ(refused.error, "바닐라 서버는 플러그인이나 모드를 쓸 수 없어요");
    EXPECT_TRUE(f.modrinth.http.requests().empty());
}

TEST(ContentSearch, ReplyReading)
{
    std::string const prefix = "https://cdn.modrinth.com/";
    // Serializes each reply compactly so the reader parses the same text a network body would
    // carry.
    auto read = [&](json const& reply) { return read_search_reply(dump_compact(reply), prefix); };

    // Icons: only addresses on the content-delivery prefix are kept; the hit stays either way.
    json icons = { { "total_hits", 9 },
        { "hits",
            json::array({ hit("a", "https://cdn.modrinth.com/data/a/icon.png"), hit("b", nullptr),
                hit("c", json(json::value_t::discarded)), hit("d", "https://example.com/icon.png"),
                hit("e", "http://cdn.modrinth.com/data/e.png"), hit("f", "https://cdn.modrinth.com.evil/x.png"),
                hit("g", "https://cdn.modrinth.com") }) } };
    // An unknown key must not break parsing, and the expected JSON below shows it is not carried
    // into the output.
    icons["hits"][0]["extra"] = "ignored";
    auto hits = read(icons);
    ASSERT_TRUE(hits) << hits.failure().diagnostic();
    ASSERT_EQ(hits->size(), 7u);
    // The output renames project_id to id and icon_url to iconUrl, and drops total_hits.
    EXPECT_EQ(to_json(hits->at(0)),
        json::parse(R"({"id":"a","title":"T a","description":"D","iconUrl":"https://cdn.modrinth.com/data/a/icon.png",
            "downloads":12,"author":"kim"})"));
    for (std::size_t i = 1; i < hits->size(); ++i)
        EXPECT_FALSE(hits->at(i).icon_url) << hits->at(i).id;

    // A reply with an empty hits array and no total_hits is accepted: only "hits" is required at
    // the top level.
    EXPECT_TRUE(read({ { "hits", json::array() } }));

    struct Bad {
        char const* what;
        std::string body;
    };
    // Builds a one-hit body where `key` is replaced by `value`, or removed entirely when `value`
    // is discarded.
    auto with = [](char const* key, json value) {
        json h = hit("x");
        if (value.is_discarded())
            h.erase(key);
        else
            h[key] = value;
        return dump_compact(json { { "hits", json::array({ h }) } });
    };
    // Together these cases pin down the rules. "hits" must be an array. description must be a
    // present string. downloads must be a non-negative integer, so "12", -1 and 1.5 all fail.
    // icon_url must be a string or null. A repeated key in one object rejects the whole reply.
    Bad bad[] = {
        { "no hits", R"({"total_hits":0})" },
        { "hits not a list", R"({"hits":{}})" },
        { "no description", with("description", json(json::value_t::discarded)) },
        { "null description", with("description", nullptr) },
        { "downloads as text", with("downloads", "12") },
        { "negative downloads", with("downloads", -1) },
        { "fractional downloads", with("downloads", 1.5) },
        { "icon of another type", with("icon_url", 5) },
        { "a key twice",
            R"({"hits":[{"project_id":"x","project_id":"y","title":"t","description":"d","downloads":1,"author":"a"}]})" },
        { "not JSON", "<html>" },
    };
    for (auto const& b : bad) {
        SCOPED_TRACE(b.what);
        EXPECT_FALSE(read_search_reply(b.body, prefix));
    }
}

TEST(ContentSearch, Failures)
{
    CatalogueFixture f;
    f.modrinth.set_search_reply({ { "hits", json::array({ hit("a", "ftp://x") }) } });
    auto ok = f.server.invoke("search_content", { { "category", "addon" }, { "query", "" } });
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.value.at(0)["iconUrl"], nullptr);

    // A 503 status gives the fetch-failure message, which differs from the parse-failure message
    // the next case expects for a hit missing its fields.
    f.modrinth.set_search_reply({ { "message", "down" } }, 503);
    EXPECT_EQ(f.server.invoke("search_content", { { "category", "addon" }, { "query", "" } }).error,
        "목록을 가져오지 못했어요");
    f.modrinth.set_search_reply(json::parse(R"({"hits":[{"project_id":"x"}]})"));
    EXPECT_EQ(
        f.server.invoke("search_content", { { "category", "addon" }, { "query", "" } }).error, "목록을 읽지 못했어요");

    // Nothing listens on the API's address.
    Endpoints closed = f.modrinth.endpoints();
    // Port 1 on loopback has no listener, so the connection itself fails and the reply carries the
    // connectivity message instead of either message above.
    closed.modrinth_api = "http://127.0.0.1:1/v2";
    ServerFixture unreachable(json::object(), {}, closed, false);
    EXPECT_EQ(unreachable.invoke("search_content", { { "category", "addon" }, { "query", "" } }).error,
        "인터넷 연결을 확인해 주세요");
}

TEST(ContentLookup, ProjectIds)
{
    struct Case {
        std::string id;
        bool ok;
    };
    // The cases show the accepted form: 1 to 64 characters of ASCII letters, digits, "-" and "_".
    // Dots, slashes, spaces, non-ASCII, "%" and an embedded NUL are all refused. The
    // three-argument string constructor keeps the NUL; a plain C string would stop at "a".
    Case cases[] = { { "AANobbMI", true }, { std::string(64, 'a'), true }, { "a-b_C9", true }, { "", false },
        { std::string(65, 'a'), false }, { "a.b", false }, { "a/b", false }, { "a b", false }, { "한", false },
        { "a%2F", false }, { std::string("a\0b", 3), false } };
    for (auto const& c : cases)
        EXPECT_EQ(is_valid_project_id(c.id), c.ok) << c.id;

    // A refused id sends no request.
    CatalogueFixture f;
    // "../search" would otherwise reach the request path, so it must be refused before any request
    // is sent.
    auto reply = f.server.invoke("install_content", { { "category", "addon" }, { "projectId", "../search" } });
    EXPECT_EQ(reply.error, "항목 정보가 올바르지 않아요");
    EXPECT_TRUE(f.modrinth.http.requests().empty());
}

TEST(ContentLookup, PicksTheFile)
{
    std::string const cdn = "https://cdn.modrinth.com/";
    auto file = [&](std::string name, bool primary, std::string host = "https://cdn.modrinth.com/") {
        return json { { "url", host + "data/" + name }, { "filename", name }, { "primary", primary },
            { "hashes", { { "sha1", "s1" }, { "sha512", "s512" } } } };
    };
    auto version = [](json files) { return json { { "files", std::move(files) } }; };
    struct Case {
        char const* what;
        json reply;
        char const* chosen; // nullptr: refused with `error`
        std::string error;
    };
    // Selection walks the versions in order and uses the first one that has files. Within it, the
    // first file with primary true wins, falling back to the first file. The whole reply is still
    // validated, so a malformed later version fails even after a file was chosen. Only the chosen
    // file's URL is checked against the prefix, and sha512 must be present while primary must be a
    // boolean.
    Case cases[] = {
        { "first version without files is skipped",
            json::array({ version(json::array()), version(json::array({ file("b.jar", false) })) }), "b.jar", "" },
        { "no primary file: the first",
            json::array({ version(json::array({ file("a.jar", false), file("b.jar", false) })) }), "a.jar", "" },
        { "the first primary, even after a non-primary one",
            json::array({ version(json::array({ file("a.jar", false), file("b.jar", true), file("c.jar", true) })) }),
            "b.jar", "" },
        { "empty reply", json::array(), nullptr, "마인크래프트 1.21.4용 파일이 아직 없어요" },
        { "only empty versions", json::array({ version(json::array()) }), nullptr,
            "마인크래프트 1.21.4용 파일이 아직 없어요" },
        { "chosen file off the prefix, though another is on it",
            json::array(
                { version(json::array({ file("a.jar", true, "https://evil.example/"), file("b.jar", false) })) }),
            nullptr, "알 수 없는 내려받기 주소예요" },
        { "prefix-alike host",
            json::array({ version(json::array({ file("a.jar", true, "https://cdn.modrinth.com.evil/") })) }), nullptr,
            "알 수 없는 내려받기 주소예요" },
        { "a later version is malformed",
            json::array({ version(json::array({ file("a.jar", true) })), version(json::array({ json::object() })) }),
            nullptr, "정보를 읽지 못했어요" },
        { "hashes without sha512",
            json::array({ version(json::array({ json { { "url", cdn + "x" }, { "filename", "x.jar" },
                { "primary", true }, { "hashes", { { "sha1", "s" } } } } })) }),
            nullptr, "정보를 읽지 못했어요" },
        { "primary as text",
            json::array({ version(json::array({ json { { "url", cdn + "x" }, { "filename", "x.jar" },
                { "primary", "yes" }, { "hashes", { { "sha1", "s" }, { "sha512", "t" } } } } })) }),
            nullptr, "정보를 읽지 못했어요" },
        { "not a list", json::object(), nullptr, "정보를 읽지 못했어요" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The game version passed here also appears in the "no file yet" message the empty cases
        // expect.
        auto picked = pick_project_file(dump_compact(c.reply), "1.21.4", cdn);
        if (c.chosen) {
            ASSERT_TRUE(picked) << picked.failure().diagnostic();
            EXPECT_EQ(picked->filename, c.chosen);
        } else {
            ASSERT_FALSE(picked);
            EXPECT_EQ(picked.failure().message(), c.error);
        }
    }
}

TEST(ContentInstall, DownloadsVerifiedIntoTheFolder)
{
    CatalogueFixture f;
    // The version lookup carries loaders and game_versions as JSON arrays. For the default kind,
    // the expected query shows four loaders and reply.value is the bare filename.
    f.modrinth.set_versions("worldedit", json::array({ f.modrinth.version_with_file("WorldEdit.jar", "jar v1") }));
    auto reply = f.server.invoke("install_content", { { "category", "addon" }, { "projectId", "worldedit" } });
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, "WorldEdit.jar");
    auto plugins = f.server.folder() / "plugins";
    EXPECT_EQ(text_or_missing(plugins / "WorldEdit.jar"), "jar v1");
    auto lookup = f.modrinth.queries_to("/v2/project/worldedit/version");
    ASSERT_EQ(lookup.size(), 1u);
    EXPECT_EQ(lookup[0],
        (Pairs { { "loaders", R"(["paper","purpur","spigot","bukkit"])" }, { "game_versions", R"(["1.21.4"])" } }));
    // Installing touches no shared state.
    EXPECT_TRUE(f.server.app().shell().events_named("state").empty());
    EXPECT_TRUE(f.server.app().shell().events_named("progress").empty());

    // A newer file replaces it; one whose SHA-512 is wrong never does, and leaves nothing behind.
    f.modrinth.set_versions("worldedit", json::array({ f.modrinth.version_with_file("WorldEdit.jar", "jar v2") }));
    ASSERT_TRUE(f.server.invoke("install_content", { { "category", "addon" }, { "projectId", "worldedit" } }).ok);
    EXPECT_EQ(text_or_missing(plugins / "WorldEdit.jar"), "jar v2");
    f.modrinth.set_versions(
        "worldedit", json::array({ f.modrinth.version_with_file("WorldEdit.jar", "jar v3", true) }));
    auto damaged = f.server.invoke("install_content", { { "category", "addon" }, { "projectId", "worldedit" } });
    EXPECT_EQ(damaged.error, "내려받지 못했어요");
    EXPECT_EQ(text_or_missing(plugins / "WorldEdit.jar"), "jar v2");
    EXPECT_TRUE(other_files(plugins, "WorldEdit.jar").empty());

    // A broken download leaves no partial file either.
    auto cut = HttpFake::Response::text("par", 200, "application/java-archive");
    cut.announced_length = 100;
    f.modrinth.http.on("GET", "/cdn/WorldEdit.jar", cut);
    f.modrinth.set_versions("worldedit",
        json::array({ { { "files",
            json::array({ { { "url", f.modrinth.cdn() + "WorldEdit.jar" }, { "filename", "WorldEdit.jar" },
                { "primary", true }, { "hashes", { { "sha1", "x" }, { "sha512", "y" } } } } }) } } }));
    EXPECT_EQ(f.server.invoke("install_content", { { "category", "addon" }, { "projectId", "worldedit" } }).error,
        "내려받지 못했어요");
    // Both failed installs must have removed their temporary files, leaving only the earlier good
    // WorldEdit.jar.
    EXPECT_TRUE(other_files(plugins, "WorldEdit.jar").empty());
}

// A catalogue that declares a content file far over the content files' cap gets no request for the file, whose
// real bytes would pass every other check.
TEST(ContentInstall, ADeclaredSizeOverTheCapIsRefusedBeforeTheDownload)
{
    CatalogueFixture f;
    auto version = f.modrinth.version_with_file("WorldEdit.jar", "jar v1");
    // 3ull keeps the product unsigned 64-bit. In int, 3*1024*1024*1024 = 3221225472 would overflow
    // past 2147483647. The value equals 3ull << 30 used below.
    version["files"][0]["size"] = 3ull * 1024 * 1024 * 1024;
    f.modrinth.set_versions("worldedit", json::array({ version }));
    StderrCapture err;
    auto reply = f.server.invoke("install_content", { { "category", "addon" }, { "projectId", "worldedit" } });
    EXPECT_EQ(reply.error, "내려받지 못했어요");
    // The logged diagnostic carries the declared size and the cap as formatted by
    // install::declared_size_text, while the user-facing error stays the generic download message.
    EXPECT_NE(err.peek().find("내려받지 못했어요: " + install::declared_size_text(3ull << 30, content_file_cap)),
        std::string::npos)
        << err.peek();
    EXPECT_TRUE(f.modrinth.http.requests_to("/cdn/WorldEdit.jar").empty());
    auto plugins = f.server.folder() / "plugins";
    // The plugins folder may not exist at all, because the refusal happens before anything is
    // written.
    EXPECT_TRUE(!fs::exists(plugins) || fs::is_empty(plugins));
}

TEST(ContentInstall, ALongFileNameDownloadsAndCrashLeftoversGo)
{
    CatalogueFixture f;
    auto plugins = f.server.folder() / "plugins";
    // Of the three leftovers, only the ".tarnwick-download-" name with the dead process id is
    // expected to be removed. The one naming process 1 and the differently named "Old.jar" file
    // must remain.
    auto const dead = std::to_string(dead_pid());
    // An install cut short by a crash; one of a process that still runs; and a user's file of a similar name.
    for (auto const& leftover : { ".tarnwick-download-" + dead + "-1.part", "Old.jar.download-" + dead + "-2-345.part",
             std::string(".tarnwick-download-1-1.part") }) {
        f.server.sandbox().write("servers/alpha/plugins/" + leftover, "partial");
        make_old(plugins / leftover);
    }

    // 244 bytes, legal on disk, with no room for anything added to it.
    auto const name = std::string(240, 'm') + ".jar";
    f.modrinth.set_versions("long", json::array({ f.modrinth.version_with_file(name, "jar") }));
    auto reply = f.server.invoke("install_content", { { "category", "addon" }, { "projectId", "long" } });
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.value, name);
    EXPECT_EQ(text_or_missing(plugins / name), "jar");
    auto left = other_files(plugins, name);
    // A set is compared because directory order is unspecified. The result also shows the
    // long-name install left no temporary file of its own.
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
        (std::set<std::string> { ".tarnwick-download-1-1.part", "Old.jar.download-" + dead + "-2-345.part" }));
}

TEST(ContentInstall, RefusalsBeforeDownloading)
{
    CatalogueFixture f;
    struct Case {
        char const* what;
        char const* category;
        json versions;
        char const* error;
    };
    // Only the filename is overridden; the URL still ends in x.jar. That lets each case check that
    // /cdn/x.jar was never requested, whatever name is refused.
    auto one = [&](std::string filename) {
        auto v = f.modrinth.version_with_file("x.jar", "x");
        v["files"][0]["filename"] = filename;
        return json::array({ v });
    };
    // Mods must end in ".jar" and data packs must not. Any path separator, including a backslash,
    // or a control character refuses the name. Resource packs are refused by category before the
    // version lookup, which the check for no requests at all below relies on.
    Case cases[] = {
        { "resource packs are applied", "resourcepack", one("x.zip"), "리소스팩은 설치가 아니라 적용으로 넣어요" },
        { "a folder part in the name", "addon", one("../x.jar"), "파일 이름이 올바르지 않아요" },
        { "a backslash", "addon", one("..\\x.jar"), "파일 이름이 올바르지 않아요" },
        { "a mod not ending in .jar", "addon", one("x.zip"), "파일 이름이 올바르지 않아요" },
        { "a control character", "addon", one("x\r.jar"), "파일 이름이 올바르지 않아요" },
        { "a data pack that is a jar", "datapack", one("x.jar"), "파일 이름이 올바르지 않아요" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        f.modrinth.set_versions("proj", c.versions);
        f.modrinth.http.clear_requests();
        auto reply = f.server.invoke("install_content", { { "category", c.category }, { "projectId", "proj" } });
        EXPECT_EQ(reply.error, c.error);
        EXPECT_TRUE(f.modrinth.http.requests_to("/cdn/x.jar").empty());
        if (std::string_view(c.category) == "resourcepack") {
            EXPECT_TRUE(f.modrinth.http.requests().empty());
        }
    }
    // No refusal may create the plugins folder, not even as a side effect of preparing the
    // download.
    EXPECT_FALSE(fs::exists(f.server.folder() / "plugins"));
}

TEST(ContentInstall, DataPackCreatesTheLevelFolder)
{
    CatalogueFixture f;
    // The data pack target is read from level-name in server.properties, so the file must land
    // under "Island/datapacks", which this install creates.
    f.server.sandbox().write("servers/alpha/server.properties", "level-name=Island\n");
    // The uppercase ".ZIP" extension is accepted for data packs.
    f.modrinth.set_versions("trees", json::array({ f.modrinth.version_with_file("Trees.ZIP", "zip") }));
    auto reply = f.server.invoke("install_content", { { "category", "datapack" }, { "projectId", "trees" } });
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(text_or_missing(f.server.folder() / "Island/datapacks/Trees.ZIP"), "zip");
    EXPECT_EQ(f.modrinth.queries_to("/v2/project/trees/version").at(0),
        (Pairs { { "loaders", R"(["datapack"])" }, { "game_versions", R"(["1.21.4"])" } }));
}

TEST(ContentInstall, TwoInstallsOfOneFileAtOnce)
{
    CatalogueFixture f;
    // 4 MiB with every 97th byte set to i % 251 keeps the content from being uniform, so
    // interleaved writes from the two installs would change the SHA-512 compared below.
    std::string body(4 * 1024 * 1024, 'p');
    for (std::size_t i = 0; i < body.size(); i += 97)
        body[i] = static_cast<char>(i % 251);
    auto version = f.modrinth.version_with_file("Big.jar", body);
    // Neither download is answered until both have asked, so both transfers are open at the same time.
    std::atomic<int> asked { 0 };
    // Each handler call counts itself and blocks until two calls have arrived, so the two
    // transfers overlap instead of running one after the other.
    f.modrinth.http.on("GET", "/cdn/Big.jar", [&](HttpFake::Request const&) {
        ++asked;
        wait_for([&] { return asked.load() >= 2; });
        return HttpFake::Response::text(body, 200, "application/java-archive");
    });
    f.modrinth.set_versions("big", json::array({ version }));

    auto install = [&] {
        return f.server.invoke("install_content", { { "category", "addon" }, { "projectId", "big" } });
    };
    // std::launch::async forces two threads. A deferred launch would run the first install inside
    // get(), where its handler would wait for a second request that never comes.
    auto first = std::async(std::launch::async, install);
    auto second = std::async(std::launch::async, install);
    auto a = first.get();
    auto b = second.get();
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(b.ok) << b.error;
    // Both installs must really download rather than one reusing the other's result, and the final
    // file must still match the body exactly with no temporaries left.
    EXPECT_EQ(f.modrinth.http.requests_to("/cdn/Big.jar").size(), 2u);
    auto plugins = f.server.folder() / "plugins";
    EXPECT_EQ(install::hex_digest(install::ChecksumKind::Sha512, text_or_missing(plugins / "Big.jar")),
        install::hex_digest(install::ChecksumKind::Sha512, body));
    EXPECT_TRUE(other_files(plugins, "Big.jar").empty());
}
