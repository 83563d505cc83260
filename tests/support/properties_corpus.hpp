#pragma once

#include "server/props.hpp"
#include "server/settings.hpp"
#include "util/fs.hpp"

#include <optional>
#include <string>
#include <vector>

// The corpus of hand-edited server.properties files in tests/data/properties with the game's own reading of
// each, and of the program's writes of each, as scripts/properties-oracle.sh took them from
// java.util.Properties.load. Java is needed only to remake them, never to read them here.
namespace tarnwick::test {

struct GameReading {
    bool refused { false }; // the game refuses the file (a malformed \u escape)
    std::string charset; // "UTF-8" or "ISO-8859-1": how the game decoded the bytes
    server::PropertyEntries pairs; // one per line the game put into its map, in order; the last of a key counts
};

// One edit of one file: the bytes the program wrote and the game's reading of them; nothing when the program
// refused to write the file.
struct CorpusWrite {
    std::string bytes;
    GameReading read;
};

struct CorpusFile {
    std::string name;
    std::string bytes;
    GameReading read;
    std::optional<CorpusWrite> after_settings;
    std::optional<CorpusWrite> after_editor;
};

// Every file of the corpus, in name order.
std::vector<CorpusFile> properties_corpus();

// The two edits each file was written with: the settings a save sends (the name "Alpha" and 2048 MB with the
// values in edits.json) and the editor's changes.
server::Settings corpus_settings_edit();
server::PropertyEntries corpus_editor_edit();

// Empty when `after` is what an update of `entries` must leave of `before`, as the game reads both: every line
// of another key kept, in order, with its value; every line of a set key read as that key's value (the last
// entry of the key); every set key there. Otherwise what differs.
std::string check_update_reading(server::PropertyEntries const& before, server::PropertyEntries const& entries,
    server::PropertyEntries const& after);

// The value the game takes for the key (its last line), or nothing.
std::optional<std::string> game_value(GameReading const& read, std::string const& key);

} // namespace tarnwick::test
