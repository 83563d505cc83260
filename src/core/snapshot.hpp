#pragma once

#include "core/core.hpp"

#include <optional>
#include <string>

namespace tarnwick {

// The whole state as the page sees it: built under the lock, serialised after its release.
struct Snapshot {
    json value; // already in its JSON form, keys in their fixed order
};

awaitable<Snapshot> build_snapshot(Core& core);
std::string snapshot_to_json(Snapshot const& snapshot);

// "ADDRESS:25565" of the interface that carries outgoing traffic (found by connecting a UDP socket; nothing
// is sent), or none for a loopback or unspecified address or when there is no route.
std::optional<std::string> lan_address();

// Builds the snapshot and emits `state`; never fails. The caller must not hold the core lock.
awaitable<void> emit_state(Core& core);

inline constexpr std::uint16_t game_port = 25565;

} // namespace tarnwick
