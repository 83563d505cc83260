#pragma once

#include "util/async.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::tunnel {

// The addresses of `host` (a name or a numeric address) for TCP `port`, or nothing when the lookup fails or
// has not answered within `limit`. Each lookup of a name runs on its own: one that hangs never delays
// another, and a lookup given up on finishes in the background without holding anything of the caller's.
awaitable<std::optional<std::vector<asio::ip::tcp::endpoint>>> lookup_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::duration limit);

} // namespace tarnwick::tunnel
