#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

namespace fs = std::filesystem;

// The whole file as bytes; the failure's message is the system's error text.
Result<std::string> read_file(fs::path const& path);

enum class FileMode {
    Normal,
    OwnerOnly, // 0600: the file holds a secret
};

// Writes the bytes to a temporary file in the same folder, flushes it and renames it into place, so a crash
// or a full disk never leaves a truncated file. The folder must exist.
Status write_file_atomic(fs::path const& path, std::string_view bytes, FileMode mode = FileMode::Normal);

// The system's text for an error code, as the user sees it.
std::string error_text(std::error_code ec);

// The names in a folder ("." and ".." left out), in the order the file system gives them.
struct FolderListing {
    std::vector<std::string> names;
    // The first read that failed. A failed read is retried, so the names after it still come; a caller that
    // must see every entry (an archive, a deletion) treats any error as a failure.
    std::optional<std::string> error;
    // Whether the listing reached the end: false when reads kept failing and it stopped.
    bool complete { true };
};

// Lists a folder; fails only when the folder cannot be opened.
Result<FolderListing> list_folder(fs::path const& folder);

} // namespace tarnwick
