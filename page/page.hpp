#pragma once

#include <optional>
#include <string_view>

namespace tarnwick::page {

struct PageFile {
    std::string_view bytes;
    std::string_view media_type;
};

// A file of the built page compiled into the program, by its absolute path ("/index.html").
std::optional<PageFile> page_file(std::string_view path);

// The content security policy sent with every file of the page.
std::string_view content_security_policy();

} // namespace tarnwick::page
