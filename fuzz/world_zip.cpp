// Zip files unpacked into a server's world: a backup being restored, or a map being imported. Straight from
// the archive's bytes: the names it lists, the world root read from them, and the unpacking itself, which
// writes nothing outside the destination and makes no links.

#include "archive_site.hpp"
#include "world/archive.hpp"
#include "world/replace.hpp"

using namespace tarnwick;

namespace {

asio::thread_pool& pool()
{
    static auto* p = new asio::thread_pool(2);
    return *p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static fuzz::ArchiveSite const site({ "world.zip" });
    auto zip = fuzz::scratch_folder() / "world.zip";
    fuzz::write_input(zip, fuzz::as_text(data, size));

    auto entries = world::read_entry_paths(zip);
    world::ExtractOptions options;
    if (entries) {
        if (auto root = world::archive_world_root(*entries)) {
            for (auto const& part : *root)
                FUZZ_CHECK(!part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos, part);
            options.root = std::move(*root);
        }
    }
    site.prepare();
    (void)world::extract_archive(zip, site.destination(), options, pool());
    site.check(false, "extract_archive");
    return 0;
}
