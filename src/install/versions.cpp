/*
 * Parses version lists out of the services' JSON documents and orders dotted version texts. split
 * and parse_u32 underlie it all: compare_versions turns each dotted piece into a number, and the
 * sorting and the kind filters compare through it. neoforge_releases maps NeoForge numbers to game
 * versions, and versions_from_document reduces its rows to plain game versions.
 */
#include "install/versions.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace tarnwick::install {

namespace {

// This always returns at least one piece: an empty text gives one empty piece, and "1..2" gives
// "1", "", "2".
std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> out;
    for (;;) {
        auto pos = text.find(sep);
        out.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos)
            return out;
        text.remove_prefix(pos + 1);
    }
}

// Decimal digits with an optional leading '+', within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view piece)
{
    // std::from_chars takes no sign, so a leading '+' is dropped by hand; a lone "+" is then empty
    // and fails.
    if (!piece.empty() && piece.front() == '+')
        piece.remove_prefix(1);
    if (piece.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // This fails on a value past 32 bits, on a minus sign and on trailing text: "1-pre" parses
    // only up to the dash, so it is refused.
    if (ec != std::errc() || ptr != piece.data() + piece.size())
        return std::nullopt;
    return value;
}

} // namespace

bool is_server_kind(std::string_view kind)
{
    return kind == "paper" || kind == "forge" || kind == "purpur" || kind == "fabric" || kind == "vanilla"
        || kind == "neoforge";
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b)
{
    auto pa = split(a, '.');
    auto pb = split(b, '.');
    auto n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        // An unparsable piece counts as 0, so "1.x" equals "1.0"; a piece past the end of the
        // shorter list is 0 too.
        std::uint32_t x = i < pa.size() ? parse_u32(pa[i]).value_or(0) : 0;
        std::uint32_t y = i < pb.size() ? parse_u32(pb[i]).value_or(0) : 0;
        if (x != y)
            return x <=> y;
    }
    return std::strong_ordering::equal;
}

void sort_newest_first_unique(std::vector<std::string>& versions)
{
    // The sort is stable, so texts that compare equal, such as "1.20" and "1.20.0", keep their
    // input order; std::unique then drops only identical neighbours.
    std::stable_sort(versions.begin(), versions.end(), [](auto const& a, auto const& b) { return compare_versions(a, b) > 0; });
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
}

std::optional<std::string> neoforge_minecraft_version(std::string_view v)
{
    // Only the part before the first dash is read: "21.1.77-beta" counts as 21.1.77, so a
    // pre-release maps to the same game version as its release.
    auto base = v.substr(0, v.find('-'));
    std::vector<std::uint32_t> numbers;
    for (auto piece : split(base, '.')) {
        auto n = parse_u32(piece);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    // With three numbers from 20 to 25, 21.1.77 gives "1.21" plus ".1", while 21.0.167 gives
    // "1.21" because a zero minor is left out.
    if (numbers.size() == 3 && numbers[0] >= 20 && numbers[0] <= 25) {
        auto text = "1." + std::to_string(numbers[0]);
        if (numbers[1] != 0)
            text += "." + std::to_string(numbers[1]);
        return text;
    }
    if (numbers.size() == 4 && numbers[0] >= 26) {
        auto text = std::to_string(numbers[0]) + "." + std::to_string(numbers[1]);
        if (numbers[2] != 0)
            text += "." + std::to_string(numbers[2]);
        return text;
    }
    return std::nullopt;
}

std::vector<NeoForgeRelease> neoforge_releases(json const& listing)
{
    std::vector<NeoForgeRelease> rows;
    if (!listing.is_object())
        return rows;
    auto it = listing.find("versions");
    if (it == listing.end() || !it->is_array())
        return rows;
    for (auto const& element : *it) {
        if (!element.is_string())
            continue;
        auto v = element.get<std::string>();
        auto minecraft = neoforge_minecraft_version(v);
        if (!minecraft)
            continue;
        // Later listing entries overwrite earlier ones: 21.1.1 then 21.1.2-beta leaves 21.1.1,
        // while 21.1.1-beta then 21.1.2-beta leaves 21.1.2-beta.
        auto row = std::find_if(rows.begin(), rows.end(), [&](auto const& r) { return r.minecraft == *minecraft; });
        if (row == rows.end()) {
            rows.push_back({ std::move(*minecraft), std::move(v) });
        } else if (v.find('-') == std::string::npos || row->version.find('-') != std::string::npos) {
            // A stable release replaces anything; a pre-release only replaces another pre-release.
            row->version = std::move(v);
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](auto const& a, auto const& b) { return compare_versions(a.minecraft, b.minecraft) > 0; });
    return rows;
}

Result<std::vector<std::string>> versions_from_document(std::string_view kind, json const& doc)
{
    std::vector<std::string> out;
    // This returns null when the document is not an object or lacks the key, so each branch checks
    // it before use.
    auto member = [&](char const* key) -> json const* {
        if (!doc.is_object())
            return nullptr;
        auto it = doc.find(key);
        return it == doc.end() ? nullptr : &*it;
    };
    // Paper lists versions in groups; every string without a dash is taken in document order, and
    // no sort follows.
    if (kind == "paper") {
        auto versions = member("versions");
        if (!versions || !versions->is_object())
            return fail("버전 목록 형식이 달라졌어요");
        for (auto const& [group, list] : versions->items()) {
            if (!list.is_array())
                continue;
            for (auto const& v : list) {
                if (v.is_string() && v.get<std::string>().find('-') == std::string::npos)
                    out.push_back(v.get<std::string>());
            }
        }
    } else if (kind == "purpur") {
        if (auto versions = member("versions"); versions && versions->is_array()) {
            for (auto const& v : *versions) {
                if (v.is_string())
                    out.push_back(v.get<std::string>());
            }
        }
        sort_newest_first_unique(out);
    } else if (kind == "fabric") {
        if (doc.is_array()) {
            for (auto const& e : doc) {
                if (!e.is_object())
                    continue;
                auto stable = e.find("stable");
                auto version = e.find("version");
                if (stable != e.end() && stable->is_boolean() && stable->get<bool>() && version != e.end() && version->is_string())
                    out.push_back(version->get<std::string>());
            }
        }
    } else if (kind == "vanilla") {
        if (auto versions = member("versions"); versions && versions->is_array()) {
            for (auto const& e : *versions) {
                if (!e.is_object())
                    continue;
                auto type = e.find("type");
                auto id = e.find("id");
                // A type that is not the string "release" compares unequal, so other types,
                // including non-string ones, are skipped alike.
                if (type == e.end() || *type != "release" || id == e.end() || !id->is_string())
                    continue;
                auto text = id->get<std::string>();
                if (compare_versions(text, "1.7.10") >= 0)
                    out.push_back(std::move(text));
            }
        }
    } else if (kind == "forge") {
        if (auto promos = member("promos"); promos && promos->is_object()) {
            for (auto const& [key, value] : promos->items()) {
                // A promotion key ends in a dash and a tag: "1.20.1-latest" gives game 1.20.1, and
                // two keys for one game version give equal texts that the unique step removes.
                auto dash = key.rfind('-');
                if (dash == std::string::npos)
                    continue;
                auto game = key.substr(0, dash);
                if (compare_versions(game, "1.12.2") >= 0)
                    out.push_back(std::move(game));
            }
        }
        sort_newest_first_unique(out);
    } else if (kind == "neoforge") {
        for (auto& row : neoforge_releases(doc))
            out.push_back(std::move(row.minecraft));
    } else {
        return fail("지원하지 않는 서버 종류예요");
    }
    // Only Paper fails on the document's shape; for the other kinds, a malformed document lands
    // here as an empty list.
    if (out.empty())
        return fail("버전 목록이 비어 있어요");
    return out;
}

} // namespace tarnwick::install
