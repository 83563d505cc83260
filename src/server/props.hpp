#pragma once

#include "util/fs.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::server {

// The program's one reader and writer of `server.properties`: the file is an ordered list of lines, and a
// rewrite changes only the key lines it sets and appends the keys it did not find; comments, blank lines,
// other keys and lines it cannot parse stay where they were. One key and one raw value per line, split at
// the first '='; no ':' separator, no line continuation, no escapes in keys.

using PropertyEntries = std::vector<std::pair<std::string, std::string>>;

struct PropertyLine {
    std::string key;
    std::string raw_value;
};

// Nothing for a blank line, a comment ('#' or '!' after leading white space) or a line without '='.
std::optional<PropertyLine> parse_property_line(std::string_view line);

// LF and CR become a space, '\' is doubled, every character from U+0080 is written as "\uXXXX" per UTF-16
// unit with upper-case digits; everything else stays.
std::string escape_property_value(std::string_view text);

// Undoes the escapes: \n, \t, \uXXXX (UTF-16 units, surrogate pairs joined, unpaired ones as U+FFFD), and a
// backslash before any other character gives that character.
std::string unescape_property_value(std::string_view raw);

// The lines of a file's text: cut after each LF, a CR right before the LF dropped, a last piece without LF
// kept when not empty.
std::vector<std::string_view> property_file_lines(std::string_view text);

// Every key line's key and value in file order (trailing white space of the value dropped, then unescaped).
PropertyEntries property_pairs(std::string_view text);

// The value of the first line with exactly this key; nothing when the file cannot be read as UTF-8 text or
// no line has the key.
std::optional<std::string> read_property(fs::path const& path, std::string_view key);

// Sets each key: every key line of that key is replaced by "key=escaped value", keys not found are appended
// in order, lines end in LF with a final LF. The folder is created when missing and the file is replaced
// through a temporary file. A file that exists but cannot be read as UTF-8 text is left alone and its read
// error returned: rewriting it from the entries alone would throw the server's other settings away.
Status update_properties(fs::path const& path, PropertyEntries const& entries);

} // namespace tarnwick::server
