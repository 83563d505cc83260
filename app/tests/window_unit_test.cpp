#include "app/bridge.hpp"
#include "app/desktop_shell.hpp"
#include "app/facilities.hpp"
#include "app/page_scheme.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::app;

TEST(WindowOpener, OnlyHttpAndHttpsAddressesWithAHostAreOpened)
{
    struct Case {
        char const* url;
        bool opened;
    };
    Case const cases[] = {
        { "https://modrinth.com/plugin/x", true },
        { "http://example.com", true },
        { "HTTPS://EXAMPLE.COM/a?b=c", true },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "mailto:someone@example.com", false },
        { "tarnwick://app/index.html", false },
        { "https://", false },
        { "https:relative", false },
        { "/etc/passwd", false },
        { "", false },
        { "-x https://example.com", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(openable_address(c.url), c.opened) << c.url;
}

TEST(WindowPicker, KindsGiveTheirFilters)
{
    auto folder = pick_kind("folder");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->folder);

    auto image = pick_kind("image");
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->folder);
    EXPECT_EQ(image->filter_name, "그림");
    EXPECT_EQ(image->extensions, (std::vector<std::string> { "png", "jpg", "jpeg", "webp" }));

    auto zip = pick_kind("zip");
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->filter_name, "zip");
    EXPECT_EQ(zip->extensions, std::vector<std::string> { "zip" });

    // A kind becomes a file pattern: anything but letters and digits is refused.
    for (char const* bad : { "", "*", "jar;rm", "../x", "a b", "zip*", "abcdefghijklmnopq" })
        EXPECT_FALSE(pick_kind(bad)) << bad;
}

TEST(WindowPage, OnlyTheAppsOwnOriginIsThePage)
{
    EXPECT_TRUE(is_page_address("tarnwick://app/index.html"));
    EXPECT_TRUE(is_page_address("tarnwick://app/assets/app.js"));
    for (char const* other : { "tarnwick://app", "tarnwick://application/index.html", "tarnwick://app.evil/x",
             "tarnwick://app@evil/x", "https://app/index.html", "about:blank", "" })
        EXPECT_FALSE(is_page_address(other)) << other;
    EXPECT_FALSE(is_page_address(nullptr));
}

TEST(WindowBridge, MessagesAreJsonData)
{
    EXPECT_EQ(answer_message(7, { true, json { { "a", 1 } }, {} }), R"({"id":7,"ok":true,"value":{"a":1}})");
    EXPECT_EQ(answer_message(8, { false, nullptr, "서버를 먼저 골라 주세요" }),
        R"({"id":8,"ok":false,"error":"서버를 먼저 골라 주세요"})");
    // A text that looks like script stays a JSON string.
    EXPECT_EQ(answer_message(9, { true, "</script><script>x()</script>", {} }),
        R"({"id":9,"ok":true,"value":"</script><script>x()</script>"})");
    EXPECT_EQ(event_message("log", R"("line \"quoted\"")"), R"({"event":"log","payload":"line \"quoted\""})");
}
