// Applies one update to a copy of a properties file with the program's own writer, so that scripts can hand
// the written bytes to the game's reader (scripts/properties-oracle.sh).
//
//   properties_edit IN OUT [KEY VALUE]...
//
// OUT gets IN's bytes, then the update of KEY to VALUE for each pair, in order. Exit status 0 when written,
// 3 when the writer refused (OUT is then removed), 2 for wrong arguments.

#include "server/props.hpp"

#include <cstdio>

using namespace tarnwick;

int main(int argc, char** argv)
{
    if (argc < 3 || argc % 2 != 1) {
        std::fprintf(stderr, "usage: properties_edit IN OUT [KEY VALUE]...\n");
        return 2;
    }
    fs::path out = argv[2];
    auto bytes = read_file(argv[1]);
    if (!bytes || !write_file_atomic(out, *bytes)) {
        std::fprintf(stderr, "cannot copy %s to %s\n", argv[1], argv[2]);
        return 2;
    }
    server::PropertyEntries entries;
    for (int i = 3; i + 1 < argc; i += 2)
        entries.emplace_back(argv[i], argv[i + 1]);
    auto written = server::update_properties(out, entries);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.failure().diagnostic().c_str());
        std::error_code ec;
        fs::remove(out, ec);
        return 3;
    }
    return 0;
}
