#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>
#include <variant>

// The tunnel's line protocol: one JSON object per line, tagged by its member `type`.
namespace tarnwick::tunnel {

// The launcher's messages. They only refer to texts their caller owns: built just before the line is
// written and dropped after.
struct Hello {
    std::string_view ticket;
};
struct Accept {
    std::string_view session;
    std::string_view id;
};
struct Pong { };
using ClientMsg = std::variant<Hello, Accept, Pong>;

// The relay's messages.
struct Ready {
    std::string session; // sent back in every `accept`
    std::string address; // the public address players use
    bool operator==(Ready const&) const = default;
};
struct Connect {
    std::string id; // names the waiting player connection
    bool operator==(Connect const&) const = default;
};
struct Ping {
    bool operator==(Ping const&) const = default;
};
struct Error {
    std::string message; // shown to the user unchanged
    bool operator==(Error const&) const = default;
};
using ServerMsg = std::variant<Ready, Connect, Ping, Error>;

// The message's line: compact JSON with `type` first, then the members in fixed order, and a line feed.
std::string client_msg_line(ClientMsg const& message);

// Reads one line (without its line end). The object form may give `type` anywhere; members the variant
// does not name are ignored; a named member missing, given twice or not a string fails, as does `type`
// given twice or unknown. The array form [type, members...] reads too. Only white space may surround the
// value. The failure carries the reader's description, meant for diagnostics only.
Result<ServerMsg> parse_server_msg(std::string_view line);

} // namespace tarnwick::tunnel
