#pragma once

#include "core/core.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

// The server picture: `server-icon.png` in a server folder (64 × 64, 8-bit RGBA, the game's own format), made
// from a picture the user chooses, and the cache of every server's picture as a data URL for the snapshot.
namespace tarnwick::server {

inline constexpr std::size_t icon_cache_limit = 262144;
inline constexpr std::uintmax_t icon_source_limit = 20971520; // 20 MiB: larger files are never read
inline constexpr std::uint64_t icon_decoded_limit = 536870912; // 512 MiB of decoded pixels
inline constexpr int icon_side = 64;

// "data:image/png;base64," and the Base64 of the folder's `server-icon.png`, for files of at most 256 KiB;
// none when the file is missing, unreadable or larger. Never fails.
std::optional<std::string> load_icon_data_url(fs::path const& server_folder);

std::string base64_encode(std::string_view bytes);

// Blocking: run it on the blocking pool. Decodes the picture with the decoder that its extension names
// (png/apng, jpg/jpeg/jfif, webp; the content is not sniffed, so a mismatch fails), cuts the largest centred
// square (an odd leftover pixel on the right or bottom), scales it to 64 × 64 with Lanczos3 (no
// shrink-on-load shortcut) and writes it as an 8-bit RGBA PNG through a temporary file. Nothing before the
// write touches the destination, so a picture that fails leaves the old icon in place. A destination that is a
// link is replaced by the new file; what it pointed to is left as it was.
Status convert_icon_image(fs::path const& source, fs::path const& destination);

// Brings the cache entry of `id` in line with the folder's file, then emits `state`.
awaitable<void> refresh_icon(Core& core, fs::path const& server_folder, std::int64_t id);

// Converts the picture at `path` into the selected server's `server-icon.png` and refreshes the cache.
awaitable<Status> set_server_image(Core& core, std::string path);

// Deletes the selected server's `server-icon.png` (a missing file is fine) and refreshes the cache.
awaitable<Status> clear_server_image(Core& core);

} // namespace tarnwick::server
