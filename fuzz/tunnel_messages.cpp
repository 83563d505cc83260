// The tunnel's control lines. A line from the relay either reads as one message or fails; a message that
// reads comes back the same from the plain object form of it. The launcher's own lines carry any text the
// relay handed over (tickets, sessions, ids) as one line that reads back to that text.

#include "fuzz_support.hpp"
#include "tunnel/messages.hpp"
#include "util/json.hpp"
#include "util/unicode_text.hpp"

using namespace tarnwick;
using namespace tarnwick::tunnel;

namespace {

json object_of(ServerMsg const& message)
{
    json out = json::object();
    std::visit(
        [&out](auto const& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Ready>) {
                out["type"] = "ready";
                out["session"] = m.session;
                out["address"] = m.address;
            } else if constexpr (std::is_same_v<M, Connect>) {
                out["type"] = "connect";
                out["id"] = m.id;
            } else if constexpr (std::is_same_v<M, Ping>) {
                out["type"] = "ping";
            } else {
                out["type"] = "error";
                out["message"] = m.message;
            }
        },
        message);
    return out;
}

// The launcher's line is one line, ends in its only line feed and reads back with the same members.
void check_client_line(ClientMsg const& message, json const& expected)
{
    auto line = client_msg_line(message);
    FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, line);
    auto parsed = parse_json_strict(std::string_view(line).substr(0, line.size() - 1));
    FUZZ_CHECK(parsed.ok(), line);
    FUZZ_CHECK(*parsed == expected, line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);
    if (auto message = parse_server_msg(text)) {
        auto line = dump_compact(object_of(*message));
        auto again = parse_server_msg(line);
        FUZZ_CHECK(again.ok() && *again == *message, line);
    }

    // The relay's texts reach the launcher's lines only as valid UTF-8 (the control reader refuses any other).
    if (!is_utf8(text))
        return 0;
    auto parts = fuzz::fields(text, "\n", 2);
    auto session = parts.front();
    auto id = parts.back();
    check_client_line(Hello { text }, json { { "type", "hello" }, { "ticket", std::string(text) } });
    check_client_line(Accept { session, id },
        json { { "type", "accept" }, { "session", std::string(session) }, { "id", std::string(id) } });
    check_client_line(Pong {}, json { { "type", "pong" } });
    return 0;
}
