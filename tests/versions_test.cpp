/*
 * Tests that installer version strings compare numerically and that each server kind's JSON
 * version document reduces to a version list or a failure message. The tests also cover how
 * NeoForge builds map to Minecraft versions. Each test walks a table of cases through one function
 * and names the failing case in its message.
 */
#include "install/versions.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::install;

using Strings = std::vector<std::string>;

TEST(Versions, CompareVersions)
{
    struct Case {
        char const* a;
        char const* b;
        int expected;
    };
    // Per these cases, components compare as numbers, so 1.10 beats 1.9. Missing components count
    // as zero. A component with text after its digits, or one past 4294967295, counts as zero too,
    // so "1.21-pre1" ties "1.0".
    for (auto c : std::vector<Case> { { "1.20", "1.20.0", 0 }, { "1.10", "1.9", 1 }, { "1.21-pre1", "1.0", 0 },
             { "25w14a", "0", 0 }, { "1.20.", "1.20", 0 }, { "", "0", 0 }, { "+1.2", "1.2", 0 }, { "1.4294967296", "1", 0 },
             { "1.4294967295", "1", 1 }, { "1.7.9", "1.7.10", -1 } }) {
        auto r = compare_versions(c.a, c.b);
        // Only the sign of the result is checked, so it is folded to -1, 0 or 1 before comparing.
        int got = r < 0 ? -1 : (r > 0 ? 1 : 0);
        EXPECT_EQ(got, c.expected) << c.a << " vs " << c.b;
    }
}

TEST(Versions, ListsOfEachKind)
{
    struct Case {
        char const* kind;
        char const* document;
        Strings expected;
    };
    // Each expected list is newest first with duplicates dropped. Non-string items, release
    // candidates, snapshots, Fabric entries whose stable is not true, and Forge promos without a
    // dash are all left out. Vanilla and Forge versions below 1.8 are left out as well.
    std::vector<Case> cases {
        { "purpur", R"({"project":"purpur","versions":["1.19","1.20.4","1.20","1.9.4","1.20.4",5]})",
            { "1.20.4", "1.20", "1.19", "1.9.4" } },
        { "paper", R"({"project":{"id":"paper"},"versions":{"1.21":["1.21.4","1.21.4-rc1"],"1.20":["1.20.6"],"x":"y"}})",
            { "1.21.4", "1.20.6" } },
        { "fabric", R"([{"version":"1.21.4","stable":true},{"version":"25w14a","stable":false},{"version":"1.21.3","stable":"true"},{"version":"1.20","stable":true}])",
            { "1.21.4", "1.20" } },
        { "vanilla",
            R"({"latest":{},"versions":[{"id":"1.21.4","type":"release","url":"u"},{"id":"25w14a","type":"snapshot"},{"id":"1.8","type":"release"},{"id":"1.7.9","type":"release"}]})",
            { "1.21.4", "1.8" } },
        { "forge",
            R"({"homepage":"x","promos":{"1.7.10-latest":"10.13.4.1614","1.12.2-latest":"14.23.5.2860","1.12.2-recommended":"14.23.5.2859","1.20.1-latest":"47.3.0","nodash":"1"}})",
            { "1.20.1", "1.12.2" } },
        { "neoforge", R"({"isSnapshot":false,"versions":["21.0.0-beta","21.0.167","21.1.5-beta","21.0.168-beta","19.2.1","21.1","21.1.x","26.1.0.3"]})",
            { "26.1", "1.21.1", "1.21" } },
    };
    for (auto const& c : cases) {
        auto r = versions_from_document(c.kind, json::parse(c.document));
        ASSERT_TRUE(r) << c.kind << ": " << r.failure().diagnostic();
        EXPECT_EQ(*r, c.expected) << c.kind;
    }
}

TEST(Versions, ListFailures)
{
    struct Case {
        char const* kind;
        char const* document;
        char const* message;
    };
    // Each failure gives one of three messages: the document has the wrong shape, nothing is left
    // after filtering, or the kind is unknown. Kind names match case-sensitively, so "Paper" is
    // refused.
    for (auto c : std::vector<Case> { { "paper", R"({"versions":["1.21"]})", "버전 목록 형식이 달라졌어요" },
             { "paper", R"([])", "버전 목록 형식이 달라졌어요" },
             { "paper", R"({"versions":{"1.21":["1.21-rc1"]}})", "버전 목록이 비어 있어요" },
             { "purpur", R"({"project":"purpur"})", "버전 목록이 비어 있어요" },
             { "fabric", R"({"versions":[]})", "버전 목록이 비어 있어요" },
             { "vanilla", R"({"versions":"x"})", "버전 목록이 비어 있어요" },
             { "forge", R"({"promos":[]})", "버전 목록이 비어 있어요" },
             { "neoforge", R"({"versions":[]})", "버전 목록이 비어 있어요" },
             { "Paper", R"({})", "지원하지 않는 서버 종류예요" } }) {
        auto r = versions_from_document(c.kind, json::parse(c.document));
        ASSERT_FALSE(r) << c.kind << " " << c.document;
        EXPECT_EQ(r.failure().display(), c.message) << c.kind << " " << c.document;
    }
}

TEST(Versions, NeoForgeTable)
{
    auto rows = neoforge_releases(json::parse(R"({"versions":["21.0.0-beta","21.0.167","21.1.5-beta","21.0.168-beta","20.4.80","21.1.6-beta"]})"));
    // One row per Minecraft version, newest first. A stable build beats a newer beta (21.0.167
    // over 21.0.168-beta), but with only betas the newest beta wins.
    std::vector<NeoForgeRelease> expected { { "1.21.1", "21.1.6-beta" }, { "1.21", "21.0.167" }, { "1.20.4", "20.4.80" } };
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(neoforge_minecraft_version("26.1.2.5"), "26.1.2");
    // Only four-part versions with a first part of 26 or more map directly.
    EXPECT_EQ(neoforge_minecraft_version("25.1.2.5"), std::nullopt);
    EXPECT_EQ(neoforge_minecraft_version("26.1.2"), std::nullopt);
    EXPECT_TRUE(neoforge_releases(json::parse("[]")).empty());
}
