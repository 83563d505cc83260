#pragma once

#include "core/core.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::content {

// The largest resource pack whose digest is worked out from an address: 300 MiB.
inline constexpr std::uint64_t max_resource_pack_bytes = 300ull * 1024 * 1024;

// Writes "resource-pack" and "resource-pack-sha1" together into the server's server.properties, then sets
// only `resourcePack` on the server's current configuration (so no concurrent change of its other fields is
// lost), saves it and emits `state`. Works on the server with this id, whatever is selected by then.
awaitable<Status> set_resource_pack(
    Core& core, std::int64_t server_id, std::string url, std::string sha1, std::optional<std::string> title);

// The catalogue's pack for the selected server: its address and SHA-1 as the catalogue gives them, and the
// title trimmed and cut to 80 characters.
awaitable<Status> apply_resource_pack(Core& core, std::string project_id, std::string title);

// A pack at an address the user typed: fetched once (http or https only) and digested while it streams, up
// to 300 MiB, never stored.
awaitable<Status> set_resource_pack_url(Core& core, std::string url);

// Both keys emptied and `resourcePack` null.
awaitable<Status> clear_resource_pack(Core& core);

// The title as stored: white space trimmed, at most 80 characters (code points).
std::string resource_pack_title(std::string_view title);

} // namespace tarnwick::content
