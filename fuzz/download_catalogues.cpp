// The documents of the server distributions' download services and of the Java runtime catalogue, read by
// every reader that takes them. Lists come out in the promised order, and an address taken from a record is
// an http or https address.

#include "fuzz_support.hpp"
#include "install/java.hpp"
#include "install/kinds.hpp"
#include "install/versions.hpp"

using namespace tarnwick;
using namespace tarnwick::install;

namespace {

constexpr std::string_view kinds[] = { "paper", "purpur", "fabric", "vanilla", "forge", "neoforge" };
constexpr std::string_view game_versions[] = { "1.21.1", "1.20", "1.12.2", "" };

void check_newest_first(std::vector<std::string> const& list, bool unique)
{
    for (std::size_t i = 1; i < list.size(); ++i) {
        auto order = compare_versions(list[i - 1], list[i]);
        FUZZ_CHECK(order >= 0, list[i - 1] + " before " + list[i]);
        if (unique)
            FUZZ_CHECK(list[i - 1] != list[i], list[i]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string text(fuzz::as_text(data, size));

    if (auto assets = read_java_assets(text))
        FUZZ_CHECK(parse_json_strict(text).ok(), "");

    // As the download services' documents are read: a repeated key keeps its last value.
    auto parsed = parse_json_strict(text, DuplicateKeys::LastWins);
    if (!parsed)
        return 0;
    json const& doc = *parsed;

    for (auto kind : kinds) {
        auto versions = versions_from_document(kind, doc);
        if (!versions)
            continue;
        FUZZ_CHECK(!versions->empty(), std::string(kind));
        if (kind == "purpur" || kind == "forge" || kind == "neoforge")
            check_newest_first(*versions, kind != "neoforge");
        if (kind == "forge") {
            for (auto const& v : *versions)
                FUZZ_CHECK(compare_versions(v, "1.12.2") >= 0, v);
        }
    }

    auto releases = neoforge_releases(doc);
    for (std::size_t i = 0; i < releases.size(); ++i) {
        auto const& row = releases[i];
        FUZZ_CHECK(neoforge_minecraft_version(row.version) == row.minecraft, row.version);
        if (i > 0)
            FUZZ_CHECK(compare_versions(releases[i - 1].minecraft, row.minecraft) >= 0, row.minecraft);
        for (std::size_t j = 0; j < i; ++j)
            FUZZ_CHECK(releases[j].minecraft != row.minecraft, row.minecraft);
    }

    for (auto version : game_versions) {
        if (auto url = game_version_url(doc, version))
            FUZZ_CHECK(is_http_url(*url), *url);
        (void)forge_loader_version(doc, version);
        if (auto loader = neoforge_loader_version(releases, version))
            FUZZ_CHECK(neoforge_minecraft_version(*loader) == std::string(version), *loader);
    }
    (void)read_game_version_info(doc);
    if (auto paper = read_paper_requirements(doc)) {
        for (auto const& flag : paper->java_flags)
            FUZZ_CHECK(flag.starts_with("-XX:") && flag != "-XX:+AlwaysPreTouch", flag);
    }
    (void)read_paper_build(doc);
    (void)read_purpur_build(doc);
    (void)first_stable_version(doc);
    return 0;
}
