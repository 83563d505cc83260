/*
 * Serves the page's files compiled into the program: page_file looks an asset up by its exact path
 * among assets::all() and pairs its bytes with a media type chosen from the path's extension, and
 * content_security_policy returns one fixed policy text.
 */
#include "page/page.hpp"

#include "page_assets.hpp"

namespace tarnwick::page {

namespace {

    std::string_view media_type_of(std::string_view path)
    {
        struct Entry {
            std::string_view ext, type;
        };
        static constexpr Entry types[] = {
            { ".html", "text/html; charset=utf-8" },
            { ".js", "text/javascript; charset=utf-8" },
            { ".css", "text/css; charset=utf-8" },
            { ".woff2", "font/woff2" },
            { ".svg", "image/svg+xml" },
            { ".png", "image/png" },
            { ".json", "application/json" },
        };
        for (auto const& t : types) {
            // The first entry whose extension ends the path wins; a path with no listed extension,
            // such as "/notes.txt", gets application/octet-stream.
            if (path.ends_with(t.ext))
                return t.type;
        }
        return "application/octet-stream";
    }

} // namespace

std::optional<PageFile> page_file(std::string_view path)
{
    for (auto const& asset : assets::all()) {
        // Exact comparison with no normalising, so "/index.html" matches only itself.
        if (asset.path == path)
            return PageFile { asset.bytes, media_type_of(path) };
    }
    return std::nullopt;
}

std::string_view content_security_policy()
{
    return "default-src 'self'; img-src 'self' data: https://cdn.modrinth.com; style-src 'self' 'unsafe-inline'; "
           "font-src 'self' data:; script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
           "frame-src 'none'";
}

} // namespace tarnwick::page
