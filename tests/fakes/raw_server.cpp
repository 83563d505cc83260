/*
 * Accepts loopback connections on one io_context thread and runs the script for each on a worker
 * thread of its own, so scripts may block. Accepted sockets and workers are kept under the mutex.
 * The destructor first stops accepting, then shuts every socket down so blocked scripts return,
 * then joins the workers.
 */
#include "fakes/raw_server.hpp"

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct RawServer::Impl {
    Script script;
    asio::io_context ioc;
    // Port 0 lets the system pick a free port; port() reads the chosen one back.
    tcp::acceptor acceptor { ioc, { asio::ip::make_address("127.0.0.1"), 0 } };
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> workers;

    void accept()
    {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec)
                return;
            // The socket is shared so that the destructor can shut it down while a worker still
            // uses it.
            auto shared = std::make_shared<tcp::socket>(std::move(socket));
            std::lock_guard lk(mutex);
            sockets.push_back(shared);
            workers.emplace_back([this, shared] { script(*shared); });
            // Re-arms the accept; once the acceptor is closed the handler gets an error and the
            // chain ends.
            accept();
        });
    }
};

RawServer::RawServer(Script script)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->script = std::move(script);
    m_impl->accept();
    m_impl->thread = std::thread([this] { m_impl->ioc.run(); });
}

RawServer::~RawServer()
{
    asio::post(m_impl->ioc, [this] { m_impl->acceptor.close(); });
    m_impl->ioc.stop();
    // Joining the accept thread first means no new worker can be added while the sockets are shut
    // down.
    m_impl->thread.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(m_impl->mutex);
        // Ends every script's blocking read or write.
        for (auto& s : m_impl->sockets) {
            boost::system::error_code ec;
            s->shutdown(tcp::socket::shutdown_both, ec);
        }
        // The workers are moved out so they are joined without holding the mutex.
        workers = std::move(m_impl->workers);
    }
    for (auto& t : workers)
        t.join();
}

std::string RawServer::base() const { return "http://127.0.0.1:" + std::to_string(port()); }

unsigned short RawServer::port() const { return m_impl->acceptor.local_endpoint().port(); }

std::size_t RawServer::accepted() const
{
    std::lock_guard lk(m_impl->mutex);
    return m_impl->sockets.size();
}

void RawServer::silent(tcp::socket& socket)
{
    char buffer[4096];
    boost::system::error_code ec;
    while (!ec)
        socket.read_some(asio::buffer(buffer), ec);
}

} // namespace tarnwick::test
