/*
 * Serves HTTP/1.1 on loopback: each request is read with Beast and recorded, the newest matching
 * route answers it, and the response head and body are written by hand. This lets tests shape bad
 * or slow answers, such as delays that notice a client hang-up, dropped connections, a wrong
 * Content-Length, chunked coding, byte-by-byte trickle and generated bodies of a given or
 * unbounded size. Routes, recorded requests and the hang-up count share one mutex, since each
 * connection is served on its own thread and the test reads them from another. Header names are
 * lowercased both when recorded and when looked up, so lookups ignore case.
 */
#include "fakes/http_fake.hpp"

#include "fakes/raw_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

namespace tarnwick::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A missing header gives an empty string, the same as a header sent with an empty value.
std::string HttpFake::Request::header(std::string const& name) const
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
}

HttpFake::Response HttpFake::Response::json(::tarnwick::json const& value, int status)
{
    Response r;
    r.status = status;
    r.body = dump_compact(value);
    return r;
}

HttpFake::Response HttpFake::Response::text(std::string body, int status, std::string content_type)
{
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// Without a size, no Content-Length is sent and fill bytes run until the client hangs up; with
// size 100, the quote is followed by 99 fill bytes.
HttpFake::Response HttpFake::Response::json_string(std::optional<std::uint64_t> size, int status)
{
    Response r;
    r.status = status;
    r.body = "\"";
    r.generated = true;
    // The closing quote is left out: the body is cut off long before it would come, or it never ends.
    r.generated_size = size;
    r.no_length = !size;
    return r;
}

// size is an upper bound on the body. With size 20 and element "1", the head "[1" and closing "]"
// leave 17 bytes, room for 8 copies of ",1", so generated_size is 19.
HttpFake::Response HttpFake::Response::json_elements(std::uint64_t size, std::string element, int status)
{
    Response r;
    r.status = status;
    r.body = "[" + element;
    r.generated = true;
    r.pattern = "," + element;
    r.closing = "]";
    auto repeats = (size - r.body.size() - r.closing.size()) / r.pattern.size();
    r.generated_size = r.body.size() + repeats * r.pattern.size() + r.closing.size();
    return r;
}

namespace {

    constexpr std::size_t generated_block = 64 * 1024;

    // Sends a generated body: `body`, then `fill` bytes up to the generated size or until the client hangs up,
    // in blocks (each a chunk of its own in the chunked coding).
    void send_generated(tcp::socket& socket, HttpFake::Response const& res, boost::system::error_code& ec)
    {
        // With a pattern, the block holds only whole copies, so every cut below stays on a copy
        // boundary and the closing bracket follows a complete element.
        std::string block(generated_block, res.fill);
        if (!res.pattern.empty()) {
            block.clear();
            while (block.size() + res.pattern.size() <= generated_block)
                block += res.pattern;
        }
        auto send = [&](std::string_view data) {
            if (res.chunked) {
                char size[32];
                // Each chunk is its size in hex and CRLF, then the data and CRLF.
                auto n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
                std::array<asio::const_buffer, 3> parts { asio::buffer(size, static_cast<std::size_t>(n)),
                    asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2) };
                asio::write(socket, parts, ec);
            } else {
                asio::write(socket, asio::buffer(data.data(), data.size()), ec);
            }
        };
        // A body that is not generated is sent as it is (in the chunked coding, when asked).
        std::optional<std::uint64_t> total = res.generated ? res.generated_size : res.body.size();
        std::uint64_t sent = 0;
        if (!res.body.empty()) {
            send(res.body);
            sent = res.body.size();
        }
        // end marks where fill stops and the closing starts; with no total it is empty, and blocks
        // are sent until a write fails.
        auto const end = total ? std::optional(*total - res.closing.size()) : std::nullopt;
        while (!ec && (!end || sent < *end)) {
            auto n = end ? std::min<std::uint64_t>(block.size(), *end - sent) : block.size();
            send(std::string_view(block.data(), static_cast<std::size_t>(n)));
            sent += n;
        }
        if (!ec && end && !res.closing.empty())
            send(res.closing);
        if (!ec && res.chunked)
            asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
    }

    // Sends the body a byte at a time (`Response::trickle`) until it ends or the client hangs up.
    void send_trickled(tcp::socket& socket, HttpFake::Response const& res, boost::system::error_code& ec)
    {
        std::optional<std::uint64_t> total = res.generated ? res.generated_size : res.body.size();
        // Without a total, the trickle continues until a write fails; bytes past the body are fill
        // bytes.
        for (std::uint64_t sent = 0; !ec && (!total || sent < *total); ++sent) {
            std::this_thread::sleep_for(res.trickle);
            char byte = sent < res.body.size() ? res.body[sent] : res.fill;
            asio::write(socket, asio::buffer(&byte, 1), ec);
        }
    }

    // Holds an answer back for `delay`: false when the client hangs up first (or the fake shuts the connection
    // down as it ends), so a test can see a request abandoned and nobody waits out a long delay.
    bool hold_back(tcp::socket& socket, std::chrono::milliseconds delay)
    {
        using namespace std::chrono;
        auto const deadline = steady_clock::now() + delay;
        for (;;) {
            auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0)
                return true;
            pollfd watched { socket.native_handle(), POLLIN, 0 };
            // Waits at most a second at a time, so the deadline is rechecked at least once a
            // second.
            int ready = ::poll(&watched, 1, static_cast<int>(std::min<milliseconds>(left, seconds(1)).count()));
            if (ready <= 0)
                continue;
            char byte;
            // Peeking leaves the byte in place for the next request; 0 means the client closed,
            // and any error other than would-block or interrupt counts as a hang-up too.
            auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return false;
            if (got > 0) {
                // The client already sent more: only the time is left to wait.
                std::this_thread::sleep_for(left);
                return true;
            }
        }
    }

} // namespace

struct HttpFake::Impl {
    struct Route {
        std::string method;
        std::string path;
        bool prefix { false };
        Handler handler;
    };

    mutable std::mutex mutex;
    std::vector<Route> routes;
    std::vector<Request> requests;
    std::size_t hang_ups { 0 };
    // Last, so that it ends (joining the connections' threads) before the routes they read go away. Each
    // connection has a thread of its own so a delayed answer blocks nobody else.
    RawServer server { [this](tcp::socket& socket) { serve(socket); } };

    // Walks the routes from newest to oldest so a later registration overrides an earlier one;
    // method "*" matches any method, and the handler is returned as a copy so it runs outside the
    // lock.
    std::optional<Handler> find(std::string const& method, std::string const& path)
    {
        std::lock_guard lk(mutex);
        for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
            bool method_ok = it->method == "*" || it->method == method;
            bool path_ok = it->prefix ? path.starts_with(it->path) : path == it->path;
            if (method_ok && path_ok)
                return it->handler;
        }
        return std::nullopt;
    }

    void serve(tcp::socket& socket)
    {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(256 * 1024 * 1024);
            boost::system::error_code ec;
            http::read(socket, buffer, parser, ec);
            // A read error, including the client closing between requests, ends this connection.
            if (ec)
                return;
            auto req = parser.release();
            Request r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            auto q = r.target.find('?');
            r.path = r.target.substr(0, q);
            r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
            for (auto const& f : req) {
                std::string name(f.name_string());
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                r.headers[name] = std::string(f.value());
            }
            r.body = req.body();
            {
                std::lock_guard lk(mutex);
                // Recorded before routing, so requests with no route and requests later abandoned
                // are still seen.
                requests.push_back(r);
            }
            auto handler = find(r.method, r.path);
            Response res = handler ? (*handler)(r) : Response::json({ { "message", "no route" } }, 404);
            // A hang-up during the delay is counted and the answer is never written.
            if (res.delay.count() > 0 && !hold_back(socket, res.delay)) {
                std::lock_guard lk(mutex);
                ++hang_ups;
                return;
            }
            if (res.drop) {
                socket.shutdown(tcp::socket::shutdown_both, ec);
                return;
            }
            // The reason phrase is fixed; only the status code varies.
            std::string head = "HTTP/1.1 " + std::to_string(res.status) + " X\r\n";
            if (!res.content_type.empty())
                head += "Content-Type: " + res.content_type + "\r\n";
            for (auto const& [k, v] : res.headers)
                head += k + ": " + v + "\r\n";
            // A generated body without a size gets length 0 here, but no_length is then set and no
            // Content-Length is sent.
            std::uint64_t length = res.generated ? res.generated_size.value_or(0) : res.body.size();
            bool no_length = res.no_length || res.chunked;
            if (res.chunked)
                head += "Transfer-Encoding: chunked\r\n";
            else if (!no_length)
                head += "Content-Length: " + std::to_string(res.announced_length.value_or(length)) + "\r\n";
            // An announced length, a missing length or a generated body closes the connection
            // after the answer, so no later request on it is mixed with what was sent.
            bool close = res.announced_length || no_length || res.generated;
            if (close)
                head += "Connection: close\r\n";
            head += "\r\n";
            asio::write(socket, asio::buffer(head), ec);
            if (!ec && res.trickle.count() > 0)
                send_trickled(socket, res, ec);
            else if (!ec && (res.generated || res.chunked))
                send_generated(socket, res, ec);
            else if (!ec)
                asio::write(socket, asio::buffer(res.body), ec);
            // Otherwise the loop reads the next request on the same connection, and the buffer
            // keeps any bytes already read ahead.
            if (ec || close || !req.keep_alive()) {
                socket.shutdown(tcp::socket::shutdown_both, ec);
                return;
            }
        }
    }
};

HttpFake::HttpFake()
    : m_impl(std::make_unique<Impl>())
{
}

HttpFake::~HttpFake() = default;

std::string HttpFake::base() const { return m_impl->server.base(); }

unsigned short HttpFake::port() const { return m_impl->server.port(); }

void HttpFake::on(std::string method, std::string path, Handler handler)
{
    std::lock_guard lk(m_impl->mutex);
    m_impl->routes.push_back({ std::move(method), std::move(path), false, std::move(handler) });
}

void HttpFake::on(std::string method, std::string path, Response response)
{
    // The response is copied into the handler and returned unchanged for every request.
    on(std::move(method), std::move(path), [response](Request const&) { return response; });
}

void HttpFake::on_prefix(std::string method, std::string prefix, Handler handler)
{
    std::lock_guard lk(m_impl->mutex);
    m_impl->routes.push_back({ std::move(method), std::move(prefix), true, std::move(handler) });
}

// Connections accepted by the server so far, counted whether or not a request arrived.
std::size_t HttpFake::connections() const { return m_impl->server.accepted(); }

std::vector<HttpFake::Request> HttpFake::requests() const
{
    std::lock_guard lk(m_impl->mutex);
    return m_impl->requests;
}

std::vector<HttpFake::Request> HttpFake::requests_to(std::string const& path) const
{
    std::lock_guard lk(m_impl->mutex);
    std::vector<Request> out;
    for (auto const& r : m_impl->requests) {
        if (r.path == path)
            out.push_back(r);
    }
    return out;
}

std::size_t HttpFake::hang_ups() const
{
    std::lock_guard lk(m_impl->mutex);
    return m_impl->hang_ups;
}

void HttpFake::clear_requests()
{
    std::lock_guard lk(m_impl->mutex);
    // Only the recorded requests are cleared; routes and the hang-up count stay.
    m_impl->requests.clear();
}

} // namespace tarnwick::test
