#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

using json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that any reader accepts. Every format read here stays far below it;
// a value nested much deeper is copied and destroyed by recursion, one stack frame per level, which outside
// input must never be able to drive.
inline constexpr std::size_t max_json_depth = 64;

// The most elements (every value: each array and object, and each value inside them) a document may hold. A
// tiny element costs many times its text once built (`""` is 3 bytes of text and about 64 bytes in memory), so
// a document just under its byte limit could cost hundreds of MiB; this bounds what one document can build to a
// few MiB. The largest answers read (the game's version list, a loader's version list, a catalogue's version
// list) hold a few thousand to some tens of thousands.
inline constexpr std::size_t max_json_elements = 100'000;

// For files the game writes itself, which may hold any count (a long-lived server's list of banned players).
inline constexpr std::size_t any_json_elements = std::numeric_limits<std::size_t>::max();

// What a key given twice in one object makes of that member.
enum class DuplicateKeys {
    // The member is left discarded (`is_discarded()`), so a reader that reads the key refuses it (RecordReader
    // says "duplicate field") instead of silently keeping one of the values; keys nobody reads may repeat.
    Mark,
    // The last value is kept, as the game's own files are read.
    LastWins,
};

// The program's one JSON parse: every reader of JSON text goes through it. Parses one value; only white space
// may follow it. Text nested deeper than `max_json_depth`, or holding more than `max_elements` elements, is
// refused as it is read, before anything past the limit is built. The failure's message is the parser's own
// text (or says which limit the text passed).
Result<json> parse_json_strict(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Mark,
    std::size_t max_elements = max_json_elements);

// Compact text with invalid UTF-8 replaced, never throwing.
std::string dump_compact(json const& value);

// Two-space pretty text with Hangul unescaped and no line break at the end.
std::string dump_pretty(json const& value);

// A single-precision fraction as the shortest decimal text that reads back as the same float; null when
// absent or not finite.
json float_json(std::optional<float> value);

// The value when it is a non-negative integer; none when it is absent (null pointer) or anything else.
std::optional<std::uint64_t> non_negative_integer(json const* value);

// An object's member `key` when it is a non-negative integer; none when the value is not an object, the member
// is absent, or it is anything else (for optional counts a reader takes where it finds them).
std::optional<std::uint64_t> count_member(json const& value, std::string_view key);

// Lossy UTF-8: invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Typed reading of one record's members with the reader's error texts. `what` names the record in messages
// ("struct User"). Reading stops at the first error; `error()` holds it.
class RecordReader {
public:
    // `fields` are the record's keys in declared order: a record may also arrive as an array of exactly
    // that many values in that order.
    RecordReader(json const& value, std::string what, std::vector<std::string_view> fields);

    bool ok() const { return !m_error; }
    Failure const& error() const { return *m_error; }

    std::optional<std::string> text(std::string_view key, bool required = true);
    std::optional<std::int64_t> i64(std::string_view key, bool required = true);
    std::optional<std::uint64_t> u64(std::string_view key, bool required = true);
    std::optional<std::uint32_t> u32(std::string_view key, bool required = true);
    std::optional<std::uint16_t> u16(std::string_view key, bool required = true);
    std::optional<bool> boolean(std::string_view key, bool required = true);
    // Present and null reads as an empty optional inside the outer optional.
    std::optional<std::optional<std::string>> nullable_text(std::string_view key, bool required = true);
    std::optional<std::vector<std::string>> text_list(std::string_view key, bool required = true);
    // The raw member (for nested records); nullptr when absent (a failure when required).
    json const* member(std::string_view key, bool required = true);
    // True when the member exists (absent optional members keep their defaults).
    bool has(std::string_view key) const;

private:
    json const* find(std::string_view key, bool required);
    void set_error(std::string message);

    json const& m_value;
    std::string m_what;
    std::vector<std::string_view> m_fields;
    std::optional<Failure> m_error;
};

// Describes a JSON value's kind for error texts: `string "5"`, `integer 7`, `null`, ...
std::string describe_json(json const& value);

} // namespace tarnwick
