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

// What reading one document may build, in bytes of memory: every element at its real cost (its json node, an
// array's or object's own allocation, a string's heap bytes, an object's members, the index of a large object,
// the spare room a growing array or object keeps), as the allocator hands it out. A tiny element costs many times
// its text (`""` is 3 bytes of text and about 72 bytes in memory), so a document of tiny elements under its byte
// limit could cost 24 times that limit; real documents, however long, cost a few times their text.
//
// The densest real documents measured build about 6 bytes per byte of text: lists of short version names (a
// catalogue's version list naming dozens of game versions per version, a download service's version list) and
// a relay's user list of about 150 bytes and 8 elements a user build 5 to 6. So a document read with a byte
// limit gets `json_memory_per_byte` times that limit: every real shape that fits the byte limit is read, and a
// hostile one stops at a fixed multiple of it.
inline constexpr std::uint64_t json_memory_per_byte = 8;

// The memory budget of a document read with the byte limit `byte_limit`.
constexpr std::uint64_t json_memory_for(std::uint64_t byte_limit) { return byte_limit * json_memory_per_byte; }

// For text that no byte limit of its own bounds (the page's messages, the program's own small files, a relay
// reply's error body...): what a 1 MiB document may build.
inline constexpr std::uint64_t default_json_memory = json_memory_for(1024 * 1024);

// For files the game writes itself, which may hold any count (a long-lived server's list of banned players).
inline constexpr std::uint64_t any_json_memory = std::numeric_limits<std::uint64_t>::max();

// What a key given twice in one object makes of that member.
enum class DuplicateKeys {
    // The member is left discarded (`is_discarded()`), so a reader that reads the key refuses it (RecordReader
    // says "duplicate field") instead of silently keeping one of the values; keys nobody reads may repeat.
    Mark,
    // The last value is kept, as the game's own files are read.
    LastWins,
};

// The program's one JSON parse: every reader of JSON text goes through it. Parses one value; only white space
// may follow it. Text nested deeper than `max_json_depth`, or whose value would take more than `max_memory`
// bytes (counted as `json_memory_per_byte` says), is refused as it is read, before the element that would pass
// the limit is built. The failure's message is the parser's own text (or says which limit the text passed; see
// `is_json_memory_refusal`).
Result<json> parse_json_strict(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Mark,
    std::uint64_t max_memory = default_json_memory);

// "the text would take more than 8 MiB (8388608 bytes) of memory once read": the failure of a text refused for
// its memory budget.
std::string json_memory_refusal_text(std::uint64_t max_memory);

// True when `failure` is a parse refused for its memory budget rather than text that is not JSON: the text may
// be well formed, only too costly to hold, so a caller says it could not read the answer rather than that the
// answer has another form.
bool is_json_memory_refusal(Failure const& failure);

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
