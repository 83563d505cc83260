#include "server/players.hpp"

#include "util/unicode_text.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

namespace tarnwick::server {

namespace {

    // Lower-cases with the C library's Unicode tables, so "Émile" sorts among the e's. Without a C.UTF-8 locale
    // only ASCII letters are lowered.
    // FIXME: simple case mapping only; the few characters whose full lower case is longer (U+0130) differ.
    char32_t lower(char32_t c)
    {
        if (c < 0x80)
            return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c;
        static locale_t const utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (!utf8)
            return c;
        return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    }

    std::u32string sort_key(std::string const& name)
    {
        auto decoded = decode_utf8(name);
        std::u32string key = decoded ? std::move(*decoded) : std::u32string(name.begin(), name.end());
        for (auto& c : key)
            c = lower(c);
        return key;
    }

} // namespace

json player_lists_json(PlayerLists const& lists)
{
    json out = json::object();
    out["ops"] = lists.ops;
    out["whitelist"] = lists.whitelist;
    out["banned"] = lists.banned;
    return out;
}

std::vector<std::string> read_player_names(fs::path const& path)
{
    auto bytes = read_file(path);
    if (!bytes || !decode_utf8(*bytes))
        return {};
    // The game writes these files itself; a name given twice in an entry keeps its last value, as the game reads it.
    // A long-lived server's ban list can be longer than any answer from outside, so no element limit applies.
    auto parsed = parse_json_strict(*bytes, DuplicateKeys::LastWins, any_json_memory);
    if (!parsed || !parsed->is_array())
        return {};
    auto const& value = *parsed;

    std::vector<std::pair<std::u32string, std::string>> names;
    for (auto const& element : value) {
        if (!element.is_object())
            continue;
        auto name = element.find("name");
        if (name == element.end() || !name->is_string())
            continue;
        auto text = name->get<std::string>();
        names.emplace_back(sort_key(text), std::move(text));
    }
    // u32string compares code point by code point, a prefix first.
    std::stable_sort(names.begin(), names.end(), [](auto const& a, auto const& b) { return a.first < b.first; });

    std::vector<std::string> out;
    out.reserve(names.size());
    for (auto& entry : names)
        out.push_back(std::move(entry.second));
    return out;
}

awaitable<Result<PlayerLists>> player_lists(Core& core)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    auto folder = server_folder(core.data_dir, config);
    PlayerLists lists;
    lists.ops = read_player_names(folder / "ops.json");
    lists.whitelist = read_player_names(folder / "whitelist.json");
    lists.banned = read_player_names(folder / "banned-players.json");
    co_return lists;
}

} // namespace tarnwick::server
