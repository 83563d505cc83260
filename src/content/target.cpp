/*
 * Maps a content category and a server configuration to the catalogue query, folder and file
 * ending that the content commands use. Plugins and mods are chosen by the server's kind from a
 * fixed table. Data packs live under the world folder named in server.properties, and resource
 * packs have no folder. Two helpers normalise the catalogue endpoint strings.
 */
#include "content/target.hpp"

#include "server/props.hpp"

namespace tarnwick::content {

namespace {

    // One row per server kind that takes add-ons: the catalogue project type, accepted loaders and
    // folder.
    struct AddonRow {
        std::string_view kind;
        std::string_view project_type;
        std::vector<std::string> loaders;
        std::string_view folder;
    };

    AddonRow const* addon_row(std::string_view kind)
    {
        // The table is built once. A kind that is not in it gets nullptr, and the caller refuses
        // "addon" for that kind.
        static AddonRow const rows[] = {
            { "paper", "plugin", { "paper", "purpur", "spigot", "bukkit" }, "plugins" },
            { "purpur", "plugin", { "paper", "purpur", "spigot", "bukkit" }, "plugins" },
            { "fabric", "mod", { "fabric" }, "mods" },
            { "forge", "mod", { "forge" }, "mods" },
            { "neoforge", "mod", { "neoforge" }, "mods" },
        };
        for (auto const& row : rows) {
            if (row.kind == kind)
                return &row;
        }
        return nullptr;
    }

} // namespace

std::string datapack_level(fs::path const& server_folder)
{
    auto level = server::read_property(server_folder / "server.properties", "level-name");
    // Any '.', '/', ':' or '\' falls back to "world", so the level stays a single folder inside
    // the server folder. For example, "../w" and "my.world" both become "world".
    if (!level || level->empty() || level->find_first_of("./:\\") != std::string::npos)
        return "world";
    return *level;
}

Result<ContentTarget> content_target_for(
    fs::path const& data_dir, server::ServerConfig const& config, std::string_view category)
{
    // Computed for every category, though the resource-pack branch never stores it.
    auto folder = server::server_folder(data_dir, config);
    ContentTarget target;
    target.server_id = config.id;
    target.game_version = config.version;
    if (category == "addon") {
        auto const* row = addon_row(config.kind);
        if (!row)
            return fail("바닐라 서버는 플러그인이나 모드를 쓸 수 없어요");
        target.project_type = row->project_type;
        target.loaders = row->loaders;
        target.folder = folder / row->folder;
        target.extension = ".jar";
    } else if (category == "datapack") {
        target.project_type = "datapack";
        target.loaders = { "datapack" };
        // With level-name "survival", packs go to <server folder>/survival/datapacks.
        target.folder = folder / datapack_level(folder) / "datapacks";
        target.extension = ".zip";
    } else if (category == "resourcepack") {
        target.project_type = "resourcepack";
        target.loaders = { "minecraft" };
        // No folder is set, which is what the file commands test to refuse resource packs.
        target.extension = ".zip";
    } else {
        return fail("알 수 없는 종류예요");
    }
    return target;
}

awaitable<Result<ContentTarget>> resolve_content_target(Core& core, std::string category)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    co_return content_target_for(core.data_dir, config, category);
}

std::string catalogue_api_base(Core const& core)
{
    std::string base = core.endpoints.modrinth_api;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

std::string cdn_prefix(Core const& core)
{
    std::string prefix = core.endpoints.modrinth_cdn;
    // Adds one slash only when none ends the prefix. An empty prefix becomes "/".
    if (prefix.empty() || prefix.back() != '/')
        prefix.push_back('/');
    return prefix;
}

} // namespace tarnwick::content
