/*
 * Runs a fake relay on its own io_context thread. One acceptor takes tunnel connections and sorts
 * each by its first line into a control connection (hello) or a bridge connection (accept).
 * Another takes players, who wait under generated ids until a bridge names them. Counters and
 * recorded lines live behind one mutex so the test thread can read them, while the latest control
 * socket and the player map are touched only on the io thread, which is why send_control and
 * drop_control post their work there. The ticket route on the HttpFake reaches the same state
 * through a weak pointer.
 */
#include "fakes/fake_relay.hpp"

#include "util/json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tarnwick::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

    // Completion token that reports errors as the first tuple element instead of throwing, so the
    // loops below can end on an error code.
    constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

    // Port 0 lets the system choose a free port; tunnel_port and public_port read the chosen one
    // back.
    tcp::endpoint loopback_any() { return { asio::ip::address_v4::loopback(), 0 }; }

    // Copies one direction until end of stream, then half-closes the sending side of `to` so its
    // peer sees the end while the other direction keeps flowing; any other read or write error is
    // thrown to the caller.
    awaitable<void> copy_half(tcp::socket& from, tcp::socket& to)
    {
        std::array<char, 16 * 1024> buffer;
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), tuple_awaitable);
            if (ec == asio::error::eof) {
                error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            if (ec)
                throw boost::system::system_error(ec);
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_awaitable);
        }
    }

} // namespace

// send appends the line feed, raw sends exactly the given bytes, and close carries no bytes.
FakeRelay::Step FakeRelay::send(std::string line) { return { Step::Kind::Send, std::move(line) + "\n" }; }
FakeRelay::Step FakeRelay::raw(std::string bytes) { return { Step::Kind::Send, std::move(bytes) }; }
FakeRelay::Step FakeRelay::close() { return { Step::Kind::Close, {} }; }
FakeRelay::Step FakeRelay::ready(std::string session, std::string address)
{
    json v = json::object();
    v["type"] = "ready";
    v["session"] = std::move(session);
    v["address"] = std::move(address);
    return send(v.dump());
}

struct FakeRelay::Impl : std::enable_shared_from_this<FakeRelay::Impl> {
    asio::io_context ioc;
    tcp::acceptor tunnel { ioc, loopback_any() };
    tcp::acceptor public_side { ioc, loopback_any() };
    std::thread thread;

    mutable std::mutex mutex; // guards the records below, which the test thread reads
    // Scripts queued by the test, taken one per control connection in arrival order.
    std::deque<Script> scripts;
    // When set, every ticket request gets this answer instead of a numbered ticket.
    std::optional<HttpFake::Response> ticket_response;
    std::optional<std::chrono::milliseconds> keep_alive;
    std::size_t pings { 0 };
    std::size_t tickets { 0 };
    std::size_t controls { 0 };
    // Incremented when a control connection starts serving and decremented when its reading ends.
    std::size_t open_controls { 0 };
    std::size_t closed_bridges { 0 };
    std::vector<std::string> hellos;
    std::vector<std::string> control_lines;
    std::vector<std::string> accepts;

    // Used on the io thread only.
    std::shared_ptr<tcp::socket> latest_control;
    // Players accepted but not yet paired, keyed by the id announced in their connect line;
    // pairing removes the entry, so each player is bridged at most once.
    std::map<std::string, std::shared_ptr<tcp::socket>> waiting_players;
    // Counts accepted players to build the ids player-1, player-2 and so on.
    std::size_t players { 0 };

    // Writes synchronously and ignores errors, so each call puts its whole line on the socket
    // before any other io-thread work runs.
    void write_raw(tcp::socket& socket, std::string const& bytes)
    {
        error_code ignored;
        asio::write(socket, asio::buffer(bytes), ignored);
    }

    // Accepts until the acceptor fails, as when the io_context stops, and spawns a detached server
    // for each connection; that server owns the socket through the shared pointer.
    awaitable<void> accept_tunnel()
    {
        for (;;) {
            auto [ec, socket] = co_await tunnel.async_accept(tuple_awaitable);
            if (ec)
                co_return;
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            asio::co_spawn(ioc, serve_tunnel(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
        }
    }

    awaitable<void> accept_players()
    {
        for (;;) {
            auto [ec, socket] = co_await public_side.async_accept(tuple_awaitable);
            if (ec)
                co_return;
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // The player is stored before any announcement, so a bridge's accept naming it can
            // find it; with no open control connection nothing is announced, but the player still
            // waits in the map.
            auto id = "player-" + std::to_string(++players);
            waiting_players[id] = std::make_shared<tcp::socket>(std::move(socket));
            if (latest_control && latest_control->is_open()) {
                json v = json::object();
                v["type"] = "connect";
                v["id"] = id;
                write_raw(*latest_control, v.dump() + "\n");
            }
        }
    }

    // n counts the bytes up to and including the line feed, as async_read_until reports it; for
    // buffer "hi\r\nrest" and n 4 this returns "hi" and leaves "rest".
    static std::string take_line(std::string& buffer, std::size_t n)
    {
        std::string line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    }

    // Reads only the first line to pick the role and hands on whatever was read past it. A first
    // line that is not JSON or names another type ends the coroutine, which releases the socket.
    awaitable<void> serve_tunnel(std::shared_ptr<tcp::socket> socket)
    {
        std::string buffer;
        auto [ec, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), '\n', tuple_awaitable);
        if (ec)
            co_return;
        auto first = take_line(buffer, n);
        // Parsing without exceptions yields a non-object value for bad input, which leaves type
        // empty.
        auto message = json::parse(first, nullptr, false);
        std::string type;
        if (message.is_object() && message.contains("type") && message["type"].is_string())
            type = message["type"].get<std::string>();
        if (type == "hello")
            co_await serve_control(socket, first, std::move(buffer));
        else if (type == "accept")
            co_await serve_bridge(socket, first, message, std::move(buffer));
    }

    awaitable<void> serve_control(std::shared_ptr<tcp::socket> socket, std::string hello, std::string buffer)
    {
        Script script;
        std::optional<std::chrono::milliseconds> ping_every;
        {
            // The test's settings are read once under the lock, so a keep_alive set later affects
            // only later control connections.
            std::lock_guard lock(mutex);
            hellos.push_back(std::move(hello));
            ++controls;
            ++open_controls;
            ping_every = keep_alive;
            if (!scripts.empty()) {
                script = std::move(scripts.front());
                scripts.pop_front();
            } else {
                auto n = std::to_string(controls);
                script = { ready("session-" + n, "play.test:" + n) };
            }
        }
        // Set before the script runs, so players arriving from now on are announced here rather
        // than on an older connection.
        latest_control = socket;
        // Steps are written synchronously in order; a Close step shuts the socket and skips the
        // rest, after which the reading below ends at once because the socket is no longer open.
        for (auto const& step : script) {
            if (step.kind == Step::Kind::Close) {
                error_code ignored;
                socket->shutdown(tcp::socket::shutdown_both, ignored);
                socket->close(ignored);
                break;
            }
            write_raw(*socket, step.bytes);
        }
        // The pings end with the launcher's side: once its reading ends, the race cancels them.
        if (ping_every && socket->is_open())
            co_await (read_control_lines(*socket, std::move(buffer)) || send_pings(socket, *ping_every));
        else
            co_await read_control_lines(*socket, std::move(buffer));
        std::lock_guard lock(mutex);
        --open_controls;
    }

    awaitable<void> read_control_lines(tcp::socket& socket, std::string buffer)
    {
        // Records each later line, with its carriage return stripped, until a read fails; this
        // includes end of stream and a socket closed by drop_control.
        while (socket.is_open()) {
            auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', tuple_awaitable);
            if (ec)
                co_return;
            std::lock_guard lock(mutex);
            control_lines.push_back(take_line(buffer, n));
        }
    }

    // The keep-alive line, written between the other lines of the io thread (which all write whole lines
    // at once), until a write fails.
    awaitable<void> send_pings(std::shared_ptr<tcp::socket> socket, std::chrono::milliseconds every)
    {
        // Counts only pings whose write succeeded; a cancelled wait, a closed socket or the first
        // failed write ends the loop.
        asio::steady_timer timer(ioc);
        for (;;) {
            timer.expires_after(every);
            auto [ec] = co_await timer.async_wait(tuple_awaitable);
            if (ec || !socket->is_open())
                co_return;
            error_code written;
            asio::write(*socket, asio::buffer(std::string_view("{\"type\":\"ping\"}\n")), written);
            if (written)
                co_return;
            std::lock_guard lock(mutex);
            ++pings;
        }
    }

    awaitable<void> serve_bridge(
        std::shared_ptr<tcp::socket> socket, std::string line, json const& message, std::string leftover)
    {
        {
            // The accept line is recorded before pairing, so accepts that name no waiting player
            // also appear in accept_lines.
            std::lock_guard lock(mutex);
            accepts.push_back(std::move(line));
        }
        std::shared_ptr<tcp::socket> player;
        if (message.contains("id") && message["id"].is_string()) {
            auto it = waiting_players.find(message["id"].get<std::string>());
            if (it != waiting_players.end()) {
                player = it->second;
                waiting_players.erase(it);
            }
        }
        if (player) {
            try {
                // Bytes the launcher sent right after its accept line were already read into the
                // buffer and must reach the player before any relayed data.
                if (!leftover.empty())
                    co_await asio::async_write(*player, asio::buffer(leftover), use_awaitable);
                // Both directions run together until both finish or one throws, which cancels the
                // other; errors are swallowed so the sockets are closed and the counter below
                // still updates.
                co_await (copy_half(*player, *socket) && copy_half(*socket, *player));
            } catch (std::exception const&) {
            }
            error_code ignored;
            player->close(ignored);
        } else {
            // Nobody to pair with: wait for the launcher to end the connection.
            std::array<char, 512> sink;
            for (;;) {
                auto [ec, n] = co_await socket->async_read_some(asio::buffer(sink), tuple_awaitable);
                (void)n;
                if (ec)
                    break;
            }
        }
        error_code ignored;
        socket->close(ignored);
        std::lock_guard lock(mutex);
        ++closed_bridges;
    }
};

FakeRelay::FakeRelay()
    : m_impl(std::make_shared<Impl>())
{
    // The route holds a weak pointer so it does not keep Impl alive; once Impl is gone it answers
    // 404, as it does for any path not ending in /ticket.
    std::weak_ptr<Impl> weak = m_impl;
    m_api.on_prefix("POST", "/api/servers/", [weak](HttpFake::Request const& request) {
        auto impl = weak.lock();
        if (!impl || !request.path.ends_with("/ticket"))
            return HttpFake::Response::text("not found", 404);
        std::lock_guard lock(impl->mutex);
        ++impl->tickets;
        if (impl->ticket_response)
            return *impl->ticket_response;
        json v = json::object();
        // Tickets are numbered by the request count after it is incremented, so the first request
        // gets ticket-1.
        v["ticket"] = "ticket-" + std::to_string(impl->tickets);
        return HttpFake::Response::json(v);
    });
    asio::co_spawn(m_impl->ioc, m_impl->accept_tunnel(), asio::detached);
    asio::co_spawn(m_impl->ioc, m_impl->accept_players(), asio::detached);
    // The thread gets a raw pointer; the destructor stops the io_context and joins the thread
    // before m_impl can be released.
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->ioc.run(); });
}

FakeRelay::~FakeRelay()
{
    // Stopping the io_context makes run() return without finishing pending coroutines, so join
    // returns even while connections are still open.
    m_impl->ioc.stop();
    m_impl->thread.join();
}

std::uint16_t FakeRelay::tunnel_port() const { return m_impl->tunnel.local_endpoint().port(); }
std::uint16_t FakeRelay::public_port() const { return m_impl->public_side.local_endpoint().port(); }

// Host name play.test, loopback address and the tunnel port.
account::RelayInfo FakeRelay::relay_info() const { return { "play.test", "127.0.0.1", tunnel_port() }; }

void FakeRelay::queue_script(Script script)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->scripts.push_back(std::move(script));
}

void FakeRelay::keep_alive(std::chrono::milliseconds every)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->keep_alive = every;
}

void FakeRelay::set_ticket_response(HttpFake::Response response)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->ticket_response = std::move(response);
}

void FakeRelay::send_control(std::string line)
{
    // Posted to the io thread because latest_control is touched only there; a line feed is always
    // appended, and nothing is written when no control connection is open.
    asio::post(m_impl->ioc, [impl = m_impl, line = std::move(line)] {
        if (impl->latest_control && impl->latest_control->is_open())
            impl->write_raw(*impl->latest_control, line + "\n");
    });
}

void FakeRelay::drop_control()
{
    // Closing on the io thread makes the pending read in read_control_lines fail, which ends that
    // connection's serving, cancels its pings and lowers the open count.
    asio::post(m_impl->ioc, [impl = m_impl] {
        if (impl->latest_control) {
            error_code ignored;
            impl->latest_control->shutdown(tcp::socket::shutdown_both, ignored);
            impl->latest_control->close(ignored);
        }
    });
}

std::size_t FakeRelay::ticket_requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->tickets;
}

std::size_t FakeRelay::control_connections() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->controls;
}

std::size_t FakeRelay::open_control_connections() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->open_controls;
}

std::vector<std::string> FakeRelay::hellos() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->hellos;
}

std::vector<std::string> FakeRelay::control_lines() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->control_lines;
}

std::size_t FakeRelay::pings_sent() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->pings;
}

std::vector<std::string> FakeRelay::accept_lines() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->accepts;
}

std::size_t FakeRelay::closed_bridge_connections() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->closed_bridges;
}

FakeGame::FakeGame(Handler handler)
{
    if (!handler) {
        // Echoes each read back; on any read error, end of stream included, it half-closes its
        // sending side so the client sees the end, and it returns on any write error.
        handler = [](tcp::socket& socket) {
            std::array<char, 16 * 1024> buffer;
            for (;;) {
                error_code ec;
                auto n = socket.read_some(asio::buffer(buffer), ec);
                if (ec) {
                    socket.shutdown(tcp::socket::shutdown_send, ec);
                    return;
                }
                asio::write(socket, asio::buffer(buffer.data(), n), ec);
                if (ec)
                    return;
            }
        };
    }
    m_server = std::make_unique<RawServer>(std::move(handler));
}

FakeGame::~FakeGame() = default;

std::uint16_t FakeGame::port() const { return m_server->port(); }

std::size_t FakeGame::connections() const { return m_server->accepted(); }

} // namespace tarnwick::test
