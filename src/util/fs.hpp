#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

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

} // namespace tarnwick
