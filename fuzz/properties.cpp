// `server.properties` as the game, the user and other tools leave it. Input: the file's bytes, then
// optionally "\0" KEY "\0" VALUE (the key and value to set; "motd" and a fixed text otherwise).
// Properties: reading and listing agree; a file that is not UTF-8 is refused and left byte for byte; an
// update that sets nothing changes only line endings (a file of LF-ended lines not at all); a set value
// reads back (less what the format cannot hold: line breaks become spaces, trailing white space is dropped)
// while every other line stays; the world folder named by `level-name` is one plain name.

#include "fuzz_support.hpp"
#include "server/props.hpp"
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

// What an update with no entries makes of a text: each line as it was, each ended by one LF.
std::string with_lf_endings(std::string_view text)
{
    std::string out;
    for (auto line : property_file_lines(text)) {
        out += line;
        out += '\n';
    }
    return out.empty() ? "\n" : out;
}

// What reading gives for a value that was written: CR and LF became spaces, and the white space the reader
// trims from the end of the raw value (which holds only ASCII: everything else is escaped) is gone.
std::string expected_reading(std::string_view value)
{
    std::string out = utf8_lossy(value);
    for (auto& c : out) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\v' || out.back() == '\f'))
        out.pop_back();
    return out;
}

// A key the program may set: what its callers pass (server settings, the properties editor's rows).
bool settable_key(std::string_view key)
{
    if (key.empty() || !is_utf8(key) || key.front() == '#' || key.front() == '!')
        return false;
    if (trim_white_space(key) != key)
        return false;
    return key.find_first_of("=\n\r") == std::string_view::npos;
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

    // Reading: the first line of a key is its value, as the editor's list shows it.
    auto pairs = property_pairs(text);
    for (std::size_t i = 0; i < pairs.size() && i < 16; ++i) {
        auto first = std::find_if(pairs.begin(), pairs.end(), [&](auto const& p) { return p.first == pairs[i].first; });
        auto read = read_property(path, pairs[i].first);
        if (is_utf8(text))
            FUZZ_CHECK(read == first->second, pairs[i].first);
        else
            FUZZ_CHECK(!read, pairs[i].first);
    }
    auto level = world::level_name(folder);
    FUZZ_CHECK(world::is_usable_level_name(level), level);
    FUZZ_CHECK(fs::path(level).filename() == fs::path(level) && level != "." && level != "..", level);

    // An update that sets nothing.
    auto untouched = update_properties(path, {});
    if (!is_utf8(text)) {
        FUZZ_CHECK(!untouched.ok(), "a file that is not UTF-8 is refused");
        FUZZ_CHECK(read_back(path) == text, "and left as it was");
        return 0;
    }
    FUZZ_CHECK(untouched.ok(), untouched ? "" : untouched.failure().diagnostic());
    auto normalised = read_back(path);
    FUZZ_CHECK(normalised == with_lf_endings(text), normalised);
    if (with_lf_endings(text) == text)
        FUZZ_CHECK(normalised == text, "a file of LF-ended lines is kept byte for byte");
    // Once more: the same lines. (Only the one CR right before an LF belongs to the line ending: a line that
    // ended in several CRs, or a last line that ended in a bare CR and has just gained an LF, loses one more.)
    FUZZ_CHECK(update_properties(path, {}).ok(), "");
    FUZZ_CHECK(read_back(path) == with_lf_endings(normalised), normalised);

    // Setting one key.
    if (!settable_key(key))
        return 0;
    auto set = update_properties(path, { { key, value } });
    FUZZ_CHECK(set.ok(), set ? "" : set.failure().diagnostic());
    auto changed = read_back(path);
    auto read = read_property(path, key);
    FUZZ_CHECK(read == expected_reading(value), key);
    // Every other key line keeps its value, in order; the key's own lines all read as the new value.
    PropertyEntries others_before;
    for (auto const& p : property_pairs(normalised)) {
        if (p.first != key)
            others_before.push_back(p);
    }
    PropertyEntries others_after;
    for (auto const& p : property_pairs(changed)) {
        if (p.first != key)
            others_after.push_back(p);
        else
            FUZZ_CHECK(p.second == *read, key);
    }
    FUZZ_CHECK(others_before == others_after, key);
    // Setting it again to the same value writes what an update with nothing would make of the file.
    FUZZ_CHECK(update_properties(path, { { key, value } }).ok(), "");
    FUZZ_CHECK(read_back(path) == with_lf_endings(changed), key);
    return 0;
}
