#include "server/props.hpp"

#include "util/json.hpp"
#include "util/unicode_text.hpp"

#include <cerrno>
#include <system_error>

namespace tarnwick::server {

namespace {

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

    // A hexadecimal number that fits in 16 bits: digits of either case after an optional '+'.
    std::optional<char16_t> parse_hex_unit(std::u32string_view digits)
    {
        if (!digits.empty() && digits.front() == U'+')
            digits.remove_prefix(1);
        if (digits.empty())
            return std::nullopt;
        unsigned value = 0;
        for (auto c : digits) {
            unsigned d;
            if (c >= U'0' && c <= U'9')
                d = c - U'0';
            else if (c >= U'a' && c <= U'f')
                d = c - U'a' + 10;
            else if (c >= U'A' && c <= U'F')
                d = c - U'A' + 10;
            else
                return std::nullopt;
            value = value * 16 + d;
        }
        if (value > 0xFFFF)
            return std::nullopt;
        return static_cast<char16_t>(value);
    }

    // Reads the file as UTF-8 text: nothing when it is missing, a failure when it cannot be read or decoded.
    Result<std::optional<std::string>> read_text_if_present(fs::path const& path)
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
        if (!decode_utf8(*bytes))
            return fail(
                "server.properties 파일이 UTF-8 형식이 아니라서 바꾸지 못했어요", "stream did not contain valid UTF-8");
        return std::optional<std::string>(std::move(bytes).value());
    }

} // namespace

std::optional<PropertyLine> parse_property_line(std::string_view line)
{
    auto rest = trim_white_space(line);
    // Trimming at both ends only matters for the blank test and the first character; the key is trimmed
    // on its own below and the value keeps everything after '='.
    if (rest.empty() || rest.front() == '#' || rest.front() == '!')
        return std::nullopt;
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return PropertyLine { std::string(trim_white_space(line.substr(0, eq))), std::string(line.substr(eq + 1)) };
}

std::string escape_property_value(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto decoded = decode_utf8(text);
    if (!decoded)
        decoded = decode_utf8(utf8_lossy(text));
    for (char32_t c : *decoded) {
        if (c == U'\n' || c == U'\r') {
            out.push_back(' ');
        } else if (c == U'\\') {
            out += "\\\\";
        } else if (c >= 0x80) {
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
    return out;
}

std::string unescape_property_value(std::string_view raw)
{
    auto decoded = decode_utf8(raw);
    if (!decoded)
        decoded = decode_utf8(utf8_lossy(raw));
    std::u32string_view s = *decoded;
    std::u16string units;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = s[i];
        if (c != U'\\') {
            push_utf16(units, c);
            ++i;
            continue;
        }
        if (i + 1 >= s.size())
            break; // a backslash as the last character gives nothing
        char32_t next = s[i + 1];
        i += 2;
        if (next == U'n') {
            units.push_back(u'\n');
        } else if (next == U't') {
            units.push_back(u'\t');
        } else if (next == U'u') {
            auto take = std::min<std::size_t>(4, s.size() - i);
            if (auto unit = parse_hex_unit(s.substr(i, take)))
                units.push_back(*unit);
            i += take;
        } else {
            push_utf16(units, next);
        }
    }
    return from_utf16_lossy(units);
}

std::vector<std::string_view> property_file_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto lf = text.find('\n');
        if (lf == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        auto line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        text.remove_prefix(lf + 1);
    }
    return lines;
}

PropertyEntries property_pairs(std::string_view text)
{
    PropertyEntries out;
    for (auto line : property_file_lines(text)) {
        if (auto parsed = parse_property_line(line))
            out.emplace_back(std::move(parsed->key), unescape_property_value(trim_white_space_end(parsed->raw_value)));
    }
    return out;
}

std::optional<std::string> read_property(fs::path const& path, std::string_view key)
{
    auto bytes = read_file(path);
    if (!bytes || !decode_utf8(*bytes))
        return std::nullopt;
    for (auto line : property_file_lines(*bytes)) {
        auto parsed = parse_property_line(line);
        if (parsed && parsed->key == key)
            return unescape_property_value(trim_white_space_end(parsed->raw_value));
    }
    return std::nullopt;
}

Status update_properties(fs::path const& path, PropertyEntries const& entries)
{
    auto existing = read_text_if_present(path);
    if (!existing)
        return std::move(existing).failure();
    std::string const text = existing->value_or(std::string());

    std::vector<bool> used(entries.size(), false);
    auto entry_line = [](auto const& entry) { return entry.first + "=" + escape_property_value(entry.second); };

    std::string out;
    for (auto line : property_file_lines(text)) {
        std::optional<std::size_t> match;
        if (auto parsed = parse_property_line(line)) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].first == parsed->key) {
                    match = i;
                    break;
                }
            }
        }
        if (match) {
            used[*match] = true;
            out += entry_line(entries[*match]);
        } else {
            out += line;
        }
        out += '\n';
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!used[i]) {
            out += entry_line(entries[i]);
            out += '\n';
        }
    }
    if (out.empty())
        out = "\n";

    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return fail(error_text(ec));
    }
    return write_file_atomic(path, out);
}

} // namespace tarnwick::server
