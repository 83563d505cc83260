#pragma once

#include "util/async.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

// The byte copy of a player's bridge. It runs on threads of its own rather than on the runtime's pool:
// every packet of every player passes through here, and a single-threaded loop per thread wakes, reads and
// writes on the thread that saw the socket become ready, with no hop between threads and no type-erased
// executor in the way.
namespace tarnwick::tunnel {

// Bytes moved per step, per direction: through a pipe with splice(), so they stay in the kernel, or through a
// buffer of this size when no pipe can be had. Large steps keep bulk transfers near the speed of a direct
// loopback connection; neither the relay nor the game sees the size.
inline constexpr std::size_t bridge_copy_bytes = 64 * 1024;

// Copies bytes both ways between the relay side and the local game until both directions have ended, or the
// first read or write failure of either; a side that ends its stream gets its peer's sending half shut down
// once what was read is written. Both sockets are closed when it returns. Never throws.
awaitable<void> pump_bridge(asio::ip::tcp::socket relay, asio::ip::tcp::socket local);

} // namespace tarnwick::tunnel
