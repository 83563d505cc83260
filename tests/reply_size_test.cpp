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
    return {
        { "relay sign-in", "POST", "/api/login", account::relay_unreadable_text, account::relay_reply_limit,
            relay_login },
        { "relay sign-in refused", "POST", "/api/login", account::relay_unreadable_text, account::relay_reply_limit,
            relay_login, 401 },
        { "account refresh", "GET", "/api/config", account::relay_unreadable_text, account::relay_reply_limit,
            relay_refresh },
        { "release manifest", "GET", "/latest.json", "업데이트를 확인하지 못했어요", update::Updater::manifest_limit,
            manifest },
        { "catalogue search", "GET", "/v2/search", "목록을 읽지 못했어요", content::catalogue_document_limit,
            catalogue("search_content", { { "category", "addon" }, { "query", "" } }) },
        { "catalogue versions", "GET", "/v2/project/worldedit/version", "정보를 읽지 못했어요",
            content::catalogue_document_limit, catalogue("install_content", addon) },
        { "game version list", "GET", "/mc/game/version_manifest_v2.json", "서버 정보를 읽지 못했어요",
            install::version_document_limit, version_list("vanilla") },
        { "game version list refused", "GET", "/mc/game/version_manifest_v2.json", "서버 정보를 읽지 못했어요",
            install::version_document_limit, version_list("vanilla"), 503 },
        { "Paper version list", "GET", "/v3/projects/paper", "Paper 서버 정보를 읽지 못했어요",
            install::version_document_limit, version_list("paper") },
        { "Java runtime catalogue", "GET", "/v3/assets/latest/21/hotspot", "자바 정보를 읽지 못했어요",
            install::java_catalogue_limit, java_catalogue },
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

// A document of many tiny elements well under each request's byte limit (a third of a million empty strings in
// 1 MiB) costs many times its size once built: every request refuses it as it is read, under the sentence its
// command has for a document it cannot read (the relay's says the reply's form is not the expected one), with
// the count beneath.
TEST(ReplySize, EveryRequestRefusesADocumentOfTooManyElements)
{
    StderrCapture err;
    auto const cause = "the text holds too many elements (more than " + std::to_string(max_json_elements) + ")";
    for (auto const& c : requests()) {
        if (c.error_status)
            continue;
        SCOPED_TRACE(c.request);
        Sandbox box;
        HttpFake fake;
        fake.on(c.method, c.path, Response::json_elements(mib));
        auto answer = c.run(fake, box, err);
        std::string sentence = c.sentence == account::relay_unreadable_text ? account::relay_format_text : c.sentence;
        EXPECT_EQ(answer.message, sentence);
        EXPECT_TRUE(answer.diagnostic.starts_with(sentence + ": ")) << answer.diagnostic;
        EXPECT_NE(answer.diagnostic.find(cause), std::string::npos) << answer.diagnostic;
    }
}
