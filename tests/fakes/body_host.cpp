#include "fakes/body_host.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <mutex>
#include <thread>

namespace tarnwick::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

    constexpr std::size_t block_size = 64 * 1024;

    // The pattern repeats every 251 bytes (a prime, so it never lines up with block or chunk sizes).
    std::vector<unsigned char> const& pattern_block()
    {
        static std::vector<unsigned char> const block = [] {
            std::vector<unsigned char> b(block_size + 251);
            for (std::size_t i = 0; i < b.size(); ++i)
                b[i] = generated_byte(i);
            return b;
        }();
        return block;
    }

} // namespace

unsigned char generated_byte(std::uint64_t i) { return static_cast<unsigned char>((i % 251) * 7 + 3); }

std::string generated_sha1(std::uint64_t size)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    auto const& block = pattern_block();
    for (std::uint64_t done = 0; done < size;) {
        auto n = std::min<std::uint64_t>(block_size, size - done);
        EVP_DigestUpdate(ctx, block.data() + done % 251, n);
        done += n;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx, md, &length);
    EVP_MD_CTX_free(ctx);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

struct BodyHost::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor { ioc, { asio::ip::make_address("127.0.0.1"), 0 } };
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, Reply> replies;
    std::vector<std::string> requested;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> workers;

    void accept()
    {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec)
                return;
            auto shared = std::make_shared<tcp::socket>(std::move(socket));
            std::lock_guard lk(mutex);
            sockets.push_back(shared);
            workers.emplace_back([this, shared] { serve(*shared); });
            accept();
        });
    }

    // One request per connection: enough for a client that downloads one body.
    void serve(tcp::socket& socket)
    {
        boost::system::error_code ec;
        asio::streambuf buffer;
        asio::read_until(socket, buffer, "\r\n\r\n", ec);
        if (ec)
            return;
        std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        auto first_space = head.find(' ');
        auto second_space = head.find(' ', first_space + 1);
        std::string target = head.substr(first_space + 1, second_space - first_space - 1);
        std::string path = target.substr(0, target.find('?'));
        Reply reply { 404, 0, std::nullopt, std::nullopt };
        {
            std::lock_guard lk(mutex);
            requested.push_back(path);
            if (auto it = replies.find(path); it != replies.end())
                reply = it->second;
        }
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/zip\r\n";
        if (reply.location)
            out += "Location: " + *reply.location + "\r\n";
        out += "Content-Length: " + std::to_string(reply.size) + "\r\nConnection: close\r\n\r\n";
        asio::write(socket, asio::buffer(out), ec);
        auto const& block = pattern_block();
        std::uint64_t limit = reply.cut_after.value_or(reply.size);
        for (std::uint64_t sent = 0; !ec && sent < limit;) {
            auto n = std::min<std::uint64_t>(block_size, limit - sent);
            asio::write(socket, asio::buffer(block.data() + sent % 251, n), ec);
            sent += n;
        }
        socket.shutdown(tcp::socket::shutdown_both, ec);
    }
};

BodyHost::BodyHost()
    : m_impl(std::make_unique<Impl>())
{
    m_impl->accept();
    m_impl->thread = std::thread([this] { m_impl->ioc.run(); });
}

BodyHost::~BodyHost()
{
    asio::post(m_impl->ioc, [this] { m_impl->acceptor.close(); });
    m_impl->ioc.stop();
    m_impl->thread.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(m_impl->mutex);
        for (auto& s : m_impl->sockets) {
            boost::system::error_code ec;
            s->shutdown(tcp::socket::shutdown_both, ec);
        }
        workers = std::move(m_impl->workers);
    }
    for (auto& t : workers)
        t.join();
}

std::string BodyHost::base() const
{
    return "http://127.0.0.1:" + std::to_string(m_impl->acceptor.local_endpoint().port());
}

void BodyHost::serve(std::string path, Reply reply)
{
    std::lock_guard lk(m_impl->mutex);
    m_impl->replies[std::move(path)] = reply;
}

std::vector<std::string> BodyHost::requested() const
{
    std::lock_guard lk(m_impl->mutex);
    return m_impl->requested;
}

} // namespace tarnwick::test
