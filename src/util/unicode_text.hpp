#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Unicode's White_Space property (TAB to CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Whether the bytes are strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view bytes);

// The code points of strict UTF-8 text; nothing when the bytes are not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view text);

// The text without white space at its ends. Text that is not valid UTF-8 is trimmed of ASCII white space only.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The text in Unicode lower case, independent of the locale (U+0130 becomes "i" and U+0307, as in full case
// mapping). Bytes that are not valid UTF-8 are lower-cased as ASCII and otherwise kept.
std::string lower_case(std::string_view text);

} // namespace tarnwick
