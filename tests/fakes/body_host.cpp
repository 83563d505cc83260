/*
 * Serves generated byte bodies over HTTP on a loopback RawServer and computes the SHA-1 those
 * bodies should have. Tests register a Reply per path with serve(). Each connection reads one
 * request head, records its path under the mutex, looks up the reply and streams pattern bytes
 * from one shared precomputed block. generated_sha1 hashes that same block in the same way, so a
 * downloaded body of n bytes can be checked against generated_sha1(n) without building the body in
 * memory.
 */
#include "fakes/body_host.hpp"

#include "fakes/raw_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>

#include <mutex>

namespace tarnwick::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

    constexpr std::size_t block_size = 64 * 1024;

    // The pattern repeats every 251 bytes (a prime, so it never lines up with block or chunk sizes).
    std::vector<unsigned char> const& pattern_block()
    {
        // Built once on first use; the extra 251 bytes let any chunk start at offset i % 251 and
        // still read a full block_size bytes inside the vector.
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
        // Starting at done % 251 keeps the byte stream continuous: for the second chunk done is
        // 65536, 65536 % 251 is 25, and block[25] holds the same byte as generated_byte(65536).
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
    mutable std::mutex mutex;
    std::map<std::string, Reply> replies;
    std::vector<std::string> requested;
    // Last, so that it ends (joining the connections' threads) before the replies they read go away.
    RawServer server { [this](tcp::socket& socket) { serve(socket); } };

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
        // The query string is dropped, so the recorded path and the lookup key have the form that
        // serve() registered.
        std::string path = target.substr(0, target.find('?'));
        // Paths with no registered reply get a 404 with an empty body; the found reply is copied
        // out so the lock covers only the shared map and list.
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
        // Content-Length always announces the full size, but when cut_after is set only that many
        // bytes are sent: with size 100000 and cut_after 70000 the loop writes 65536, then 4464
        // bytes, then shuts the socket.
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
}

BodyHost::~BodyHost() = default;

std::string BodyHost::base() const { return m_impl->server.base(); }

void BodyHost::serve(std::string path, Reply reply)
{
    std::lock_guard lk(m_impl->mutex);
    // A second call for the same path replaces the earlier reply.
    m_impl->replies[std::move(path)] = reply;
}

std::vector<std::string> BodyHost::requested() const
{
    std::lock_guard lk(m_impl->mutex);
    // Returns a copy taken under the lock, with every request path in arrival order, unknown ones
    // included.
    return m_impl->requested;
}

} // namespace tarnwick::test
