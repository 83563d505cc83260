// Archives unpacked by the Java runtime install and the self-update (tarballs, compressed or not, and zip
// files), straight from their bytes. Nothing lands outside the destination and no link made there leads
// out of it.

#include "archive_site.hpp"
#include "util/archive.hpp"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static fuzz::ArchiveSite const site({ "archive" });
    auto archive = fuzz::scratch_folder() / "archive";
    fuzz::write_input(archive, fuzz::as_text(data, size));
    site.prepare();
    (void)extract_tree_stripped(archive, site.destination());
    site.check(true, "extract_tree_stripped");
    return 0;
}
