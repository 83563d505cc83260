#include "server/icon.hpp"

#include <openssl/evp.h>

#include <vector>

namespace tarnwick::server {

std::string base64_encode(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(
        out.data(), reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<char const*>(out.data()), static_cast<std::size_t>(n));
}

std::optional<std::string> load_icon_data_url(fs::path const& server_folder)
{
    auto bytes = read_file(server_folder / "server-icon.png");
    if (!bytes || bytes->size() > icon_cache_limit)
        return std::nullopt;
    return "data:image/png;base64," + base64_encode(*bytes);
}

} // namespace tarnwick::server
