/*
 * Fetches version data over HTTP from each kind's service and hands the parsed document to the
 * parsers in versions.cpp, which do all the picking and ordering. Each request is a base address
 * from the core's endpoints plus a fixed path, read under the same document limit.
 */
#include "install/versions.hpp"

#include "core/core.hpp"
#include "install/download.hpp"

namespace tarnwick::install {

awaitable<Result<std::vector<NeoForgeRelease>>> neoforge_versions(Core& core)
{
    CO_TRY_ASSIGN(auto doc,
        co_await fetch_json(*core.http,
            core.endpoints.neoforge_maven + "/api/maven/versions/releases/net/neoforged/neoforge",
            version_document_limit));
    co_return neoforge_releases(doc);
}

awaitable<Result<std::vector<std::string>>> list_versions(Core& core, std::string kind)
{
    // This check runs first, so the final else below is reached only for neoforge.
    if (!is_server_kind(kind))
        co_return fail("지원하지 않는 서버 종류예요");
    auto const& ep = core.endpoints;
    // The result is held in an optional so each branch can build it in place from its own awaited
    // fetch.
    std::optional<Result<json>> doc;
    if (kind == "paper")
        doc.emplace(co_await fetch_paper_json(*core.http, ep.paper + "/v3/projects/paper", version_document_limit));
    else if (kind == "purpur")
        doc.emplace(co_await fetch_json(*core.http, ep.purpur + "/v2/purpur", version_document_limit));
    else if (kind == "fabric")
        doc.emplace(co_await fetch_json(*core.http, ep.fabric + "/v2/versions/game", version_document_limit));
    else if (kind == "vanilla")
        doc.emplace(
            co_await fetch_json(*core.http, ep.mojang + "/mc/game/version_manifest_v2.json", version_document_limit));
    else if (kind == "forge")
        doc.emplace(co_await fetch_json(
            *core.http, ep.forge_files + "/net/minecraftforge/forge/promotions_slim.json", version_document_limit));
    else
        doc.emplace(co_await fetch_json(*core.http,
            ep.neoforge_maven + "/api/maven/versions/releases/net/neoforged/neoforge", version_document_limit));
    if (!*doc)
        co_return std::move(*doc).failure();
    co_return versions_from_document(kind, doc->value());
}

} // namespace tarnwick::install
