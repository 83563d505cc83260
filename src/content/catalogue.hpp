#pragma once

#include "content/target.hpp"
#include "core/core.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::content {

// How much the catalogue's answers may hold. A search reply (24 hits of under 1 KiB each) and a project's
// version list for one game version and its loaders (each version a few KiB) are read whole into memory; the
// longest real version lists, of projects with hundreds of builds, stay under 1 MiB.
inline constexpr std::uint64_t catalogue_document_limit = 8ull * 1024 * 1024;
// What reading a version list may build: a version names dozens of game versions in short strings, which build
// about 6 times their text.
inline constexpr std::uint64_t version_list_memory = json_memory_for(catalogue_document_limit);
// What reading a search reply may build. A search asks for 24 hits, so a real reply that fills the byte limit
// does so with long texts, which build little more than their length; a reply of tiny elements stops at twice
// the byte limit. Searches run at once (one per typed query), so this bounds what several of them hold together.
inline constexpr std::uint64_t search_reply_memory = 2 * catalogue_document_limit;
// A content file whose version record declares no length (the catalogue gives one for every file; its own
// upload limit is a few hundred MiB).
inline constexpr std::uint64_t content_file_cap = 1024ull * 1024 * 1024;

// One project of a catalogue search as the page shows it.
struct SearchHit {
    std::string id;
    std::string title;
    std::string description;
    std::optional<std::string> icon_url; // only an address on the content-delivery prefix
    std::uint64_t downloads { 0 };
    std::string author;
};

json to_json(SearchHit const& hit);

// The facets text for a target: project type, game version, then the loaders for plugins and mods, then
// the server-side requirement for mods; compact JSON.
std::string search_facets(ContentTarget const& target);

// Reads a search reply strictly: every hit needs its keys with their types; icons off the prefix become none.
Result<std::vector<SearchHit>> read_search_reply(std::string_view body, std::string_view cdn_prefix);

// Searches the catalogue for the selected server: 24 hits, by relevance, or by downloads for an empty query.
awaitable<Result<std::vector<SearchHit>>> search_content(Core& core, std::string category, std::string query);

// The one file of a project that fits a target.
struct ProjectFile {
    std::string url;
    std::string filename;
    bool primary { false };
    std::string sha1;
    std::string sha512;
    std::optional<std::uint64_t> size; // the file's length in bytes, when the catalogue gives it
};

// 1 to 64 of ASCII letters, digits, '-' and '_': such an id goes into a request path without escaping.
bool is_valid_project_id(std::string_view id);

// From a version-list reply: the first version with files, its first primary file (else its first file),
// which must lie on the content-delivery prefix.
Result<ProjectFile> pick_project_file(
    std::string_view body, std::string const& game_version, std::string_view cdn_prefix);

awaitable<Result<ProjectFile>> find_project_file(Core& core, ContentTarget const& target, std::string project_id);

// Downloads a project's file, verified with SHA-512, into the category's folder and answers its name.
awaitable<Result<std::string>> install_content(Core& core, std::string category, std::string project_id);

} // namespace tarnwick::content
