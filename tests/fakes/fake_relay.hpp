#pragma once

#include "core/account_records.hpp"
#include "fakes/http_fake.hpp"
#include "fakes/raw_server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::test {

// A loopback relay: the ticket endpoint of the relay API (on an HttpFake) and the tunnel endpoint speaking
// the line protocol. It also plays the public side: a player connecting to `public_port()` is announced
// on the latest control connection with `connect`, paired with the bridge connection whose `accept` names
// it, and bytes are relayed both ways with half-close.
class FakeRelay {
public:
    // One scripted step on a control connection, run right after its `hello` line.
    struct Step {
        enum class Kind { Send, Close } kind { Kind::Send };
        std::string bytes;
    };
    using Script = std::vector<Step>;
    static Step send(std::string line); // the line and a line feed
    static Step raw(std::string bytes); // exactly these bytes
    static Step ready(std::string session, std::string address);
    static Step close();

    FakeRelay();
    ~FakeRelay();
    FakeRelay(FakeRelay const&) = delete;
    FakeRelay& operator=(FakeRelay const&) = delete;

    HttpFake& api() { return m_api; }
    std::string api_base() const { return m_api.base(); }
    std::uint16_t tunnel_port() const;
    std::uint16_t public_port() const;
    // The relay information that points the launcher at this fake.
    account::RelayInfo relay_info() const;

    // Scripts for the next control connections, in order. Once they run out, each control connection gets
    // `ready` with session "session-N" and address "play.test:N" (N counting control connections from 1)
    // and then silence.
    void queue_script(Script script);
    // Sends the relay's keep-alive, {"type":"ping"}, every `every` on each control connection opened from now
    // on (after its script), as the real relay does; nothing turns it off again. Off by default, so an idle
    // connection stays silent and the launcher's line limit can be seen.
    void keep_alive(std::chrono::milliseconds every);
    // Replaces the ticket endpoint's answer; by default it answers {"ticket":"ticket-N"}.
    void set_ticket_response(HttpFake::Response response);

    // Writes a line (a line feed added) or raw bytes on the latest control connection.
    void send_control(std::string line);
    // Closes the latest control connection.
    void drop_control();

    std::size_t ticket_requests() const;
    std::size_t control_connections() const;
    std::size_t open_control_connections() const;
    std::vector<std::string> hellos() const; // first line of each control connection
    std::vector<std::string> control_lines() const; // later lines the launcher sent (pongs)
    std::size_t pings_sent() const; // keep-alive lines written, over all control connections
    std::vector<std::string> accept_lines() const; // first line of each bridge connection
    std::size_t closed_bridge_connections() const; // bridge connections that ended

private:
    struct Impl;
    HttpFake m_api;
    std::shared_ptr<Impl> m_impl;
};

// A local game server on 127.0.0.1: each connection is handed to `handler` on a thread of its own. The
// default handler echoes every byte and half-closes after the client's end of stream.
class FakeGame {
public:
    using Handler = std::function<void(boost::asio::ip::tcp::socket&)>;
    explicit FakeGame(Handler handler = {});
    ~FakeGame();
    FakeGame(FakeGame const&) = delete;
    FakeGame& operator=(FakeGame const&) = delete;
    std::uint16_t port() const;
    std::size_t connections() const;

private:
    std::unique_ptr<RawServer> m_server;
};

} // namespace tarnwick::test
