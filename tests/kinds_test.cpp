/*
 * Tests the install helpers against crafted input: text checks for versions, service strings and
 * addresses; the map from a required Java major to the runtime fetched; readers that take fields
 * from game, Paper, Purpur, Forge and NeoForge replies; trimming an installer's output; and
 * finding a loader's launch arguments on disk. Each reader gets well-formed and malformed
 * documents, and each failure is checked by its displayed message. Every launch case gets its own
 * sandbox folder, so files written for one case never reach another.
 */
#include "install/kinds.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::install;
using namespace tarnwick::test;

using Strings = std::vector<std::string>;

TEST(Kinds, TextRules)
{
    EXPECT_TRUE(is_valid_version_text("1.21.4"));
    EXPECT_TRUE(is_valid_version_text("25w14a-pre1"));
    // Twenty-four characters is the longest text accepted; the same text one character longer is
    // refused below.
    EXPECT_TRUE(is_valid_version_text(std::string(24, '1')));
    // A version goes into addresses as a path segment: a dot segment there would name another resource.
    for (auto bad : { "", "1.21_1", "1.21+1", "1 21", "../x", "1/2", ".", "..", "1..2" })
        EXPECT_FALSE(is_valid_version_text(bad)) << bad;
    EXPECT_FALSE(is_valid_version_text(std::string(25, '1')));

    // Service text accepts '+' and '_', which version text refuses, but still refuses dot
    // segments, separators, percent escapes and a trailing newline.
    for (auto good : { "0.16.10", "47.3.0", "21.0.0-beta", "1.0+build_3" })
        EXPECT_TRUE(is_safe_service_text(good)) << good;
    for (auto bad : { "", ".", "..", "1..2", "a/b", "a\\b", "x y", "%2e%2e", "1.0\n" })
        EXPECT_FALSE(is_safe_service_text(bad)) << bad;

    EXPECT_TRUE(is_http_url("https://piston-data.mojang.com/v1/objects/abc/server.jar"));
    // The scheme matches in any case; other schemes, an address with no host and a scheme-relative
    // address are all refused.
    EXPECT_TRUE(is_http_url("HTTP://127.0.0.1:8080/x"));
    for (auto bad : { "file:///etc/passwd", "ftp://host/x", "https://", "//host/x", "javascript:alert(1)" })
        EXPECT_FALSE(is_http_url(bad)) << bad;
}

TEST(Kinds, RuntimeJavaMajor)
{
    // Each pair is a required major and the runtime chosen for it: a gap rounds up to the next
    // runtime in the table (9 gives 11, 18 gives 21), 0 gives 8, and anything past 22 gives 25.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> table { { 0, 8 }, { 8, 8 }, { 9, 11 }, { 11, 11 }, { 16, 17 },
        { 17, 17 }, { 18, 21 }, { 21, 21 }, { 22, 25 }, { 99, 25 } };
    for (auto [required, runtime] : table)
        EXPECT_EQ(runtime_java_major(required), runtime) << required;
}

TEST(Kinds, GameVersionRecords)
{
    auto manifest = json::parse(R"({"versions":[{"id":"1.21.4","url":"http://h/1.21.4.json"},{"id":"1.20","url":5},
        {"id":"1.19","url":"file:///etc/passwd"}]})");
    EXPECT_EQ(game_version_url(manifest, "1.21.4").value(), "http://h/1.21.4.json");
    EXPECT_EQ(game_version_url(manifest, "1.99").failure().display(), "마인크래프트 1.99 정보를 찾지 못했어요");
    // A url that is not a string reads as not found, while a string url with the wrong scheme
    // gives the bad-reply text instead.
    EXPECT_EQ(game_version_url(manifest, "1.20").failure().display(), "마인크래프트 1.20 정보를 찾지 못했어요");
    EXPECT_EQ(game_version_url(manifest, "1.19").failure().display(), bad_reply_text);
    EXPECT_EQ(
        game_version_url(json::parse("{}"), "1.21.4").failure().display(), "마인크래프트 1.21.4 정보를 찾지 못했어요");

    auto info = read_game_version_info(
        json::parse(R"({"javaVersion":{"majorVersion":21},"downloads":{"server":{"url":"u","sha1":"s"}}})"));
    EXPECT_EQ(info.java_major, 21u);
    EXPECT_EQ(info.server_url, "u");
    EXPECT_EQ(info.server_sha1, "s");
    // A negative major falls back to 8, and a url that is not a string leaves both download fields
    // empty.
    auto bare = read_game_version_info(
        json::parse(R"({"javaVersion":{"majorVersion":-1},"downloads":{"server":{"url":7}}})"));
    EXPECT_EQ(bare.java_major, 8u);
    EXPECT_EQ(bare.server_url, std::nullopt);
    EXPECT_EQ(bare.server_sha1, std::nullopt);
}

TEST(Kinds, PaperRecords)
{
    // Only string flags with the exact-case "-XX:" prefix are kept. The bare "-XX:+AlwaysPreTouch"
    // is also dropped, but a longer flag that starts with it stays.
    auto req = read_paper_requirements(json::parse(R"({"version":{"java":{"version":{"minimum":16},
        "flags":{"recommended":["-XX:+UseG1GC","-Dusing.aikars.flags=true",5,"-xx:lower","-XX:+AlwaysPreTouch","-XX:+AlwaysPreTouchMore","-XX:G1NewSizePercent=30"]}}}})"));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->java_major, 16u);
    EXPECT_EQ(req->java_flags, (Strings { "-XX:+UseG1GC", "-XX:+AlwaysPreTouchMore", "-XX:G1NewSizePercent=30" }));
    // A reply with no flags list still succeeds, with no flags; a minimum given as a string fails.
    EXPECT_TRUE(
        read_paper_requirements(json::parse(R"({"version":{"java":{"version":{"minimum":21}}}})"))->java_flags.empty());
    EXPECT_EQ(read_paper_requirements(json::parse(R"({"version":{"java":{"version":{"minimum":"21"}}}})"))
                  .failure()
                  .display(),
        "필요한 자바 버전을 확인하지 못했어요");

    auto build = read_paper_build(json::parse(
        R"({"id":123,"downloads":{"server:default":{"url":"http://h/p.jar","checksums":{"sha256":"ab"}}}})"));
    ASSERT_TRUE(build);
    EXPECT_EQ(build->id, 123u);
    EXPECT_EQ(build->url, "http://h/p.jar");
    EXPECT_EQ(build->sha256, "ab");
    // Each missing or negative field has its own message.
    std::vector<std::pair<char const*, char const*>> failures {
        { R"({"id":-1,"downloads":{"server:default":{"url":"u","checksums":{"sha256":"ab"}}}})", "빌드 번호가 없어요" },
        { R"({"id":1,"downloads":{"server:default":{"checksums":{"sha256":"ab"}}}})", "내려받기 주소가 없어요" },
        { R"({"id":1,"downloads":{"server:default":{"url":"u","checksums":{}}}})", "체크섬이 없어요" },
    };
    for (auto [doc, message] : failures)
        EXPECT_EQ(read_paper_build(json::parse(doc)).failure().display(), message) << doc;
}

TEST(Kinds, PurpurFabricForgeNeoForge)
{
    // The build may be a number or numeric text. Other text, or no build at all, reads as 0, but a
    // missing md5 fails.
    EXPECT_EQ(read_purpur_build(json::parse(R"({"build":"2329","md5":"m"})"))->build, 2329u);
    EXPECT_EQ(read_purpur_build(json::parse(R"({"build":2329,"md5":"m"})"))->build, 2329u);
    EXPECT_EQ(read_purpur_build(json::parse(R"({"build":"latest","md5":"m"})"))->build, 0u);
    EXPECT_EQ(read_purpur_build(json::parse(R"({"md5":"m"})"))->build, 0u);
    EXPECT_EQ(read_purpur_build(json::parse(R"({"build":"1"})")).failure().display(), "Purpur 체크섬이 없어요");

    EXPECT_EQ(
        first_stable_version(json::parse(R"([{"version":"a","stable":false},{"version":"b","stable":true}])")), "b");
    // A stable entry with no version gives no result rather than moving on to the next one.
    // "stable" must be a JSON boolean.
    EXPECT_EQ(first_stable_version(json::parse(R"([{"stable":true},{"version":"b","stable":true}])")), std::nullopt);
    EXPECT_EQ(first_stable_version(json::parse(R"([{"version":"a","stable":"true"}])")), std::nullopt);
    EXPECT_EQ(first_stable_version(json::parse(R"({})")), std::nullopt);

    auto promos = json::parse(
        R"({"promos":{"1.20.1-latest":"47.3.1","1.20.1-recommended":"47.3.0","1.19-latest":"45.0.1","1.19-recommended":1,"1.18-latest":"40.2.0"}})");
    // Recommended wins over latest. A recommended value that is not a string falls back to latest
    // (1.19), and latest alone is used when it is the only entry (1.18).
    EXPECT_EQ(forge_loader_version(promos, "1.20.1").value(), "47.3.0");
    EXPECT_EQ(forge_loader_version(promos, "1.19").value(), "45.0.1");
    EXPECT_EQ(forge_loader_version(promos, "1.18").value(), "40.2.0");
    EXPECT_EQ(forge_loader_version(promos, "1.17").failure().display(), "마인크래프트 1.17용 Forge가 없어요");
    EXPECT_EQ(
        forge_loader_version(json::parse("[]"), "1.20.1").failure().display(), "마인크래프트 1.20.1용 Forge가 없어요");

    // Rows match the game version exactly, so "1.21" picks its own row and not "1.21.1".
    std::vector<NeoForgeRelease> rows { { "1.21.1", "21.1.77" }, { "1.21", "21.0.167" } };
    EXPECT_EQ(neoforge_loader_version(rows, "1.21").value(), "21.0.167");
    EXPECT_EQ(neoforge_loader_version(rows, "1.20").failure().display(), "마인크래프트 1.20용 NeoForge가 없어요");

    // Leading blanks are skipped and the word ends at the first blank or newline.
    EXPECT_EQ(first_word("  ABCdef0123  forge-installer.jar\n"), "ABCdef0123");
    EXPECT_EQ(first_word("abc\n"), "abc");
    EXPECT_EQ(first_word(" \n"), "");
}

TEST(Kinds, InstallerOutputTail)
{
    std::string out;
    // Forty CRLF lines: only the last fifteen are kept (26 to 40), without their carriage returns.
    for (int i = 1; i <= 40; ++i)
        out += "line " + std::to_string(i) + "\r\n";
    auto lines = last_output_lines(out);
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines.front(), "line 26");
    EXPECT_EQ(lines.back(), "line 40");
    // An empty line between others is kept; invalid UTF-8 becomes the replacement character.
    EXPECT_EQ(last_output_lines("a\n\nb"), (Strings { "a", "", "b" }));
    EXPECT_EQ(last_output_lines("bad \xFF\n"), (Strings { "bad \xEF\xBF\xBD" }));
    EXPECT_TRUE(last_output_lines("").empty());
}

TEST(Kinds, FindLoaderLaunch)
{
    Sandbox box;
    auto folder = box.path();
    // An argument file under libraries/<group>/<version> is passed with '@' and wins over any jar
    // in the folder.
    box.write("forge-1.20.1-47.3.0-shim.jar", "");
    box.write("libraries/net/minecraftforge/forge/1.20.1-47.3.0/unix_args.txt", "-cp x");
    EXPECT_EQ(find_loader_launch(folder, "net/minecraftforge/forge", "1.20.1-47.3.0").value(),
        (Strings { "@libraries/net/minecraftforge/forge/1.20.1-47.3.0/unix_args.txt", "nogui" }));

    Sandbox old;
    // With no argument file, the jar named exactly forge-<version>.jar is picked over the
    // universal, installer and vanilla server jars.
    old.write("forge-1.12.2-14.23.5.2860-universal.jar", "");
    old.write("forge-1.12.2-14.23.5.2860.jar", "");
    old.write("forge-1.12.2-14.23.5.2860-installer.jar", "");
    old.write("minecraft_server.1.12.2.jar", "");
    EXPECT_EQ(find_loader_launch(old.path(), "net/minecraftforge/forge", "1.12.2-14.23.5.2860").value(),
        (Strings { "-jar", "forge-1.12.2-14.23.5.2860.jar", "nogui" }));
    // A shim jar is preferred even over the exact name, and names match in any case.
    old.write("Forge-x-shim.jar", "");
    EXPECT_EQ(find_loader_launch(old.path(), "net/minecraftforge/forge", "1.12.2-14.23.5.2860").value(),
        (Strings { "-jar", "Forge-x-shim.jar", "nogui" }));

    Sandbox upper;
    // An upper-case Forge jar is found even when the group asked for is NeoForge's.
    upper.write("Forge-1.7.10.JAR", "");
    EXPECT_EQ(find_loader_launch(upper.path(), "net/neoforged/neoforge", "21.1.77").value(),
        (Strings { "-jar", "Forge-1.7.10.JAR", "nogui" }));

    Sandbox none;
    none.write("minecraft_server.1.12.2.jar", "");
    EXPECT_EQ(find_loader_launch(none.path(), "net/neoforged/neoforge", "21.1.77").failure().display(),
        "설치는 끝났는데 실행 파일을 찾지 못했어요");
    // A folder that does not exist fails.
    EXPECT_FALSE(find_loader_launch(none.path() / "missing", "g", "v"));
}
