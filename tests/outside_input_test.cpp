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
#include <malloc.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// The failure's whole chain: the reader's own message, and beneath it why.
template <typename T> std::string outcome(Result<T> const& r)
{
    return r ? std::string("ok") : r.failure().diagnostic();
}

// What the allocator holds for this process: its chunks in use and the large blocks it maps on their own.
std::size_t heap_in_use()
{
    auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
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

// Every element counts toward the memory budget (each array and object, each value in them, and a repeated
// key's value, thrown away or kept): each costs at least its json node, so a document of more elements than
// the budget holds nodes is refused as it is read, with the budget in the failure, and a small one is read.
TEST(OutsideInput, EveryElementCountsTowardTheMemoryBudget)
{
    // An outer array holding `n - 1` elements made by `element(i)`: `n` in all.
    auto array_of = [](std::size_t n, std::string (*element)(std::size_t)) {
        std::string text = "[";
        for (std::size_t i = 0; i + 1 < n; ++i)
            text += (i ? "," : "") + element(i);
        return text + "]";
    };
    // An object's members are counted by their values, the object by itself.
    auto object_of = [](std::size_t n, bool same_key) {
        std::string text = "{";
        for (std::size_t i = 0; i + 1 < n; ++i)
            text += (i ? ",\"" : "\"") + (same_key ? std::string("k") : "k" + std::to_string(i)) + "\":0";
        return text + "}";
    };
    struct Shape {
        char const* name;
        std::function<std::string(std::size_t)> text;
    };
    std::vector<Shape> shapes = {
        { "numbers", [&](std::size_t n) { return array_of(n, [](std::size_t) { return std::string("0"); }); } },
        { "empty strings",
            [&](std::size_t n) { return array_of(n, [](std::size_t) { return std::string("\"\""); }); } },
        { "members", [&](std::size_t n) { return object_of(n, false); } },
        { "one key again and again", [&](std::size_t n) { return object_of(n, true); } },
        // Empty arrays and objects inside the outer array, one element each.
        { "empty containers",
            [&](std::size_t n) {
                return array_of(n, [](std::size_t i) { return std::string(i % 2 ? "{}" : "[]"); });
            } },
    };
    std::uint64_t const budget = 1024 * 1024;
    std::size_t const nodes = budget / sizeof(json);
    for (auto const& shape : shapes) {
        for (auto const duplicates : { DuplicateKeys::Mark, DuplicateKeys::LastWins }) {
            SCOPED_TRACE(shape.name);
            auto small = parse_json_strict(shape.text(1000), duplicates, budget);
            EXPECT_TRUE(small.ok()) << small.failure().diagnostic();
            auto over = parse_json_strict(shape.text(nodes + 1), duplicates, budget);
            ASSERT_FALSE(over.ok());
            EXPECT_EQ(
                over.failure().diagnostic(), "the text would take more than 1 MiB (1048576 bytes) of memory once read");
            EXPECT_TRUE(is_json_memory_refusal(over.failure()));
        }
    }
    // Text that is not JSON is not mistaken for a refusal of its cost.
    EXPECT_FALSE(is_json_memory_refusal(parse_json_strict("[1,").failure()));
}

// The budget holds what a document really builds, as the allocator measures it: each string's text beside its
// node, short ones (a 16-character name builds about seven times its text) and long ones alike. Each document is
// read once without a budget to measure it; it is then refused under a budget a tenth below that and read under
// one a tenth above (the budget's count and the measure agree within a fraction of a percent).
TEST(OutsideInput, TheMemoryBudgetHoldsWhatStringsReallyBuild)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator hands out chunks of its own, which glibc's figures do not count.
    GTEST_SKIP() << "the budget is measured against glibc's allocator in the plain build";
#endif
    struct Shape {
        char const* name;
        std::string (*element)(std::size_t i);
    };
    Shape const shapes[] = {
        { "16-character strings", [](std::size_t i) { return "\"" + std::string(16, char('a' + i % 26)) + "\""; } },
        { "strings of 16 to 250 characters",
            [](std::size_t i) { return "\"" + std::string(16 + i % 235, char('a' + i % 26)) + "\""; } },
        { "objects naming a 16-character string",
            [](std::size_t i) { return "{\"id\":\"" + std::string(16, char('a' + i % 26)) + "\"}"; } },
    };
    for (auto const& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::string text = "[";
        for (std::size_t i = 0; i < 20'000; ++i)
            text += (i ? "," : "") + shape.element(i);
        text += "]";
        std::uint64_t built = 0;
        {
            auto const before = heap_in_use();
            auto whole = parse_json_strict(text, DuplicateKeys::Mark, any_json_memory);
            built = heap_in_use() - before;
            ASSERT_TRUE(whole.ok()) << whole.failure().diagnostic();
        }
        SCOPED_TRACE("built " + std::to_string(built) + " bytes");
        auto const below = built * 9 / 10;
        EXPECT_EQ(outcome(parse_json_strict(text, DuplicateKeys::Mark, below)), json_memory_refusal_text(below));
        EXPECT_EQ(outcome(parse_json_strict(text, DuplicateKeys::Mark, built * 11 / 10)), "ok");
    }
}

// A key given again is found wherever it stands in the object, however many members come before it: in a
// small object and in one large enough to be looked up through its index.
TEST(OutsideInput, ARepeatedKeyIsFoundInObjectsOfAnySize)
{
    for (std::size_t members : { 3, 31, 32, 33, 500 }) {
        for (std::size_t again : { std::size_t(0), members / 2, members - 1 }) {
            SCOPED_TRACE(std::to_string(members) + " members, key " + std::to_string(again) + " again");
            std::string text = "{";
            for (std::size_t i = 0; i < members; ++i)
                text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
            text += "\"k" + std::to_string(again) + "\":-1,\"last\":true}";
            auto marked = parse_json_strict(text, DuplicateKeys::Mark);
            ASSERT_TRUE(marked.ok()) << marked.failure().diagnostic();
            auto last = parse_json_strict(text, DuplicateKeys::LastWins);
            ASSERT_TRUE(last.ok()) << last.failure().diagnostic();
            // Members keep the order they came in; the repeat adds none.
            ASSERT_EQ(marked->size(), members + 1);
            ASSERT_EQ(last->size(), members + 1);
            EXPECT_EQ(marked->begin().key(), "k0");
            EXPECT_EQ(std::prev(last->end()).key(), "last");
            for (std::size_t i = 0; i < members; ++i) {
                auto key = "k" + std::to_string(i);
                EXPECT_EQ((*marked)[key].is_discarded(), i == again) << key;
                EXPECT_EQ((*last)[key], i == again ? json(-1) : json(i)) << key;
            }
        }
    }
}

// The game's own lists are not outside answers: a long-lived server's ban list that builds more than any answer
// may is still read whole.
TEST(OutsideInput, TheGamesOwnListsAreReadPastTheMemoryBudget)
{
    Sandbox sandbox;
    // Each entry builds at least its object, three members and two strings: over 200 bytes.
    std::size_t const entries = 2 * default_json_memory / 200;
    std::string text = "[";
    for (std::size_t i = 0; i < entries; ++i)
        text += std::string(i ? "," : "") + R"({"uuid":"x","name":"p)" + std::to_string(i) + R"(","reason":"x"})";
    sandbox.write("banned-players.json", text + "]");
    EXPECT_EQ(server::read_player_names(sandbox / "banned-players.json").size(), entries);
}
