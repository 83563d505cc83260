#pragma once

#include "core/core.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::content {

// One file of a content folder as the page lists it.
struct ContentItem {
    std::string file_name; // lossy UTF-8 of the name on disk
    std::uint64_t size { 0 };
};

// The name unchanged when it can name a file directly inside a content folder: no folder part, none of '/',
// ':' and '\', no control character (NUL included), and ending in `extension` regardless of letter case.
// Otherwise "파일 이름이 올바르지 않아요".
Result<std::string> check_content_file_name(std::string_view name, std::string_view extension);

// Copies a file the user picked into the category's folder (through a short temporary name of the program's
// own, owned_temp_path, replacing a file of the same name) and answers its name.
awaitable<Result<std::string>> add_content_file(Core& core, std::string category, std::string path);

// The plain files of the category's folder that have its ending, sorted by their lower-case names; any
// failure on the way gives what was gathered so far. Leftovers of downloads and copies cut short by a crash
// are removed first (remove_stale_temp_files).
awaitable<std::vector<ContentItem>> list_content(Core& core, std::string category);

// Deletes one file of the category's folder; refused while the server is not idle.
awaitable<Status> remove_content(Core& core, std::string category, std::string file_name);

} // namespace tarnwick::content
