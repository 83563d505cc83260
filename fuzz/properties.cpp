// `server.properties` as the game, the user and other tools leave it. Input: the file's bytes, then
// optionally "\0" KEY "\0" VALUE (the key and value to set; "motd" and a fixed text otherwise).
// Properties: reading and listing agree (the last line of a key counts), on the text as the game decodes the
// bytes (UTF-8, else ISO 8859-1); a file with a malformed \u escape is refused and left byte for byte; an
// update that sets nothing leaves the file byte for byte; a set key reads back exactly (any key and value of
// UTF-8 text) while every other key keeps its value as the game reads it, and setting it again changes
// nothing; the world folder named by `level-name` is one plain name.

#include "fuzz_support.hpp"
#include "server/props.hpp"
#include "util/json.hpp"
#include "util/unicode_text.hpp"
#include "world/folders.hpp"

using namespace tarnwick;
using namespace tarnwick::server;

namespace {

std::string read_back(fs::path const& path)
{
    auto bytes = read_file(path);
    FUZZ_CHECK(bytes.ok(), path.string());
    return *bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto parts = fuzz::fields(fuzz::as_text(data, size), std::string_view("\0", 1), 3);
    auto text = parts[0];
    std::string key = parts.size() > 1 ? std::string(parts[1]) : "motd";
    std::string value = parts.size() > 2 ? std::string(parts[2]) : "A Minecraft Server";

    auto folder = fuzz::scratch_folder() / "server";
    auto path = folder / "server.properties";
    std::error_code ec;
    fs::create_directories(folder, ec);
    fuzz::write_input(path, text);

    // Reading: the last line of a key is its value; the editor's list holds every line.
    auto const game_text = properties_text(text);
    auto parsed = parse_properties(game_text);
    auto pairs = property_pairs(game_text);
    FUZZ_CHECK(parsed || pairs.empty(), "a file the game refuses lists nothing");
    for (std::size_t i = 0; i < pairs.size() && i < 16; ++i) {
        auto last
            = std::find_if(pairs.rbegin(), pairs.rend(), [&](auto const& p) { return p.first == pairs[i].first; });
        FUZZ_CHECK(read_property(path, pairs[i].first) == last->second, pairs[i].first);
    }
    if (parsed) {
        // Each key line's span lies inside the text, in order, and does not end in a line end.
        std::size_t after = 0;
        for (auto const& line : parsed->lines) {
            FUZZ_CHECK(line.begin >= after && line.begin < line.end && line.end <= game_text.size(), line.key);
            FUZZ_CHECK(game_text[line.end - 1] != '\n' && game_text[line.end - 1] != '\r', line.key);
            after = line.end;
        }
    }
    auto level = world::level_name(folder);
    FUZZ_CHECK(world::is_usable_level_name(level), level);
    FUZZ_CHECK(fs::path(level).filename() == fs::path(level) && level != "." && level != "..", level);

    // An update that sets nothing.
    auto untouched = update_properties(path, {});
    if (!parsed) {
        FUZZ_CHECK(!untouched.ok(), "a file that cannot be read is refused");
        FUZZ_CHECK(read_back(path) == text, "and left as it was");
        return 0;
    }
    FUZZ_CHECK(untouched.ok(), untouched ? "" : untouched.failure().diagnostic());
    FUZZ_CHECK(read_back(path) == (text.empty() ? std::string("\n") : std::string(text)), "kept byte for byte");

    // Setting one key.
    if (!is_utf8(key))
        return 0;
    auto set = update_properties(path, { { key, value } });
    FUZZ_CHECK(set.ok(), set ? "" : set.failure().diagnostic());
    auto changed = read_back(path);
    FUZZ_CHECK(read_property(path, key) == utf8_lossy(value), key);
    // Every other key line keeps its value, in order; the key's own lines all read as the new value.
    PropertyEntries others_before;
    for (auto const& p : pairs) {
        if (p.first != key)
            others_before.push_back(p);
    }
    PropertyEntries others_after;
    for (auto const& p : property_pairs(properties_text(changed))) {
        if (p.first != key)
            others_after.push_back(p);
        else
            FUZZ_CHECK(p.second == utf8_lossy(value), key);
    }
    FUZZ_CHECK(others_before == others_after, key);
    // Setting it again to the same value changes nothing.
    FUZZ_CHECK(update_properties(path, { { key, value } }).ok(), "");
    FUZZ_CHECK(read_back(path) == changed, key);
    return 0;
}
