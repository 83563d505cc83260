// Applies one update to a copy of a properties file with the program's own writer, so that scripts can hand
// the written bytes to the game's reader (scripts/properties-oracle.sh).
//
//   properties_edit IN OUT [KEY VALUE]...
//       sets each KEY to VALUE, in order, as the properties editor does
//   properties_edit IN OUT --settings DIFFICULTY GAMEMODE MAX_PLAYERS WHITELIST
//       writes what a settings save of those values (the server's name unchanged) writes
//
// OUT gets IN's bytes, then the update. Exit status 0 when written, 3 when the writer refused (OUT is then
// removed), 2 for wrong arguments.

#include "server/props.hpp"
#include "server/settings.hpp"

#include <cstdio>
#include <cstring>

using namespace tarnwick;

int main(int argc, char** argv)
{
    bool const settings = argc >= 3 && argc == 8 && std::strcmp(argv[3], "--settings") == 0;
    if (argc < 3 || (!settings && argc % 2 != 1)) {
        std::fprintf(stderr, "usage: properties_edit IN OUT [KEY VALUE]... | IN OUT --settings D G MAX WHITELIST\n");
        return 2;
    }
    fs::path out = argv[2];
    auto bytes = read_file(argv[1]);
    if (!bytes || !write_file_atomic(out, *bytes)) {
        std::fprintf(stderr, "cannot copy %s to %s\n", argv[1], argv[2]);
        return 2;
    }
    server::PropertyEntries entries;
    if (settings) {
        server::Settings wanted;
        wanted.difficulty = argv[4];
        wanted.gamemode = argv[5];
        wanted.max_players = server::parse_u32_decimal(argv[6]).value_or(0);
        wanted.whitelist = std::strcmp(argv[7], "true") == 0;
        entries = server::settings_property_changes(out, wanted, false);
    } else {
        for (int i = 3; i + 1 < argc; i += 2)
            entries.emplace_back(argv[i], argv[i + 1]);
    }
    // A save that changes no property writes nothing; the editor always rewrites.
    if (settings && entries.empty())
        return 0;
    auto written = server::update_properties(out, entries);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.failure().diagnostic().c_str());
        std::error_code ec;
        fs::remove(out, ec);
        return 3;
    }
    return 0;
}
