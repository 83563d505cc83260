/*
 * Writes the launcher's messages as hand-built JSON lines and reads the relay's lines into
 * `ServerMsg`. Reading parses strictly, then takes either an object tagged by `type` or an array
 * [tag, members...]. Both forms find the tag in the `variants` table, collect the strings it names
 * in table order, and pass them to `build`, which turns the table index into the matching
 * alternative. The table's order and build's cases must agree, or a tag would build the wrong
 * message.
 */
#include "tunnel/messages.hpp"

#include "util/json.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace tarnwick::tunnel {

namespace {

    // JSON string escaping with every non-ASCII byte passed through unchanged, so the line is byte for byte
    // what the relay expects (no \u escapes beyond the control characters).
    void append_json_string(std::string& out, std::string_view text)
    {
        static constexpr char hex[] = "0123456789abcdef";
        out += '"';
        for (char c : text) {
            // Unsigned so that bytes from 0x80 up, negative where char is signed, pass through
            // instead of being escaped as controls.
            auto u = static_cast<unsigned char>(c);
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out += hex[u >> 4];
                    out += hex[u & 0xf];
                } else {
                    out += c;
                }
            }
        }
        out += '"';
    }

    void append_member(std::string& out, std::string_view name, std::string_view value)
    {
        // The leading comma is right because every member follows the `type` member already
        // written.
        out += ',';
        append_json_string(out, name);
        out += ':';
        append_json_string(out, value);
    }

    // A tag, the names of its members in the order build reads them, and how many of the two slots
    // are used; unused slots are empty.
    struct Variant {
        std::string_view tag;
        std::array<std::string_view, 2> members;
        std::size_t count;
    };

    // Positions are build's indices: 0 ready, 1 connect, 2 ping, 3 error.
    constexpr std::array<Variant, 4> variants { {
        { "ready", { "session", "address" }, 2 },
        { "connect", { "id", "" }, 1 },
        { "ping", { "", "" }, 0 },
        { "error", { "message", "" }, 1 },
    } };

    ServerMsg build(std::size_t index, std::array<std::string, 2>& values)
    {
        switch (index) {
        case 0:
            return Ready { std::move(values[0]), std::move(values[1]) };
        case 1:
            return Connect { std::move(values[0]) };
        case 2:
            return Ping {};
        default:
            // Only index 3 reaches here, since find_variant returns nothing but table positions.
            return Error { std::move(values[0]) };
        }
    }

    Failure unknown_variant(std::string_view tag)
    {
        return fail("unknown variant `" + std::string(tag) + "`, expected one of `ready`, `connect`, `ping`, `error`");
    }

    std::optional<std::size_t> find_variant(std::string_view tag)
    {
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (variants[i].tag == tag)
                return i;
        }
        return std::nullopt;
    }

    Result<ServerMsg> from_array(json const& value)
    {
        if (value.empty())
            return fail("invalid length 0, expected tuple variant");
        if (!value[0].is_string())
            return fail("invalid type: " + describe_json(value[0]) + ", expected variant identifier");
        auto const tag = value[0].get_ref<std::string const&>();
        auto index = find_variant(tag);
        if (!index)
            return unknown_variant(tag);
        auto const& variant = variants[*index];
        // The tag counts in the length: ["connect","abc"] has size 2, which is count 1 plus 1.
        if (value.size() != variant.count + 1)
            return fail("invalid length " + std::to_string(value.size() - 1) + ", expected "
                + std::to_string(variant.count) + " members for variant `" + std::string(tag) + "`");
        // Slots beyond the variant's count stay empty and build ignores them.
        std::array<std::string, 2> values;
        for (std::size_t i = 0; i < variant.count; ++i) {
            auto const& element = value[i + 1];
            if (!element.is_string())
                return fail("invalid type: " + describe_json(element) + ", expected a string");
            values[i] = element.get<std::string>();
        }
        return build(*index, values);
    }

} // namespace

std::string client_msg_line(ClientMsg const& message)
{
    std::string out;
    out.reserve(64);
    // The tag is always written first, before any member.
    out += "{\"type\":";
    std::visit(
        [&out](auto const& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Hello>) {
                append_json_string(out, "hello");
                append_member(out, "ticket", m.ticket);
            } else if constexpr (std::is_same_v<M, Accept>) {
                append_json_string(out, "accept");
                append_member(out, "session", m.session);
                append_member(out, "id", m.id);
            } else {
                // Pong has no members: its line is {"type":"pong"} and a line feed.
                append_json_string(out, "pong");
            }
        },
        message);
    out += "}\n";
    return out;
}

Result<ServerMsg> parse_server_msg(std::string_view line)
{
    // A key given twice leaves its member discarded, so a repeated tag or member is refused, not read as one
    // of its values.
    auto parsed = parse_json_strict(line);
    if (!parsed)
        return std::move(parsed).failure();
    auto const& value = *parsed;
    // The array form takes its tag and members by position, not by name.
    if (value.is_array())
        return from_array(value);
    if (!value.is_object())
        return fail("invalid type: " + describe_json(value) + ", expected internally tagged enum ServerMsg");

    auto type_it = value.find("type");
    if (type_it == value.end())
        return fail("missing field `type`");
    if (type_it->is_discarded())
        return fail("duplicate field `type`");
    auto const& tag_value = *type_it;
    if (!tag_value.is_string())
        return fail("invalid type: " + describe_json(tag_value) + ", expected variant identifier");
    auto const& tag = tag_value.get_ref<std::string const&>();
    auto index = find_variant(tag);
    if (!index)
        return unknown_variant(tag);

    auto const& variant = variants[*index];
    std::array<std::string, 2> values;
    // Only the members the table names are looked up; any other member of the object is ignored.
    for (std::size_t i = 0; i < variant.count; ++i) {
        auto name = std::string(variant.members[i]);
        auto it = value.find(name);
        if (it == value.end())
            return fail("missing field `" + name + "`");
        if (it->is_discarded())
            return fail("duplicate field `" + name + "`");
        auto const& member = *it;
        if (!member.is_string())
            return fail("invalid type: " + describe_json(member) + ", expected a string");
        values[i] = member.get<std::string>();
    }
    return build(*index, values);
}

} // namespace tarnwick::tunnel
