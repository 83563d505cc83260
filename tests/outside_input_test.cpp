#include "account/relay.hpp"
#include "content/catalogue.hpp"
#include "core/server_config.hpp"
#include "core/startup.hpp"
#include "fakes/http_fake.hpp"
#include "install/download.hpp"
#include "install/java.hpp"
#include "server/players.hpp"
#include "support/support.hpp"
#include "tunnel/messages.hpp"
#include "update/manifest.hpp"
#include "update/update.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// The failure's whole chain: the reader's own message, and beneath it why.
template <typename T> std::string outcome(Result<T> const& r)
{
    return r ? std::string("ok") : r.failure().diagnostic();
}

// Each level an array inside the one before: about 200 KB that a copy of the value would recurse through.
std::string deeply_nested(std::size_t depth)
{
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":0}";
}

} // namespace

TEST(OutsideInput, NestingUpToTheLimitIsReadAndDeeperIsRefused)
{
    // The object itself is one level: the arrays inside it make up the rest.
    auto at_limit = parse_json_strict(deeply_nested(max_json_depth - 1));
    ASSERT_TRUE(at_limit.ok()) << at_limit.failure().diagnostic();
    EXPECT_EQ((*at_limit)["b"], 0);
    for (auto const duplicates : { DuplicateKeys::Mark, DuplicateKeys::LastWins }) {
        auto deeper = parse_json_strict(deeply_nested(max_json_depth), duplicates);
        ASSERT_FALSE(deeper.ok());
        EXPECT_EQ(deeper.failure().diagnostic(), "the text is nested deeper than 64 levels");
    }
}

// Every reader of outside JSON text, given that text: its own failure with the depth beneath it (or its
// documented fallback where it has no failure), never a crash.
TEST(OutsideInput, DeepNestingIsRefusedByEveryReader)
{
    auto const deep = deeply_nested(100'000);
    Sandbox sandbox;
    HttpFake fake;
    for (auto path : { "/api/deep", "/v3/assets/latest/21/hotspot", "/catalogue" })
        fake.on("GET", path, HttpFake::Response::text(deep));
    fake.on("GET", "/api/refused", HttpFake::Response::text(deep, 409));
    Endpoints endpoints;
    endpoints.adoptium = fake.base();
    TestApp t(sandbox / "data", fake.base(), endpoints);
    auto& core = t.core();
    sandbox.write("deep.json", deep);
    sandbox.write("account.json", deep);
    sandbox.write("relay.json", deep);
    sandbox.write("update-attempt.json", deep);

    struct Case {
        char const* reader;
        std::function<std::string()> read;
        std::string expected;
    };
    std::string const nested = "the text is nested deeper than 64 levels";
    std::vector<Case> cases = {
        { "tunnel control line", [&] { return outcome(tunnel::parse_server_msg(deep + "\n")); }, nested },
        { "relay reply",
            [&] {
                return outcome(run_result(core.executor,
                    account::relay_request(*core.relay_api, "GET", "/api/deep", std::nullopt, std::nullopt)));
            },
            std::string(account::relay_format_text) + ": " + nested },
        // A refusal's body is read for its message only; without one the fixed text stands.
        { "relay refusal",
            [&] {
                return outcome(run_result(core.executor,
                    account::relay_request(*core.relay_api, "GET", "/api/refused", std::nullopt, std::nullopt)));
            },
            account::relay_refused_text },
        { "release manifest", [&] { return outcome(update::offered_release(deep, "0.1.0", update::update_target())); },
            "the release manifest is not JSON: " + nested },
        { "catalogue search reply", [&] { return outcome(content::read_search_reply(deep, "https://cdn/")); },
            "error decoding response body: " + nested },
        { "catalogue version list", [&] { return outcome(content::pick_project_file(deep, "1.21.4", "https://cdn/")); },
            "정보를 읽지 못했어요: error decoding response body: " + nested },
        { "Java runtime catalogue",
            [&] { return outcome(run_result(core.executor, install::ensure_java_runtime(core, 21))); },
            "자바 정보를 읽지 못했어요: " + nested },
        { "download service listing",
            [&] {
                return outcome(run_result(core.executor,
                    install::fetch_json(*core.http, fake.base() + "/catalogue", install::version_document_limit)));
            },
            "서버 정보를 읽지 못했어요: error decoding response body: " + nested },
        { "server configuration", [&] { return outcome(server::parse_server_config(deep)); }, nested },
        { "player list file",
            [&] {
                auto names = server::read_player_names(sandbox / "deep.json");
                return names.empty() ? std::string("empty") : names.front();
            },
            "empty" },
        { "stored account token", [&] { return read_account_token(sandbox.path()).value_or("none"); }, "none" },
        { "relay document", [&] { return choose_relay_base(std::nullopt, sandbox.path()).value_or("none"); },
            "https://relay.tarnwick.app" },
        { "update attempt",
            [&] { return update::read_attempt(sandbox.path()) ? std::string("read") : std::string("none"); }, "none" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.read(), c.expected) << c.reader;
}
