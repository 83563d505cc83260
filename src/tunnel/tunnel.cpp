#include "tunnel/tunnel.hpp"

#include "account/relay.hpp"
#include "core/log.hpp"
#include "core/snapshot.hpp"
#include "tunnel/bridge.hpp"
#include "tunnel/lookup.hpp"
#include "tunnel/messages.hpp"
#include "util/json.hpp"
#include "util/unicode_text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <variant>

namespace tarnwick::tunnel {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using std::chrono::milliseconds;

namespace {

    constexpr milliseconds relay_connect_limit { 6000 };
    constexpr milliseconds first_line_limit { 6000 };
    constexpr milliseconds line_limit { 12000 };
    constexpr milliseconds local_connect_limit { 3000 };
    constexpr std::uint32_t attempts_before_giving_up = 3;

    milliseconds wait_before_attempt(std::uint32_t failed_attempts)
    {
        if (failed_attempts == 0)
            return milliseconds(1000);
        return milliseconds(1000) * std::min<std::uint32_t>(2 * failed_attempts, 15);
    }

    void set_no_delay(tcp::socket& socket)
    {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }

    // The stop signal of one tunnel task, raced against each of its waits. The signal is a notifier that keeps
    // one wake-up when nobody waits; a wake-up that lands just as the other side of a race finishes is still
    // seen here, because the watcher records it before the race settles.
    class StopWatch {
    public:
        explicit StopWatch(std::shared_ptr<Notify> signal)
            : m_signal(std::move(signal))
        {
        }

        bool fired() const { return m_fired; }

        // The operation's result, or nothing when the stop signal came first (the operation is then
        // cancelled and whatever it held is dropped).
        template <typename T> awaitable<std::optional<T>> race(awaitable<T> operation)
        {
            if (m_fired)
                co_return std::nullopt;
            // Boxed: the race operator flattens a variant result into its own alternatives.
            auto outcome = co_await (boxed(std::move(operation)) || watch());
            if (m_fired || outcome.index() != 0)
                co_return std::nullopt;
            co_return std::move(std::get<0>(outcome).value);
        }

        // True when the operation finished before the stop signal.
        awaitable<bool> race(awaitable<void> operation)
        {
            if (m_fired)
                co_return false;
            auto outcome = co_await (std::move(operation) || watch());
            co_return !m_fired && outcome.index() == 0;
        }

    private:
        template <typename T> struct Box {
            T value;
        };

        template <typename T> static awaitable<Box<T>> boxed(awaitable<T> operation)
        {
            // Awaited into a local first: GCC 12 miscompiles co_await inside a braced initialiser.
            T value = co_await std::move(operation);
            co_return Box<T> { std::move(value) };
        }

        awaitable<void> watch()
        {
            co_await m_signal->wait();
            m_fired = true;
        }

        std::shared_ptr<Notify> m_signal;
        std::atomic<bool> m_fired { false };
    };

    // The control connection: a buffered line reader (8 KiB reads) over the reading half and whole-line
    // writes on the writing half.
    class ControlConnection {
    public:
        explicit ControlConnection(tcp::socket socket)
            : m_socket(std::move(socket))
        {
        }

        // The next line without its line end; nothing when the connection ended, a read failed, the line is not
        // UTF-8 or grows beyond the bound. A final line without a line feed is still delivered.
        awaitable<std::optional<std::string>> read_line()
        {
            for (;;) {
                auto newline = m_buffer.find('\n', m_scanned);
                if (newline != std::string::npos) {
                    std::string line = m_buffer.substr(0, newline);
                    m_buffer.erase(0, newline + 1);
                    m_scanned = 0;
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    if (line.size() > max_line_bytes || !is_utf8(line))
                        co_return std::nullopt;
                    co_return line;
                }
                m_scanned = m_buffer.size();
                if (m_buffer.size() > max_line_bytes)
                    co_return std::nullopt;
                if (m_ended) {
                    if (m_buffer.empty())
                        co_return std::nullopt;
                    std::string line = std::move(m_buffer);
                    m_buffer.clear();
                    m_scanned = 0;
                    if (!is_utf8(line))
                        co_return std::nullopt;
                    co_return line;
                }
                auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(m_chunk), use_tuple);
                if (ec == asio::error::eof) {
                    m_ended = true;
                    continue;
                }
                if (ec)
                    co_return std::nullopt;
                m_buffer.append(m_chunk.data(), n);
            }
        }

        // The next line, or nothing when `limit` passes first (or as read_line).
        awaitable<std::optional<std::string>> read_line_within(std::chrono::steady_clock::duration limit)
        {
            auto outcome = co_await (read_line() || sleep_for(limit));
            if (outcome.index() != 0)
                co_return std::nullopt;
            co_return std::get<0>(std::move(outcome));
        }

        awaitable<bool> write_line(std::string line)
        {
            auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(line), use_tuple);
            (void)n;
            co_return !ec;
        }

    private:
        tcp::socket m_socket;
        std::string m_buffer;
        std::size_t m_scanned { 0 };
        bool m_ended { false };
        std::array<char, 8192> m_chunk {};
    };

    // How one attempt ended.
    struct Connected {
        std::unique_ptr<ControlConnection> control;
        std::string session;
        std::string address;
    };
    struct FailedSilently { };
    // A failure with a message (the relay refused, or there is no token or relay base) ends the task.
    using AttemptOutcome = std::variant<Connected, FailedSilently, Failure>;

    awaitable<AttemptOutcome> attempt(Core& core, account::RelayInfo const& relay, std::int64_t server_id)
    {
        auto token = co_await session_token(core);
        if (!token)
            co_return Failure(token.failure().message());
        if (!core.relay_api)
            co_return Failure(no_relay_base_text);

        auto reply = co_await account::ticket_request(*core.relay_api, std::move(*token), server_id);
        if (!reply) {
            if (reply.failure().api_status())
                co_return Failure(reply.failure().message());
            co_return FailedSilently {};
        }
        if (!reply->is_object() || !reply->contains("ticket") || !(*reply)["ticket"].is_string())
            co_return FailedSilently {};
        auto ticket = (*reply)["ticket"].get<std::string>();

        auto socket = co_await connect_relay(relay.tunnel_host, relay.tunnel_port, core.timings);
        if (!socket)
            co_return FailedSilently {};
        auto control = std::make_unique<ControlConnection>(std::move(*socket));
        if (!co_await control->write_line(client_msg_line(Hello { ticket })))
            co_return FailedSilently {};

        auto line = co_await control->read_line_within(core.timings(first_line_limit));
        if (!line)
            co_return FailedSilently {};
        auto message = parse_server_msg(*line);
        if (!message)
            co_return FailedSilently {};
        if (auto* error = std::get_if<Error>(&*message))
            co_return Failure(std::move(error->message));
        if (auto* ready = std::get_if<Ready>(&*message))
            co_return Connected { std::move(control), std::move(ready->session), std::move(ready->address) };
        // `connect` or `ping` before `ready`.
        co_return FailedSilently {};
    }

    // The connected phase: lines until the connection is lost (nothing) or the relay ends the tunnel.
    // Bridges go on strands of their own over `runtime` (not of the task's strand), so players never wait on one
    // another or on the control connection.
    awaitable<std::optional<Failure>> serve(ControlConnection& control, account::RelayInfo const& relay,
        std::string const& session, BridgeTarget target, asio::any_io_executor runtime)
    {
        for (;;) {
            auto line = co_await control.read_line_within(target.timings(line_limit));
            if (!line)
                co_return std::nullopt;
            auto message = parse_server_msg(*line);
            if (!message)
                continue;
            if (auto* connect = std::get_if<Connect>(&*message)) {
                asio::co_spawn(asio::make_strand(runtime),
                    bridge_tunnel_session(relay, session, std::move(connect->id), target), report_escape);
            } else if (std::holds_alternative<Ping>(*message)) {
                if (!co_await control.write_line(client_msg_line(Pong {})))
                    co_return std::nullopt;
            } else if (auto* error = std::get_if<Error>(&*message)) {
                co_return Failure(std::move(error->message));
            }
            // A further `ready` is skipped: the first one on this connection stands.
        }
    }

    // Everything between the start and the end step: the failure to report, or nothing when stopped.
    awaitable<std::optional<Failure>> tunnel_loop(
        Core& core, std::int64_t server_id, StopWatch& stop, std::uint16_t local_port)
    {
        auto s = co_await core.state.lock();
        if (!s->relay_info)
            co_return Failure(no_relay_info_text);
        account::RelayInfo const relay = *s->relay_info;
        s.release();

        BridgeTarget const target { local_port, core.timings };
        std::uint32_t failed_attempts = 0;
        bool connected_once = false;
        for (;;) {
            auto outcome = co_await stop.race(attempt(core, relay, server_id));
            if (!outcome)
                co_return std::nullopt;
            if (auto* failure = std::get_if<Failure>(&*outcome))
                co_return std::move(*failure);
            if (auto* connected = std::get_if<Connected>(&*outcome)) {
                failed_attempts = 0;
                connected_once = true;
                auto state = co_await core.state.lock();
                state->tunnel_status = TunnelStatus::Connected;
                state->tunnel_address = connected->address;
                state.release();
                co_await emit_state(core);
                co_await push_log(core, opened_log_prefix + connected->address);

                auto ended
                    = co_await stop.race(serve(*connected->control, relay, connected->session, target, core.executor));
                if (!ended)
                    co_return std::nullopt;
                if (*ended)
                    co_return std::move(**ended);

                connected->control.reset();
                state = co_await core.state.lock();
                state->tunnel_status = TunnelStatus::Connecting;
                state->tunnel_address.reset();
                state.release();
                co_await emit_state(core);
                co_await push_log(core, reconnecting_log);
            } else {
                ++failed_attempts;
                if (failed_attempts >= attempts_before_giving_up && !connected_once)
                    co_return Failure(unreachable_text);
            }
            if (!co_await stop.race(sleep_for(core.timings(wait_before_attempt(failed_attempts)))))
                co_return std::nullopt;
        }
    }

    // Connects to one endpoint after another until one accepts; stops at cancellation.
    awaitable<std::optional<tcp::socket>> connect_any(std::vector<tcp::endpoint> endpoints)
    {
        auto executor = co_await asio::this_coro::executor;
        for (auto const& endpoint : endpoints) {
            tcp::socket socket(executor);
            auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
            if (!ec)
                co_return std::move(socket);
            if (ec == asio::error::operation_aborted)
                break;
        }
        co_return std::nullopt;
    }

} // namespace

awaitable<std::optional<tcp::socket>> connect_relay(std::string host, std::uint16_t port, Timings timings)
{
    auto const deadline = std::chrono::steady_clock::now() + timings(relay_connect_limit);
    auto endpoints = co_await lookup_host(std::move(host), port, deadline - std::chrono::steady_clock::now());
    if (!endpoints)
        co_return std::nullopt;
    auto connected
        = co_await (connect_any(std::move(*endpoints)) || sleep_for(deadline - std::chrono::steady_clock::now()));
    if (connected.index() != 0 || !std::get<0>(connected))
        co_return std::nullopt;
    auto socket = std::move(*std::get<0>(connected));
    set_no_delay(socket);
    co_return std::move(socket);
}

awaitable<void> bridge_tunnel_session(
    account::RelayInfo relay, std::string session, std::string id, BridgeTarget target)
{
    try {
        auto remote = co_await connect_relay(relay.tunnel_host, relay.tunnel_port, target.timings);
        if (!remote)
            co_return;
        auto accept_line = client_msg_line(Accept { session, id });
        auto [write_error, written] = co_await asio::async_write(*remote, asio::buffer(accept_line), use_tuple);
        (void)written;
        if (write_error)
            co_return;

        auto executor = co_await asio::this_coro::executor;
        tcp::socket local(executor);
        auto connected = co_await (
            local.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target.local_port), use_tuple)
            || sleep_for(target.timings(local_connect_limit)));
        if (connected.index() != 0 || std::get<0>(std::get<0>(connected)))
            co_return;
        set_no_delay(local);
        co_await pump_bridge(std::move(*remote), std::move(local));
    } catch (std::exception const&) {
    }
}

awaitable<void> run_tunnel(CorePtr core, std::int64_t server_id, std::shared_ptr<Notify> stop, std::uint16_t local_port)
{
    StopWatch watch(stop);
    std::optional<Failure> failure;
    try {
        failure = co_await tunnel_loop(*core, server_id, watch, local_port);
    } catch (std::exception const& e) {
        failure = fail(unreachable_text, e.what());
    }

    auto s = co_await core->state.lock();
    if (!s->tunnel_stop || s->tunnel_stop == stop) {
        // Left alone when a newer task's signal is there: that task owns the state now.
        s->tunnel_stop.reset();
        s->tunnel_address.reset();
        if (failure) {
            s->tunnel_status = TunnelStatus::Error;
            s->tunnel_message = failure->message();
        } else {
            s->tunnel_status = TunnelStatus::Off;
        }
    }
    s.release();
    co_await emit_state(*core);
}

awaitable<bool> start_tunnel(CorePtr core, std::int64_t server_id, std::uint16_t local_port)
{
    auto signal = std::make_shared<Notify>();
    auto s = co_await core->state.lock();
    if (s->tunnel_stop)
        co_return false;
    s->tunnel_stop = signal;
    s->tunnel_status = TunnelStatus::Connecting;
    s->tunnel_message.reset();
    s->tunnel_address.reset();
    s.release();
    co_await emit_state(*core);
    auto executor = asio::make_strand(core->executor);
    asio::co_spawn(executor, run_tunnel(std::move(core), server_id, std::move(signal), local_port), report_escape);
    co_return true;
}

awaitable<void> stop_tunnel(Core& core)
{
    auto s = co_await core.state.lock();
    auto signal = std::move(s->tunnel_stop);
    s->tunnel_stop.reset();
    if (!signal)
        co_return;
    s->tunnel_status = TunnelStatus::Off;
    s->tunnel_message.reset();
    s->tunnel_address.reset();
    s.release();
    signal->notify_one();
    co_await emit_state(core);
}

} // namespace tarnwick::tunnel
