#include "server/props.hpp"

#include "util/json.hpp"
#include "util/unicode_text.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tarnwick::server {

namespace {

    bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
    bool is_line_end(char c) { return c == '\n' || c == '\r'; }

    // The game server refuses such a file whole, so the program neither reads it nor writes into it.
    Failure malformed_escape()
    {
        return fail("server.properties 파일에 잘못된 \\u 표기가 있어서 바꾸지 못했어요", "Malformed \\uxxxx encoding");
    }

    void push_utf16(std::u16string& units, char32_t c)
    {
        if (c >= 0x10000) {
            c -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }

    std::string from_utf16_lossy(std::u16string const& units)
    {
        std::string out;
        for (std::size_t i = 0; i < units.size(); ++i) {
            char32_t u = units[i];
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00
                && units[i + 1] <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
                ++i;
            } else if (u >= 0xD800 && u <= 0xDFFF) {
                append_utf8(out, 0xFFFD);
            } else {
                append_utf8(out, u);
            }
        }
        return out;
    }

    std::optional<unsigned> hex_digit(char32_t c)
    {
        if (c >= U'0' && c <= U'9')
            return c - U'0';
        if (c >= U'a' && c <= U'f')
            return c - U'a' + 10;
        if (c >= U'A' && c <= U'F')
            return c - U'A' + 10;
        return std::nullopt;
    }

    std::string escape(std::string_view text, bool escape_spaces)
    {
        static constexpr char hex[] = "0123456789ABCDEF";
        std::string out;
        out.reserve(text.size());
        auto decoded = decode_utf8(text);
        if (!decoded)
            decoded = decode_utf8(utf8_lossy(text));
        bool first = true;
        for (char32_t c : *decoded) {
            switch (c) {
            case U' ':
                if (first || escape_spaces)
                    out.push_back('\\');
                out.push_back(' ');
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\f':
                out += "\\f";
                break;
            case U'\\':
            case U'=':
            case U':':
            case U'#':
            case U'!':
                out.push_back('\\');
                out.push_back(static_cast<char>(c));
                break;
            default:
                if (c < 0x20 || c > 0x7E) {
                    std::u16string units;
                    push_utf16(units, c);
                    for (auto u : units) {
                        out += "\\u";
                        for (int shift = 12; shift >= 0; shift -= 4)
                            out.push_back(hex[(u >> shift) & 0xF]);
                    }
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            first = false;
        }
        return out;
    }

    // A logical line as the reader joins it: its characters (continuations joined, the continuing
    // backslashes and the next lines' leading white space dropped) and its span in the text.
    struct LogicalLine {
        std::string text;
        std::size_t begin;
        std::size_t end;
    };

    // How the text ends, as the reader stands there; it decides what a line appended to the text needs before it.
    enum class Ending {
        Fresh, // where a logical line may begin
        InLine, // inside a line (or a comment) that nothing ends yet
        Continued, // after a backslash that continues a line: only the file's end ends that line
        ContinuedEmpty, // the same for a line of nothing but that backslash, which the file's end makes a key ""
    };

    struct Scan {
        std::vector<LogicalLine> lines;
        Ending ending { Ending::Fresh };
        char after_backslash { 0 }; // for a continued ending: the line end after the backslash, or 0 for none
    };

    // Cuts the text into logical lines the way the game's line reader does, character by character. Works on
    // bytes: every character that matters here is ASCII, and no byte of a longer UTF-8 sequence is.
    // The reader's rules that are easy to miss:
    // - a line is "new" while it has gathered nothing: a continuing backslash that is the line's only character
    //   is dropped with its line end, and what follows starts afresh, so a comment or a blank line there is
    //   skipped as on any new line;
    // - the file's end directly after such a backslash (or after it and a single CR or LF) still gives a line,
    //   an empty one, which is the key "";
    // - after a continuing CR, an LF that follows directly belongs to that line end.
    Scan scan_lines(std::string_view s)
    {
        Scan out;
        std::size_t const n = s.size();
        std::size_t i = 0;
        LogicalLine line { {}, 0, 0 };
        bool skip_white = true; // skipping the white space that starts a line
        bool continued = false; // a continuation's line end was the last one read: a line end now ends the line
        bool backslash = false; // the gathered characters end in an odd number of backslashes
        bool skip_lf = false; // the last continuation ended in CR
        auto finish = [&](bool drop_backslash) {
            if (drop_backslash)
                line.text.pop_back();
            out.lines.push_back(std::move(line));
            line = LogicalLine { {}, 0, 0 };
            backslash = false;
        };
        while (true) {
            if (i >= n) {
                if (line.text.empty()) {
                    out.ending = Ending::Fresh;
                } else {
                    out.ending = !backslash ? Ending::InLine
                        : line.text == "\\" ? Ending::ContinuedEmpty
                                            : Ending::Continued;
                    finish(backslash);
                }
                return out;
            }
            char c = s[i++];
            if (skip_lf) {
                skip_lf = false;
                if (c == '\n')
                    continue;
            }
            if (skip_white) {
                if (is_blank(c) || (!continued && is_line_end(c)))
                    continue;
                skip_white = false;
                continued = false;
            }
            if (line.text.empty() && (c == '#' || c == '!')) {
                // A comment runs to its line end and never goes on.
                while (i < n && !is_line_end(s[i]))
                    ++i;
                if (i >= n) {
                    out.ending = Ending::InLine;
                    return out;
                }
                ++i;
                skip_white = true;
                continue;
            }
            if (!is_line_end(c)) {
                if (line.text.empty())
                    line.begin = i - 1;
                line.text.push_back(c);
                line.end = i;
                backslash = c == '\\' ? !backslash : false;
                continue;
            }
            if (line.text.empty()) {
                skip_white = true;
                continue;
            }
            if (i >= n) {
                // The text ends with this line end.
                out.ending = !backslash ? Ending::Fresh
                    : line.text == "\\" ? Ending::ContinuedEmpty
                                        : Ending::Continued;
                out.after_backslash = c;
                finish(backslash);
                return out;
            }
            if (!backslash) {
                finish(false);
                skip_white = true;
                continue;
            }
            // The line goes on: drop the backslash and the line end, skip the next line's leading white space.
            line.text.pop_back();
            backslash = false;
            skip_white = true;
            continued = true;
            skip_lf = c == '\r';
        }
    }

    std::string first_line_end(std::string_view text)
    {
        auto at = text.find_first_of("\r\n");
        if (at == std::string_view::npos)
            return "\n";
        if (text[at] == '\r')
            return at + 1 < text.size() && text[at + 1] == '\n' ? "\r\n" : "\r";
        return "\n";
    }

    // Reads the file's bytes: nothing when it is missing, a failure when it cannot be read.
    Result<std::optional<std::string>> read_bytes_if_present(fs::path const& path)
    {
        std::error_code ec;
        auto st = fs::status(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return fail(error_text(ec));
        if (!fs::exists(st))
            return std::optional<std::string>();
        auto bytes = read_file(path);
        if (!bytes)
            return std::move(bytes).failure();
        return std::optional<std::string>(std::move(bytes).value());
    }

    std::string latin1_to_utf8(std::string_view bytes)
    {
        std::string out;
        out.reserve(bytes.size() + bytes.size() / 8);
        for (char b : bytes)
            append_utf8(out, static_cast<unsigned char>(b));
        return out;
    }

    // UTF-8 text whose every character is below U+0100, as ISO 8859-1 bytes.
    std::string utf8_to_latin1(std::string_view text)
    {
        std::string out;
        out.reserve(text.size());
        for (char32_t c : decode_utf8(text).value_or(std::u32string()))
            out.push_back(static_cast<char>(c));
        return out;
    }

} // namespace

std::string properties_text(std::string_view bytes)
{
    if (is_utf8(bytes))
        return std::string(bytes);
    return latin1_to_utf8(bytes);
}

std::string escape_property_value(std::string_view text) { return escape(text, false); }

std::string escape_property_key(std::string_view text) { return escape(text, true); }

std::optional<std::string> unescape_property(std::string_view raw)
{
    auto decoded = decode_utf8(raw);
    if (!decoded)
        decoded = decode_utf8(utf8_lossy(raw));
    std::u32string_view s = *decoded;
    std::u16string units;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = s[i++];
        if (c != U'\\') {
            push_utf16(units, c);
            continue;
        }
        if (i >= s.size())
            break; // a lone backslash at the end: the line reader has already dropped it
        char32_t next = s[i++];
        if (next == U'u') {
            if (s.size() - i < 4)
                return std::nullopt;
            unsigned value = 0;
            for (int k = 0; k < 4; ++k) {
                auto d = hex_digit(s[i++]);
                if (!d)
                    return std::nullopt;
                value = value * 16 + *d;
            }
            units.push_back(static_cast<char16_t>(value));
        } else if (next == U't') {
            units.push_back(u'\t');
        } else if (next == U'n') {
            units.push_back(u'\n');
        } else if (next == U'r') {
            units.push_back(u'\r');
        } else if (next == U'f') {
            units.push_back(u'\f');
        } else {
            push_utf16(units, next);
        }
    }
    return from_utf16_lossy(units);
}

Result<PropertyFile> parse_properties(std::string_view text)
{
    auto scan = scan_lines(text);
    PropertyFile out;
    out.line_end = first_line_end(text);
    auto const& end = out.line_end;
    switch (scan.ending) {
    case Ending::Fresh:
        break;
    case Ending::InLine:
        out.tail = end;
        break;
    case Ending::Continued:
        // A line end after the backslash (unless the text has one) and a second that ends the line; after a
        // CR at the very end an LF would only complete that CR's line end, so one more is needed.
        if (scan.after_backslash == 0)
            out.tail += end;
        if (scan.after_backslash == '\r' && end == "\n")
            out.tail += end;
        out.tail += end;
        break;
    case Ending::ContinuedEmpty:
        // The key "" that the file's end makes of the lone backslash: a blank line would not end it (a line
        // that has gathered nothing starts afresh), so it is given its separator, which keeps the key.
        if (scan.after_backslash == 0)
            out.tail += end;
        out.tail += "=" + end;
        break;
    }
    for (auto& line : scan.lines) {
        std::string_view t = line.text;
        std::size_t key_end = 0;
        std::size_t value_start = t.size();
        bool separator = false;
        bool backslash = false;
        for (; key_end < t.size(); ++key_end) {
            char c = t[key_end];
            if (!backslash && (c == '=' || c == ':')) {
                value_start = key_end + 1;
                separator = true;
                break;
            }
            if (!backslash && is_blank(c)) {
                value_start = key_end + 1;
                break;
            }
            backslash = c == '\\' ? !backslash : false;
        }
        for (; value_start < t.size(); ++value_start) {
            char c = t[value_start];
            if (is_blank(c))
                continue;
            if (!separator && (c == '=' || c == ':')) {
                separator = true;
                continue;
            }
            break;
        }
        auto key = unescape_property(t.substr(0, key_end));
        auto value = unescape_property(t.substr(value_start));
        if (!key || !value)
            return malformed_escape();
        out.lines.push_back(PropertyLine { std::move(*key), std::move(*value), line.begin, line.end });
    }
    return out;
}

PropertyEntries property_pairs(std::string_view text)
{
    PropertyEntries out;
    auto parsed = parse_properties(text);
    if (!parsed)
        return out;
    for (auto& line : parsed->lines)
        out.emplace_back(std::move(line.key), std::move(line.value));
    return out;
}

std::optional<std::string> read_property(fs::path const& path, std::string_view key)
{
    auto bytes = read_file(path);
    if (!bytes)
        return std::nullopt;
    auto parsed = parse_properties(properties_text(*bytes));
    if (!parsed)
        return std::nullopt;
    for (auto it = parsed->lines.rbegin(); it != parsed->lines.rend(); ++it) {
        if (it->key == key)
            return std::move(it->value);
    }
    return std::nullopt;
}

Status update_properties(fs::path const& path, PropertyEntries const& entries)
{
    auto existing = read_bytes_if_present(path);
    if (!existing)
        return std::move(existing).failure();
    bool const latin1 = existing->has_value() && !is_utf8(**existing);
    std::string const text = properties_text(existing->value_or(std::string()));
    auto parsed = parse_properties(text);
    if (!parsed)
        return std::move(parsed).failure();

    // One line per key, with the value given last: that is what the file must mean afterwards.
    PropertyEntries wanted;
    for (auto const& entry : entries) {
        auto it = std::find_if(wanted.begin(), wanted.end(), [&](auto const& w) { return w.first == entry.first; });
        if (it != wanted.end())
            it->second = entry.second;
        else
            wanted.push_back(entry);
    }
    auto entry_line = [](auto const& entry) {
        return escape_property_key(entry.first) + "=" + escape_property_value(entry.second);
    };

    std::vector<bool> used(wanted.size(), false);
    std::string out;
    std::size_t copied = 0;
    for (auto const& line : parsed->lines) {
        auto it = std::find_if(wanted.begin(), wanted.end(), [&](auto const& w) { return w.first == line.key; });
        if (it == wanted.end())
            continue;
        // Every line of the key says the new value, so no earlier or later line can mean another one.
        out.append(text, copied, line.begin - copied);
        out += entry_line(*it);
        copied = line.end;
        used[static_cast<std::size_t>(it - wanted.begin())] = true;
    }
    out.append(text, copied, std::string::npos);

    bool appending = std::find(used.begin(), used.end(), false) != used.end();
    if (appending) {
        // What the appended lines need before them depends on how the text ends now, after the replacements
        // (a replaced last line no longer ends in a continuation); the rebuilt text parses as the old one did.
        auto rebuilt = parse_properties(out);
        if (!rebuilt)
            return std::move(rebuilt).failure();
        out += rebuilt->tail;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (!used[i]) {
                out += entry_line(wanted[i]);
                out += parsed->line_end;
            }
        }
    }
    if (out.empty())
        out = "\n";
    if (latin1) {
        // Written back in the file's own encoding, every byte of the other lines as it was (the lines written
        // here are ASCII). Were those bytes now to read as UTF-8 (the only broken sequence was in a line
        // replaced), the game would read other characters: then the text goes as UTF-8 instead.
        auto bytes = utf8_to_latin1(out);
        bool ascii
            = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii || !is_utf8(bytes))
            out = std::move(bytes);
    }

    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return fail(error_text(ec));
    }
    return write_file_atomic(path, out);
}

Status check_properties_update(fs::path const& path)
{
    auto unusable = [&](std::string const& why) {
        return fail("server.properties 파일을 읽거나 쓸 수 없어서 바꾸지 못했어요", path.string() + ": " + why);
    };
    auto existing = read_bytes_if_present(path);
    if (!existing)
        return unusable(existing.failure().message());
    auto parsed = parse_properties(properties_text(existing->value_or(std::string())));
    if (!parsed)
        return std::move(parsed).failure();
    // A file of the program's own made and removed at once in the folder the rename will write into; a missing
    // folder is made by the update itself.
    std::error_code ec;
    auto target = fs::weakly_canonical(path, ec);
    if (ec)
        target = path;
    auto probe = owned_temp_path(target.parent_path(), "write");
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT)
            return {};
        return unusable(error_text({ e, std::system_category() }));
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

} // namespace tarnwick::server
