#pragma once

#include "util/async.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {
class Core;
}

namespace tarnwick::install {

// The six server kinds, as the page names them.
bool is_server_kind(std::string_view kind);

// Dotted versions compared as lists of unsigned 32-bit numbers; a piece that is not a plain number counts as
// 0 and missing pieces count as 0, so 1.20 equals 1.20.0 and 1.10 is greater than 1.9.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// Newest first (stable), then each text equal to the one before it removed.
void sort_newest_first_unique(std::vector<std::string>& versions);

// One NeoForge release and the game version it is built for.
struct NeoForgeRelease {
    std::string minecraft;
    std::string version;
    bool operator==(NeoForgeRelease const&) const = default;
};

// The game version a NeoForge version number is built for: 21.1.77 → 1.21.1, 21.0.167 → 1.21,
// 26.1.0.3 → 26.1; nothing for numbers of another shape.
std::optional<std::string> neoforge_minecraft_version(std::string_view neoforge_version);

// The release table from the NeoForge maven's version listing: one row per game version (the last stable
// release, else the last pre-release), newest game version first.
std::vector<NeoForgeRelease> neoforge_releases(json const& listing);

// The version list of a kind from its service's document (the NeoForge listing for "neoforge").
// Fails with "버전 목록 형식이 달라졌어요" for a Paper document without a "versions" object and with
// "버전 목록이 비어 있어요" when nothing is left.
Result<std::vector<std::string>> versions_from_document(std::string_view kind, json const& document);

// The release table, fetched from the NeoForge maven.
awaitable<Result<std::vector<NeoForgeRelease>>> neoforge_versions(Core& core);

// The version list of a kind, fetched live from its download service, newest first.
awaitable<Result<std::vector<std::string>>> list_versions(Core& core, std::string kind);

} // namespace tarnwick::install
