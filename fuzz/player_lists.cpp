// The game's player list files (ops.json, whitelist.json, banned-players.json), read as the players tab
// reads them. Whatever the file holds, the names are the "name" strings of its objects, sorted without
// regard to case, and a file that is not a list of objects gives no names.

#include "fuzz_support.hpp"
#include "server/players.hpp"
#include "util/unicode_text.hpp"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);
    auto path = fuzz::scratch_folder() / "ops.json";
    fuzz::write_input(path, text);

    auto names = server::read_player_names(path);
    if (names.empty())
        return 0;
    auto parsed = parse_json_strict(text, DuplicateKeys::LastWins);
    FUZZ_CHECK(parsed.ok() && parsed->is_array(), "names only come from a list");
    FUZZ_CHECK(names.size() <= parsed->size(), "");
    for (auto const& name : names)
        FUZZ_CHECK(is_utf8(name), name);
    // The page receives them as JSON text.
    (void)dump_compact(server::player_lists_json({ names, {}, {} }));
    return 0;
}
