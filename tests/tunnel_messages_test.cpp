/*
 * Tests both directions of the tunnel's line format. client_msg_line must turn each client message
 * into compact JSON with the type first and a single trailing line feed. parse_server_msg must
 * read each server variant from either a JSON object or a positional JSON array, and refuse
 * malformed lines with a non-empty failure message.
 */
#include "tunnel/messages.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::tunnel;

TEST(TunnelMessages, ClientLinesAreCompactWithFixedMemberOrder)
{
    // Members come out in a fixed order with no spaces, so these exact strings can be compared
    // byte for byte.
    EXPECT_EQ(client_msg_line(Pong {}), "{\"type\":\"pong\"}\n");
    EXPECT_EQ(client_msg_line(Hello { "t-1" }), "{\"type\":\"hello\",\"ticket\":\"t-1\"}\n");
    EXPECT_EQ(client_msg_line(Accept { "s", "7" }), "{\"type\":\"accept\",\"session\":\"s\",\"id\":\"7\"}\n");
}

TEST(TunnelMessages, ClientLinesEscapeControlsAndKeepNonAscii)
{
    std::string odd = "a\"b\\c\b\t\n\f\r";
    odd += '\x01';
    odd += '\x1f';
    odd += "\x7f한글é";
    EXPECT_EQ(client_msg_line(Hello { odd }),
        "{\"type\":\"hello\",\"ticket\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f한글é\"}\n");
    // An empty text is still written as a member.
    EXPECT_EQ(client_msg_line(Accept { "", "" }), "{\"type\":\"accept\",\"session\":\"\",\"id\":\"\"}\n");
}

TEST(TunnelMessages, ReadsEachVariantInBothForms)
{
    struct Case {
        char const* line;
        ServerMsg expected;
    };
    // The object form accepts members in any order and ignores unknown ones; the array form is
    // positional, type first, then fields in declaration order. Whitespace around the line is
    // trimmed, including a CR before the LF.
    Case const cases[] = {
        { R"({"type":"ready","session":"s1","address":"play.example:1"})", Ready { "s1", "play.example:1" } },
        { R"({"address":"a","type":"ready","session":"s"})", Ready { "s", "a" } },
        { R"({"type":"ready","session":"s","address":"a","extra":{"x":[1,2]},"n":null})", Ready { "s", "a" } },
        { R"({"type":"connect","id":"42"})", Connect { "42" } },
        { R"({"type":"ping"})", Ping {} },
        { R"({"type":"ping","id":7,"session":null,"junk":[true]})", Ping {} },
        { R"({"type":"error","message":"서버가 꽉 찼어요"})", Error { "서버가 꽉 찼어요" } },
        { " \t{\"type\":\"ping\"}  \r\n ", Ping {} },
        { R"(["ready","s","a"])", Ready { "s", "a" } },
        { R"(["connect","9"])", Connect { "9" } },
        { R"(["ping"])", Ping {} },
        { R"(["error","no"])", Error { "no" } },
        // Unlisted members are ignored whatever they hold, repeated ones too.
        { R"({"type":"connect","id":"1","x":1,"x":2})", Connect { "1" } },
    };
    for (auto const& c : cases) {
        auto parsed = parse_server_msg(c.line);
        // ASSERT rather than EXPECT, so a failed parse returns before *parsed is read.
        ASSERT_TRUE(parsed) << c.line << ": " << parsed.failure().diagnostic();
        EXPECT_EQ(*parsed, c.expected) << c.line;
    }
}

TEST(TunnelMessages, RefusesMalformedLines)
{
    // A duplicated listed member is refused even though repeated unlisted members pass. Also
    // refused: trailing text, case-changed or client-only types, wrong member types, bare scalars,
    // arrays of the wrong length, truncated JSON and invalid UTF-8.
    char const* const cases[] = {
        "",
        "   ",
        R"({"type":"ping"} x)",
        R"({"type":"ping"}{"type":"ping"})",
        R"({"type":"Ready","session":"s","address":"a"})",
        R"({"type":"pong"})",
        R"({"session":"s","address":"a"})",
        R"({"type":"ping","type":"ping"})",
        R"({"type":7})",
        R"({"type":"ready","session":"s"})",
        R"({"type":"ready","session":"s","session":"t","address":"a"})",
        R"({"type":"connect","id":7})",
        R"({"type":"connect","id":null})",
        R"({"type":"error","message":["x"]})",
        R"("ping")",
        "7",
        "null",
        "true",
        R"([])",
        R"(["ready","s"])",
        R"(["connect","1","2"])",
        R"(["connect",1])",
        R"([7])",
        R"({"type":"ping")",
        "{\"type\":\"connect\",\"id\":\"\xff\"}",
    };
    for (auto const* line : cases) {
        auto parsed = parse_server_msg(line);
        EXPECT_FALSE(parsed) << "accepted: " << line;
        // The failure is read only when parsing failed.
        if (!parsed) {
            EXPECT_FALSE(parsed.failure().message().empty()) << line;
        }
    }
}
