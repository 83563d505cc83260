// The content catalogue's replies: a search reply and a project's version list. Whatever they hold, an
// icon or a download is only ever taken from the content-delivery prefix, and a file name the catalogue
// gives is only used when it names one file directly inside the content folder.

#include "content/catalogue.hpp"
#include "content/files.hpp"
#include "fuzz_support.hpp"

using namespace tarnwick;
using namespace tarnwick::content;

namespace {

constexpr std::string_view delivery_prefix = "https://cdn.modrinth.com/";

void check_file_name(std::string const& name, std::string_view extension)
{
    auto checked = check_content_file_name(name, extension);
    if (!checked)
        return;
    auto const& n = *checked;
    FUZZ_CHECK(!n.empty() && n != "." && n != "..", n);
    FUZZ_CHECK(n.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos, n);
    FUZZ_CHECK(fs::path(n).filename() == fs::path(n), n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);

    if (auto hits = read_search_reply(text, delivery_prefix)) {
        for (auto const& hit : *hits) {
            if (hit.icon_url)
                FUZZ_CHECK(hit.icon_url->starts_with(delivery_prefix), *hit.icon_url);
            // The page receives each hit as JSON text.
            (void)dump_compact(to_json(hit));
        }
    }

    if (auto file = pick_project_file(text, "1.21.1", delivery_prefix)) {
        FUZZ_CHECK(file->url.starts_with(delivery_prefix), file->url);
        for (auto extension : { ".jar", ".zip" })
            check_file_name(file->filename, extension);
    } else {
        FUZZ_CHECK(!file.failure().message().empty(), "");
    }

    check_file_name(std::string(text), ".jar");

    // The project id from a hit goes into a request path unescaped when it passes.
    if (is_valid_project_id(text))
        FUZZ_CHECK(text.find_first_of("/?#%. ") == std::string_view::npos, std::string(text));
    return 0;
}
