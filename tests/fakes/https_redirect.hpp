#pragma once

#include "fakes/raw_server.hpp"
#include "util/fs.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace tarnwick::test {

// An https server on 127.0.0.1 that answers every request with "302 Found" to `location` + the request's path.
// Its certificate (for the address 127.0.0.1) is made with the openssl tool in `folder`; clients trust it
// through `ca_file()`. For the peers that send a client from https to somewhere else.
class HttpsRedirect {
public:
    HttpsRedirect(fs::path const& folder, std::string location);

    // "https://127.0.0.1:PORT"
    std::string base() const;
    fs::path const& ca_file() const { return m_cert; }
    // Requests answered so far.
    std::size_t answered() const { return m_answered->load(); }

private:
    fs::path m_cert;
    fs::path m_key;
    std::string m_location;
    std::shared_ptr<std::atomic<std::size_t>> m_answered;
    std::unique_ptr<RawServer> m_server;
};

} // namespace tarnwick::test
