#pragma once

#include "core/core.hpp"
#include "core/server_config.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Content of a server: plugins, mods, data packs and its resource pack, from the catalogue or from local files.
namespace tarnwick::content {

// What one content category means for the selected server: what to ask the catalogue for, where its files
// live and which ending they must have.
struct ContentTarget {
    std::int64_t server_id { 0 }; // the server this target was resolved for
    std::string game_version;
    std::vector<std::string> loaders;
    std::optional<fs::path> folder; // absent for resource packs: they live only in server.properties
    std::string project_type;
    std::string extension; // ".jar" or ".zip"
};

// The category ("addon", "datapack" or "resourcepack", byte for byte) for a server's configuration. Refuses
// an unknown category with "알 수 없는 종류예요" and "addon" on a kind without plugins or mods with
// "바닐라 서버는 플러그인이나 모드를 쓸 수 없어요". Reads server.properties for the data-pack level; creates nothing.
Result<ContentTarget> content_target_for(
    fs::path const& data_dir, server::ServerConfig const& config, std::string_view category);

// The selected server's target: the selected-server refusals come before the category is looked at.
awaitable<Result<ContentTarget>> resolve_content_target(Core& core, std::string category);

// The world folder that holds data packs: "level-name" as written, unless it is missing, empty or holds
// '.', '/', ':' or '\', when it is "world". Never fails.
std::string datapack_level(fs::path const& server_folder);

// The catalogue API base without a trailing "/", e.g. "https://api.modrinth.com/v2".
std::string catalogue_api_base(Core const& core);

// The content-delivery prefix, always ending in "/" so that a host that merely begins with the same letters
// does not pass.
std::string cdn_prefix(Core const& core);

} // namespace tarnwick::content
