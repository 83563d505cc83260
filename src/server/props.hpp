#pragma once

#include "util/fs.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::server {

// The program's one reader and writer of `server.properties`, by the rules the game server reads it with
// (java.util.Properties.load):
// - natural lines end at CR, LF or CR LF; a natural line that ends in an odd number of backslashes goes on
//   in the next one (that backslash and the line end dropped, the next line's leading white space skipped);
// - white space is space, TAB and form feed; leading white space is skipped, and a logical line that is
//   then empty, or whose first character is '#' or '!', is skipped (a comment never goes on); a line that
//   has gathered nothing but its continuing backslash starts afresh on the next, where a comment or a blank
//   line is skipped as anywhere, unless the file ends there, which makes it an empty line (the key "");
// - the key ends at the first '=', ':' or white space not escaped by a backslash; white space, at most one
//   '=' or ':' and white space again are skipped before the value, which runs to the end of the line;
// - in key and value a backslash escapes: \t \n \r \f, \uXXXX (exactly four hexadecimal digits, else the
//   whole file is unreadable), and before any other character that character;
// - of a key found more than once the last line counts.
// A rewrite replaces only the logical lines of the keys it sets and appends the keys it did not find; every
// other byte of the file (comments, blank lines, other keys, the line ends) stays as it was.

using PropertyEntries = std::vector<std::pair<std::string, std::string>>;

// One logical line that holds a key, with its key and value unescaped. [begin, end) is where it lies in the
// text: from the key's first character to the last character of its last natural line that is not a line
// end, so replacing that span replaces the whole logical line and keeps its line end.
struct PropertyLine {
    std::string key;
    std::string value;
    std::size_t begin { 0 };
    std::size_t end { 0 };
};

struct PropertyFile {
    std::vector<PropertyLine> lines; // the key lines in file order
    std::string line_end; // the text's first line end ("\n" when it has none): appended lines end with it
    // What must follow the text before a line can be appended so that the new line is read as a line of its
    // own and every line before it as it was: empty when the text ends where a line may begin, a line end when
    // it ends inside a line, more where it ends in a line that a backslash continues.
    std::string tail;
};

// The file's bytes as the game decodes them, as UTF-8 text: the bytes themselves when they are UTF-8, else each
// byte one ISO 8859-1 character (the game reads the file that way when it is not UTF-8).
std::string properties_text(std::string_view bytes);

// Reads a properties text (see `properties_text`); fails (with the user's sentence) on a malformed \u escape, which the
// game server refuses the whole file for.
Result<PropertyFile> parse_properties(std::string_view text);

// The value of a key as written by the game's own writer: '\', TAB, LF, CR, FF, '=', ':', '#' and '!'
// escaped by a backslash, a leading space as "\ " (so it is not skipped as white space on reading), and
// every other character below U+0020 or above U+007E as "\uXXXX" per UTF-16 unit with upper-case digits.
// The result is ASCII and reads back exactly.
std::string escape_property_value(std::string_view text);

// A key in the same form, with every space escaped (a space would end the key).
std::string escape_property_key(std::string_view text);

// Undoes the escapes of one key or value; nothing for a malformed \u escape. UTF-16 units of the escapes
// are joined into characters, an unpaired surrogate becoming U+FFFD.
std::optional<std::string> unescape_property(std::string_view raw);

// Every key line's key and value in file order (a key found twice is listed twice); an empty list for a
// text the game cannot read.
PropertyEntries property_pairs(std::string_view text);

// The value of the key's last line; nothing when the file is missing or cannot be read, has a malformed escape,
// or no line has the key (compared exactly, case counts).
std::optional<std::string> read_property(fs::path const& path, std::string_view key);

// Sets each key (of a key given twice, the later value): every logical line of that key is replaced by
// "key=value" escaped, keys not found are appended in order, ended with the file's own line end. The folder
// is created when missing and the file is replaced through a temporary file; a missing file is made from
// the entries alone (a single LF when there are none). A file in ISO 8859-1 stays in it where the game reads it
// so afterwards. A file that cannot be read, or that the game could not read, is left alone and the failure
// returned: rewriting it would throw the server's other settings away or leave them unread. The caller holds the file's
// writer lock (see property_writes.hpp) so that no other update falls between this one's read and rename.
Status update_properties(fs::path const& path, PropertyEntries const& entries);

// Whether update_properties would rewrite the file rather than refuse it: the file is missing, or it is read and
// understood as the game reads it, and the folder the new file lands in (where a link leads) takes a new file.
// Changes nothing. An operation that must not stop half-way (a world reset) asks this before its first change.
Status check_properties_update(fs::path const& path);

} // namespace tarnwick::server
