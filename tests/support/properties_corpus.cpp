/*
 * Loads the properties corpus and checks the program's writes against it. properties_corpus pairs
 * each .properties file with the game's reading from the .json beside it. It also adds the
 * program's two writes, where present, each with its own reading. Both writes used the edits in
 * edits.json, and check_update_reading and game_value compare readings, letting the last line of a
 * key win.
 */
#include "support/properties_corpus.hpp"

#include "util/json.hpp"

#include <algorithm>
#include <stdexcept>

namespace tarnwick::test {

namespace {

    fs::path const corpus_folder = TARNWICK_PROPERTIES_CORPUS;

    GameReading reading(fs::path const& file)
    {
        auto parsed = json::parse(read_file(file).value());
        GameReading out;
        // A refused file carries no charset or pairs.
        if (parsed.contains("refused")) {
            out.refused = true;
            return out;
        }
        out.charset = parsed.at("charset").get<std::string>();
        for (auto const& pair : parsed.at("pairs"))
            out.pairs.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
        return out;
    }

    std::optional<CorpusWrite> written(fs::path const& file)
    {
        // A missing write file means the program refused that edit; x.after-settings is read
        // through x.after-settings.json.
        if (!fs::exists(file))
            return std::nullopt;
        return CorpusWrite { read_file(file).value(), reading(fs::path(file.string() + ".json")) };
    }

    json edits() { return json::parse(read_file(corpus_folder / "edits.json").value()); }

} // namespace

std::vector<CorpusFile> properties_corpus()
{
    std::vector<CorpusFile> out;
    for (auto const& entry : fs::directory_iterator(corpus_folder)) {
        auto const& path = entry.path();
        if (path.extension() != ".properties")
            continue;
        auto stem = path.stem().string();
        auto base = corpus_folder / stem;
        out.push_back(CorpusFile { stem, read_file(path).value(), reading(base.string() + ".json"),
            written(base.string() + ".after-settings"), written(base.string() + ".after-editor") });
    }
    // Sorted by name, since directory order is not fixed; an empty corpus throws, so a wrong
    // folder cannot pass with no cases.
    std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.name < b.name; });
    if (out.empty())
        throw std::runtime_error("no corpus in " + corpus_folder.string());
    return out;
}

server::Settings corpus_settings_edit()
{
    auto s = edits().at("settings");
    // The name and memory are fixed; the four other fields come from the settings object of
    // edits.json.
    return server::Settings { "Alpha", s.at("difficulty").get<std::string>(), s.at("gamemode").get<std::string>(),
        s.at("maxPlayers").get<std::uint32_t>(), s.at("whitelist").get<bool>(), 2048 };
}

server::PropertyEntries corpus_editor_edit()
{
    server::PropertyEntries out;
    auto const all = edits();
    for (auto const& pair : all.at("editor"))
        out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    return out;
}

std::string check_update_reading(
    server::PropertyEntries const& before, server::PropertyEntries const& entries, server::PropertyEntries const& after)
{
    // The last value the update sets for the key, or nothing when it sets none.
    auto set_value = [&](std::string const& key) -> std::optional<std::string> {
        std::optional<std::string> value;
        for (auto const& [k, v] : entries) {
            if (k == key)
                value = v;
        }
        return value;
    };
    server::PropertyEntries kept_before, kept_after;
    for (auto const& pair : before) {
        if (!set_value(pair.first))
            kept_before.push_back(pair);
    }
    std::string problems;
    // Every line of a set key must read the set value, repeated lines included, while lines of
    // other keys are gathered to compare in order with those of before. Before (a,1),(b,2) with
    // entries (b,9) and after (a,1),(b,9) gives an empty string; an after of (a,1) alone gives
    // "key b missing; ".
    for (auto const& pair : after) {
        auto value = set_value(pair.first);
        if (!value)
            kept_after.push_back(pair);
        else if (pair.second != *value)
            problems += "key " + pair.first + " reads \"" + pair.second + "\"; ";
    }
    if (kept_before != kept_after)
        problems += "the other lines read differently; ";
    for (auto const& [key, value] : entries) {
        if (std::none_of(after.begin(), after.end(), [&](auto const& p) { return p.first == key; }))
            problems += "key " + key + " missing; ";
    }
    return problems;
}

std::optional<std::string> game_value(GameReading const& read, std::string const& key)
{
    std::optional<std::string> out;
    for (auto const& [k, v] : read.pairs) {
        if (k == key)
            out = v;
    }
    return out;
}

} // namespace tarnwick::test
