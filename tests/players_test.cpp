#include "server/players.hpp"
#include "support/server_fixture.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

TEST(PlayerNames, ReadFromTheGamesListFiles)
{
    Sandbox box;
    struct Case {
        char const* file; // nullptr: no file
        std::vector<std::string> names;
    };
    Case const cases[] = {
        { nullptr, {} },
        { "[]", {} },
        { R"({"name": "Steve"})", {} },
        { R"([{"name": "Steve"})", {} },
        { "[{\"name\": \"\xFF\"}]", {} },
        // Case-insensitive order; names that differ only in case keep their file order.
        { R"([{"name": "cora"}, {"name": "Bob"}, {"name": "alex"}, {"name": "ALEX"}, {"name": "Alex"}])",
            { "alex", "ALEX", "Alex", "Bob", "cora" } },
        // A prefix first; the comparison goes code point by code point after lower-casing.
        { R"([{"name": "ab_"}, {"name": "AB"}, {"name": "Ab1"}])", { "AB", "Ab1", "ab_" } },
        // Bad elements are skipped, the rest kept; names are not trimmed and duplicates stay.
        { R"([{"uuid": "1"}, {"name": 5}, "Steve", null, {"name": " Steve "}, {"name": "Steve", "x": []},
              {"name": "Steve"}, [{"name": "Inner"}]])",
            { " Steve ", "Steve", "Steve" } },
        // Lower-casing is Unicode's, not only ASCII's.
        { R"([{"name": "Ébé"}, {"name": "éa"}, {"name": "zed"}])", { "zed", "éa", "Ébé" } },
    };
    for (auto const& c : cases) {
        fs::remove(box / "ops.json");
        if (c.file)
            box.write("ops.json", c.file);
        EXPECT_EQ(server::read_player_names(box / "ops.json"), c.names) << (c.file ? c.file : "no file");
    }
}

TEST(PlayerLists, ThreeListsOfTheSelectedServer)
{
    ServerFixture fixture;
    auto r = fixture.invoke("player_lists");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.dump(), R"({"ops":[],"whitelist":[],"banned":[]})");

    fixture.sandbox().write("servers/alpha/ops.json", R"([{"uuid": "u", "name": "kim", "level": 4}])");
    fixture.sandbox().write("servers/alpha/whitelist.json", "not json");
    fixture.sandbox().write("servers/alpha/banned-players.json", R"([{"name": "griefer"}, {"name": "Abe"}])");
    EXPECT_EQ(
        fixture.invoke("player_lists").value.dump(), R"({"ops":["kim"],"whitelist":[],"banned":["Abe","griefer"]})");

    fixture.with_state([](CoreState& s) { s.selected_id.reset(); });
    EXPECT_EQ(fixture.invoke("player_lists").error, "서버를 먼저 골라 주세요");
    fixture.with_state([](CoreState& s) { s.selected_id = 8; });
    EXPECT_EQ(fixture.invoke("player_lists").error, "이 PC에 설치되지 않은 서버예요");
}
