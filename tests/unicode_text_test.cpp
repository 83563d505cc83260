/*
 * Checks that is_utf8 accepts well-formed UTF-8 and refuses overlong forms, surrogates, code
 * points past the top, cut-short sequences and stray or bad continuation bytes, and that
 * trim_white_space strips Unicode white space from both ends only.
 */
#include "util/unicode_text.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;

TEST(UnicodeText, StrictUtf8)
{
    struct Case {
        char const* what;
        // Held as a string_view so that the empty case is a zero-length input.
        std::string_view bytes;
        bool valid;
    };
    Case const cases[] = {
        { "empty", "", true },
        { "ASCII", "stop", true },
        { "Korean", "\xEC\x84\x9C\xEB\xB2\x84", true },
        { "four bytes", "\xF0\x9F\x98\x80", true },
        { "highest code point", "\xF4\x8F\xBF\xBF", true },
        { "overlong slash", "\xC0\xAF", false },
        { "overlong three-byte", "\xE0\x80\xAF", false },
        { "surrogate", "\xED\xA0\x80", false },
        { "above U+10FFFF", "\xF4\x90\x80\x80", false },
        { "cut short", "a\xE2\x82", false },
        { "lone continuation", "\x80", false },
        { "bad continuation", "\xC3(", false },
    };
    // Each failure message names its case through c.what.
    for (auto const& c : cases)
        EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.what;
}

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAtBothEnds)
{
    // U+3000, space, then U+00A0 and U+2029 around a word with white space inside it.
    EXPECT_EQ(trim_white_space("\xE3\x80\x80 say  hi\xC2\xA0\xE2\x80\xA9"), "say  hi");
    // Input made only of white space trims to an empty string.
    EXPECT_EQ(trim_white_space("\t\r\n"), "");
    // U+200B is no white space.
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
}
