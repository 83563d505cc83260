/*
 * Strict UTF-8 reading underlies these text helpers: decode_one reads one code point forward and
 * last_code_point reads one backward, each returning 0 for a bad sequence. The validity check and
 * the decoder refuse the whole text on the first 0, while the trims stop there and keep the rest.
 * lower_case goes on past a bad byte, one byte at a time, so valid text after it is still
 * lower-cased.
 */
#include "util/unicode_text.hpp"

#include <glib.h>

namespace tarnwick {

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

    // Decodes one code point at `i`; returns its length, or 0 when the sequence is invalid.
    std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out)
    {
        auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out = b0;
            return 1;
        }
        // The lead byte fixes the length and the smallest code point that length may carry; for
        // example, C0 80 builds code point 0, which is below 0x80, so this overlong form is
        // refused at the range check below.
        std::size_t len;
        char32_t cp;
        char32_t min;
        if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            cp = b0 & 0x1F;
            min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            cp = b0 & 0x0F;
            min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            cp = b0 & 0x07;
            min = 0x10000;
        } else {
            return 0;
        }
        // A sequence cut off by the end of the text is refused rather than read past `s`.
        if (i + len > s.size())
            return 0;
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return 0;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        out = cp;
        return len;
    }

    // The byte length of the code point that ends at `end` (exclusive), or 0 when invalid.
    std::size_t last_code_point(std::string_view s, std::size_t end, char32_t& out)
    {
        // Steps back over continuation bytes to the lead byte, looking at no more than four bytes,
        // since no code point is longer.
        std::size_t start = end;
        while (start > 0 && end - start < 4) {
            --start;
            if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80)
                break;
        }
        if (start == end)
            return 0;
        auto n = decode_one(s, start, out);
        // The decoded length must reach exactly to `end`: in C3 A9 80, the scan stops at C3 and
        // decodes 2 bytes, not 3, so the trailing stray byte makes the result 0.
        return (n == end - start) ? n : 0;
    }

} // namespace

bool is_utf8(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c;
        auto n = decode_one(bytes, i, c);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes)
{
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is an upper bound on the output
    // size.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c;
        auto n = decode_one(bytes, i, c);
        if (n == 0)
            return std::nullopt;
        out.push_back(c);
        i += n;
    }
    return out;
}

// Example: U+00E9 takes the two-byte branch and gives 0xC0|0x03 = C3, then 0x80|0x29 = A9.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (auto c : text)
        append_utf8(out, c);
    return out;
}

std::string_view trim_white_space_end(std::string_view text)
{
    while (!text.empty()) {
        char32_t c;
        // Reading backward by whole code points lets multi-byte white space, such as the three
        // bytes of U+3000, be removed in one step.
        auto n = last_code_point(text, text.size(), c);
        if (n == 0 || !is_white_space(c))
            break;
        text.remove_suffix(n);
    }
    return text;
}

std::string_view trim_white_space(std::string_view text)
{
    while (!text.empty()) {
        char32_t c;
        auto n = decode_one(text, 0, c);
        if (n == 0 || !is_white_space(c))
            break;
        text.remove_prefix(n);
    }
    return trim_white_space_end(text);
}

std::string lower_case(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c;
        auto n = decode_one(text, i, c);
        // A byte that does not start a valid sequence is written on its own and the scan moves one
        // byte on, so decoding resumes at the next byte.
        if (n == 0) {
            auto b = static_cast<unsigned char>(text[i]);
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b));
            ++i;
            continue;
        }
        i += n;
        if (c == 0x130) {
            // The one letter whose full lower case is two code points; glib's per-letter mapping gives "i".
            out += "i\u0307";
            continue;
        }
        // glib maps one code point to one code point; U+0130 is handled above because its full
        // lower case needs two.
        append_utf8(out, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))));
    }
    return out;
}

} // namespace tarnwick
