#pragma once

#include "core/account_records.hpp"
#include "core/core.hpp"
#include "core/snapshot.hpp"
#include "util/async.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The tunnel to the relay: one control connection while the server runs, and one bridge per player that
// joins the relay's public side to the local game port.
namespace tarnwick::tunnel {

using tcp = asio::ip::tcp;

// The relay is a peer: a control line longer than this counts as a read failure instead of growing the
// buffer without bound.
inline constexpr std::size_t max_line_bytes = std::size_t(1) << 20;

// The user-facing texts of the tunnel.
inline constexpr char const* no_relay_info_text = "중계 서버 정보를 아직 받지 못했어요";
inline constexpr char const* unreachable_text = "중계 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요";
inline constexpr char const* no_relay_base_text = "이 런처에는 중계 서버 주소가 설정되어 있지 않아요";
inline constexpr char const* opened_log_prefix = "[Tarnwick] 외부 주소가 열렸어요 → ";
inline constexpr char const* reconnecting_log = "[Tarnwick] 중계 서버와 연결이 끊겨 다시 연결하는 중…";

// Where a bridge joins a player: the local game server, and the scale of its time limits.
struct BridgeTarget {
    std::uint16_t local_port { game_port };
    Timings timings;
};

// Resolves `host` and connects to the first address that accepts, all within 6 s; sets no-delay (a
// failure to set it is ignored). Nothing when resolution fails, every address refuses, or time runs out.
awaitable<std::optional<tcp::socket>> connect_relay(std::string host, std::uint16_t port, Timings timings = {});

// One player's session: a relay connection announced with its `accept` line, joined to the local game
// port (within 3 s), bytes copied both ways with half-close until both directions end or either fails.
// Silent; touches no shared state; not tied to the tunnel task's life.
awaitable<void> bridge_tunnel_session(
    account::RelayInfo relay, std::string session, std::string id, BridgeTarget target = {});

// The tunnel task of one server run, owning `stop` (which `tunnel_stop` holds while it runs): tickets,
// control connections, reconnects and the end state. `local_port` is where its bridges reach the game.
awaitable<void> run_tunnel(
    CorePtr core, std::int64_t server_id, std::shared_ptr<Notify> stop, std::uint16_t local_port = game_port);

// Started by the console line handler when the server becomes ready: when no tunnel task owns
// `tunnel_stop`, installs a new signal, sets `connecting` with the message and address cleared, emits
// `state` and spawns `run_tunnel`; otherwise does nothing. True when a task was started.
awaitable<bool> start_tunnel(CorePtr core, std::int64_t server_id, std::uint16_t local_port = game_port);

// Takes the signal out of `tunnel_stop`; when there was one, sets `off`, clears message and address, fires
// the signal and emits `state`. Nothing happens when no tunnel runs.
awaitable<void> stop_tunnel(Core& core);

} // namespace tarnwick::tunnel
