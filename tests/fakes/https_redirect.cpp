/*
 * Makes a throwaway self-signed certificate with the openssl command, loads it into a TLS server
 * context and gives a RawServer a script for each connection. The script does the TLS handshake,
 * reads only the request head, answers with a 302 to the stored location plus the request target,
 * and then closes the TLS session. The context and the answer counter are shared pointers captured
 * by the script, so every connection thread reaches the same ones.
 */
#include "fakes/https_redirect.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <stdexcept>

namespace tarnwick::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

HttpsRedirect::HttpsRedirect(fs::path const& folder, std::string location)
    : m_cert(folder / "https-fake.crt")
    , m_key(folder / "https-fake.key")
    , m_location(std::move(location))
    , m_answered(std::make_shared<std::atomic<std::size_t>>(0))
{
    auto command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                   "subjectAltName=IP:127.0.0.1 -keyout "
        + m_key.string() + " -out " + m_cert.string() + " >/dev/null 2>&1 </dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("the openssl tool cannot make a certificate");
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    context->use_certificate_chain_file(m_cert.string());
    context->use_private_key_file(m_key.string(), asio::ssl::context::pem);
    m_server
        = std::make_unique<RawServer>([context, location = m_location, answered = m_answered](tcp::socket& socket) {
              asio::ssl::stream<tcp::socket&> tls(socket, *context);
              boost::system::error_code ec;
              tls.handshake(asio::ssl::stream_base::server, ec);
              asio::streambuf head;
              if (!ec)
                  asio::read_until(tls, head, "\r\n\r\n", ec);
              // A failed handshake or a head cut off before its blank line gets no answer and is
              // not counted.
              if (ec)
                  return;
              std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
              // The target is the text between the request line's first two spaces: "GET /a?b
              // HTTP/1.1" gives "/a?b", so the Location becomes location + "/a?b".
              auto target = request.substr(request.find(' ') + 1);
              target = target.substr(0, target.find(' '));
              auto answer = "HTTP/1.1 302 Found\r\nLocation: " + location + target
                  + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
              asio::write(tls, asio::buffer(answer), ec);
              ++*answered;
              tls.shutdown(ec);
          });
}

std::string HttpsRedirect::base() const { return "https://127.0.0.1:" + std::to_string(m_server->port()); }

} // namespace tarnwick::test
