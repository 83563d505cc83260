#pragma once

#include "util/fs.hpp"

#include <optional>
#include <string>

namespace tarnwick::server {

inline constexpr std::size_t icon_cache_limit = 262144;

// "data:image/png;base64," and the Base64 of the folder's `server-icon.png`, for files of at most 256 KiB;
// none when the file is missing, unreadable or larger. Never fails.
std::optional<std::string> load_icon_data_url(fs::path const& server_folder);

std::string base64_encode(std::string_view bytes);

} // namespace tarnwick::server
