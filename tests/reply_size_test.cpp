#include "account/relay.hpp"
#include "content/catalogue.hpp"
#include "fakes/fake_downloads.hpp"
#include "fakes/fake_modrinth.hpp"
#include "install/java.hpp"
#include "support/outside_answers.hpp"
#include "support/server_fixture.hpp"
#include "support/support.hpp"
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tarnwick;
using namespace tarnwick::test;
using Response = HttpFake::Response;

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

// The answers a service can give that are longer than anything the program reads: a JSON string of 768 MiB
// with its length declared, the same without a length, and one that never ends (in the chunked coding and
// until the connection closes), each generated as it is sent.
struct Body {
    char const* name;
    Response response;
};

std::vector<Body> oversized_bodies(int status = 200)
{
    auto declared = Response::json_string(768 * mib, status);
    auto undeclared = Response::json_string(768 * mib, status);
    undeclared.no_length = true;
    auto endless_chunked = Response::json_string(std::nullopt, status);
    endless_chunked.no_length = false;
    endless_chunked.chunked = true;
    auto endless = Response::json_string(std::nullopt, status);
    return { { "768 MiB with its length", declared }, { "768 MiB without a length", undeclared },
        { "endless, chunked", endless_chunked }, { "endless, until the connection closes", endless } };
}

// One request of the program, pointed at the fake whose route `path` answers with the body under test.
struct Case {
    char const* request;
    std::string method;
    std::string path;
    std::string sentence; // the outermost message of the command that makes the request
    std::uint64_t limit;
    std::uint64_t memory; // what reading the answer may build
    std::function<Answer(HttpFake& fake, Sandbox& box, StderrCapture& err)> run;
    int error_status { 0 }; // also answered with this status (a refusal whose body is read), when not 0
};

std::vector<Case> requests()
{
    auto relay_login = [](HttpFake& fake, Sandbox& box, StderrCapture& err) {
        TestApp app(box / "data", fake.base(), everything_at(fake));
        return invoke(app, err, "login", { { "username", "alice" }, { "password", "pw" } });
    };
    auto relay_refresh = [](HttpFake& fake, Sandbox& box, StderrCapture& err) {
        store_session_token(box / "data");
        TestApp app(box / "data", fake.base(), everything_at(fake));
        // The start-up refresh asks the same and must end too.
        EXPECT_TRUE(app.wait_for_start_up_refresh());
        return invoke(app, err, "refresh_account", json::object());
    };
    auto manifest = [](HttpFake& fake, Sandbox& box, StderrCapture& err) {
        TestApp app(box / "data", std::string(), everything_at(fake));
        return invoke(app, err, "check_update", json::object());
    };
    auto catalogue = [](std::string command, json args) {
        return [command, args](HttpFake& fake, Sandbox&, StderrCapture& err) {
            ServerFixture server(json::object(), {}, everything_at(fake), false);
            return invoke(server.app(), err, command, args);
        };
    };
    auto version_list = [](std::string kind) {
        return [kind](HttpFake& fake, Sandbox& box, StderrCapture& err) {
            TestApp app(box / "data", std::string(), everything_at(fake));
            return invoke(app, err, "list_versions", { { "kind", kind } });
        };
    };
    // The runtime is fetched by the start of a server and by the install of one: the same call.
    auto java_catalogue = [](HttpFake& fake, Sandbox& box, StderrCapture&) {
        TestApp app(box / "data", std::string(), everything_at(fake));
        auto r = run_result(app.core().executor, install::ensure_java_runtime(app.core(), 21));
        return r ? Answer { "ok", "" } : Answer { r.failure().message(), r.failure().diagnostic() };
    };
    auto addon = json { { "category", "addon" }, { "projectId", "worldedit" } };
    auto const relay_memory = account::relay_reply_memory;
    auto const versions_memory = json_memory_for(install::version_document_limit);
    return {
        { "relay sign-in", "POST", "/api/login", account::relay_unreadable_text, account::relay_reply_limit,
            relay_memory, relay_login },
        { "relay sign-in refused", "POST", "/api/login", account::relay_unreadable_text, account::relay_reply_limit,
            relay_memory, relay_login, 401 },
        { "account refresh", "GET", "/api/config", account::relay_unreadable_text, account::relay_reply_limit,
            relay_memory, relay_refresh },
        { "release manifest", "GET", "/latest.json", "업데이트를 확인하지 못했어요", update::Updater::manifest_limit,
            default_json_memory, manifest },
        { "catalogue search", "GET", "/v2/search", "목록을 읽지 못했어요", content::catalogue_document_limit,
            content::search_reply_memory, catalogue("search_content", { { "category", "addon" }, { "query", "" } }) },
        { "catalogue versions", "GET", "/v2/project/worldedit/version", "정보를 읽지 못했어요",
            content::catalogue_document_limit, content::version_list_memory, catalogue("install_content", addon) },
        { "game version list", "GET", "/mc/game/version_manifest_v2.json", "서버 정보를 읽지 못했어요",
            install::version_document_limit, versions_memory, version_list("vanilla") },
        { "game version list refused", "GET", "/mc/game/version_manifest_v2.json", "서버 정보를 읽지 못했어요",
            install::version_document_limit, versions_memory, version_list("vanilla"), 503 },
        { "Paper version list", "GET", "/v3/projects/paper", "Paper 서버 정보를 읽지 못했어요",
            install::version_document_limit, versions_memory, version_list("paper") },
        { "Java runtime catalogue", "GET", "/v3/assets/latest/21/hotspot", "자바 정보를 읽지 못했어요",
            install::java_catalogue_limit, json_memory_for(install::java_catalogue_limit), java_catalogue },
    };
}

} // namespace

// Every JSON request of the program, given an answer far longer than it may read (declared or not, or without
// end, a refusal's body too), ends at its limit with the sentence its command has and the limit beneath it.
TEST(ReplySize, EveryRequestEndsAtItsLimitWithItsSentence)
{
    StderrCapture err;
    for (auto const& c : requests()) {
        for (auto const& body : oversized_bodies(c.error_status ? c.error_status : 200)) {
            SCOPED_TRACE(std::string(c.request) + ", " + body.name);
            Sandbox box;
            HttpFake fake;
            fake.on(c.method, c.path, body.response);
            auto answer = c.run(fake, box, err);
            EXPECT_EQ(answer.message, c.sentence);
            EXPECT_EQ(answer.diagnostic, c.sentence + ": " + HttpClient::body_limit_text(c.limit));
        }
    }
}

// A file whose catalogue declares its size (a Java runtime package, a content file) is held to exactly that:
// a longer answer, with its length or without an end, fails under the command's sentence with the limit
// beneath, and nothing of it stays on disk.
TEST(ReplySize, AFileLongerThanItsCatalogueSaysFailsAndLeavesNothing)
{
    std::string const file = "sixteen bytes ok";
    auto longer = Response::text(file + "!", 200, "application/octet-stream");
    auto endless = Response::json_string(std::nullopt);
    endless.no_length = false;
    endless.chunked = true;
    for (auto const& [name, response] : { std::pair { "one byte longer", longer }, { "endless", endless } }) {
        SCOPED_TRACE(name);
        Sandbox box;
        HttpFake fake;
        auto link = fake.base() + "/download/jre.tar.gz";
        fake.on("GET", "/v3/assets/latest/21/hotspot",
            Response::json(json::array({ { { "binary",
                { { "package",
                    { { "checksum", install::hex_digest(install::ChecksumKind::Sha256, file) }, { "link", link },
                        { "size", file.size() } } } } } } })));
        fake.on("GET", "/download/jre.tar.gz", response);
        TestApp app(box / "data", std::string(), everything_at(fake));
        auto java = run_result(app.core().executor, install::ensure_java_runtime(app.core(), 21));
        ASSERT_FALSE(java.ok());
        EXPECT_EQ(java.failure().diagnostic(), "자바를 내려받지 못했어요: " + HttpClient::body_limit_text(file.size()));
        EXPECT_FALSE(fs::exists(box / "data/downloads/java-21.tar.gz"));
        EXPECT_FALSE(fs::exists(box / "data/downloads/java-21.tar.gz.part"));

        FakeModrinth modrinth;
        auto version = modrinth.version_with_file("WorldEdit.jar", file);
        modrinth.set_versions("worldedit", json::array({ version }));
        modrinth.http.on("GET", "/cdn/WorldEdit.jar", response);
        ServerFixture server(json::object(), {}, modrinth.endpoints(), false);
        StderrCapture err;
        auto content
            = invoke(server.app(), err, "install_content", { { "category", "addon" }, { "projectId", "worldedit" } });
        EXPECT_EQ(content.message, "내려받지 못했어요");
        EXPECT_EQ(content.diagnostic, "내려받지 못했어요: " + HttpClient::body_limit_text(file.size()));
        auto plugins = server.folder() / "plugins";
        EXPECT_TRUE(!fs::exists(plugins) || fs::is_empty(plugins));
    }
}

// A document of tiny elements just under each request's byte limit costs many times its size once built (an
// empty string is 3 bytes of text and about 72 bytes in memory): every request refuses it as it is read, under
// the sentence its command has for an answer it cannot read, with the memory budget beneath.
TEST(ReplySize, EveryRequestRefusesADocumentOfTinyElementsUnderItsLimit)
{
    StderrCapture err;
    for (auto const& c : requests()) {
        if (c.error_status)
            continue;
        for (std::string element : { "\"\"", "{\"a\":\"\"}" }) {
            SCOPED_TRACE(std::string(c.request) + ", " + element);
            Sandbox box;
            HttpFake fake;
            fake.on(c.method, c.path, Response::json_elements(c.limit - 1024, element));
            auto answer = c.run(fake, box, err);
            EXPECT_EQ(answer.message, c.sentence);
            EXPECT_TRUE(answer.diagnostic.starts_with(c.sentence + ": ")) << answer.diagnostic;
            EXPECT_NE(answer.diagnostic.find(json_memory_refusal_text(c.memory)), std::string::npos)
                << answer.diagnostic;
        }
    }
}

// The longest real documents, in their real shape, filling their byte limit, are read whole: a plugin's version
// list (each version naming dozens of game versions), the Paper and game version lists. Short strings cost
// about six times their text once built, far more than long ones.
TEST(ReplySize, RealDocumentsFillingTheirLimitAreRead)
{
    StderrCapture err;
    // The text of `count` game versions as the services name them: "1.20.1", "1.8.9"...
    auto version_names = [](std::size_t count, std::size_t first = 0) {
        json names = json::array();
        for (std::size_t i = first; i < first + count; ++i)
            names.push_back("1." + std::to_string(8 + i / 10) + "." + std::to_string(i % 10));
        return names;
    };
    // Entries whose text is `entry(i)`, between `head` and `tail`, until the next would pass `limit` bytes; the
    // text and the count.
    auto fill = [](std::uint64_t limit, std::function<std::string(std::size_t)> const& entry, std::string head = "[",
                    std::string tail = "]") {
        std::string text = head;
        std::size_t count = 0;
        for (;; ++count) {
            auto next = (count ? "," : "") + entry(count);
            if (text.size() + next.size() + tail.size() > limit)
                break;
            text += next;
        }
        return std::pair { text + tail, count };
    };

    {
        SCOPED_TRACE("plugin version list");
        FakeModrinth modrinth;
        std::string const file = "plugin bytes";
        auto first = modrinth.version_with_file("WorldEdit.jar", file);
        auto [text, count] = fill(content::catalogue_document_limit - 4096, [&](std::size_t i) {
            json v = i == 0 ? first : json { { "id", "v" + std::to_string(i) }, { "files", first["files"] } };
            v["game_versions"] = version_names(60);
            v["loaders"] = { "bukkit", "paper", "spigot" };
            v["name"] = "WorldEdit 7." + std::to_string(i);
            v["version_number"] = "7." + std::to_string(i) + ".0";
            v["date_published"] = "2024-05-01T12:00:00.000000Z";
            v["downloads"] = 12345;
            v["version_type"] = "release";
            v["dependencies"] = json::array();
            return dump_compact(v);
        });
        ASSERT_GT(count, 5000u);
        modrinth.http.on("GET", "/v2/project/worldedit/version", Response::text(text, 200, "application/json"));
        ServerFixture server(json::object(), {}, modrinth.endpoints(), false);
        auto answer
            = invoke(server.app(), err, "install_content", { { "category", "addon" }, { "projectId", "worldedit" } });
        EXPECT_EQ(answer.message, "ok") << answer.diagnostic;
        EXPECT_TRUE(fs::exists(server.folder() / "plugins/WorldEdit.jar"));
    }

    auto list_versions = [&](std::string const& kind, std::string const& path, std::string const& text) {
        Sandbox box;
        HttpFake fake;
        fake.on("GET", path, Response::text(text, 200, "application/json"));
        TestApp app(box / "data", std::string(), everything_at(fake));
        return app.invoke("list_versions", { { "kind", kind } });
    };
    {
        SCOPED_TRACE("Paper version list");
        // Each version group names its releases: {"1.8": ["1.8.0", ...], ...}.
        auto [text, count] = fill(
            install::version_document_limit - 4096,
            [&](std::size_t i) { return "\"1." + std::to_string(i) + "\":" + dump_compact(version_names(10, 10 * i)); },
            R"({"project":{"id":"paper","name":"Paper"},"versions":{)", "}}");
        auto reply = list_versions("paper", "/v3/projects/paper", text);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value.size(), 10 * count);
    }
    {
        SCOPED_TRACE("game version list");
        auto [text, count] = fill(
            install::version_document_limit - 4096,
            [&](std::size_t i) {
                auto id = "1." + std::to_string(8 + i);
                return dump_compact(json { { "id", id }, { "type", "release" },
                    { "url",
                        "https://piston-meta.mojang.com/v1/packages/" + std::string(40, 'c') + "/" + id + ".json" },
                    { "time", "2024-12-03T10:24:48+00:00" }, { "releaseTime", "2024-12-03T10:12:57+00:00" },
                    { "sha1", std::string(40, 'c') }, { "complianceLevel", 1 } });
            },
            R"({"latest":{"release":"1.8","snapshot":"1.8"},"versions":[)", "]}");
        auto reply = list_versions("vanilla", "/mc/game/version_manifest_v2.json", text);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.value.size(), count);
    }
}
