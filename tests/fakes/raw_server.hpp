#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tarnwick::test {

// A loopback TCP listener that hands each accepted connection to a script on a thread of its own, so a slow or
// silent peer blocks nobody else. The other fakes serve their protocols through it; tests use it directly for
// the peers an HTTP fake cannot play: one that never answers, or one that answers a byte at a time.
// Destroying it closes the listener, shuts every connection down (ending each script's blocking read or
// write) and joins the scripts' threads; a script must therefore not outlive what it captures.
class RawServer {
public:
    using Script = std::function<void(boost::asio::ip::tcp::socket&)>;

    explicit RawServer(Script script);
    ~RawServer();
    RawServer(RawServer const&) = delete;
    RawServer& operator=(RawServer const&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base() const;
    unsigned short port() const;
    // Connections accepted so far.
    std::size_t accepted() const;

    // A script that reads the request and never answers; it ends when the peer or the server closes.
    static void silent(boost::asio::ip::tcp::socket& socket);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tarnwick::test
