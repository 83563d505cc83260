// Version texts from outside: semantic versions of releases (the manifest against the running program) and
// the dotted game versions of the download services. Input: up to three versions, one per line. Both
// orders are total orders (reflexive, antisymmetric, transitive), and the game version derived from a
// NeoForge version is safe in a path.

#include "install/versions.hpp"
#include "fuzz_support.hpp"
#include "install/kinds.hpp"
#include "update/manifest.hpp"

using namespace tarnwick;

namespace {

int sign(int n) { return (n > 0) - (n < 0); }
int sign(std::strong_ordering o) { return o > 0 ? 1 : o < 0 ? -1 : 0; }

template <typename T, typename Compare> void check_order(std::vector<T> const& v, Compare compare)
{
    for (auto const& a : v) {
        FUZZ_CHECK(sign(compare(a, a)) == 0, "");
        for (auto const& b : v) {
            FUZZ_CHECK(sign(compare(a, b)) == -sign(compare(b, a)), "");
            for (auto const& c : v) {
                if (sign(compare(a, b)) <= 0 && sign(compare(b, c)) <= 0)
                    FUZZ_CHECK(sign(compare(a, c)) <= 0, "");
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto texts = fuzz::fields(fuzz::as_text(data, size), "\n", 3);

    std::vector<update::SemVer> semvers;
    for (auto text : texts) {
        auto v = update::parse_semver(text);
        if (!v)
            continue;
        // The numbers are plain decimal, the whole text only identifiers and the separators.
        FUZZ_CHECK(text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+")
                == std::string_view::npos,
            std::string(text));
        semvers.push_back(std::move(*v));
    }
    check_order(semvers, [](auto const& a, auto const& b) { return update::compare(a, b); });

    std::vector<std::string_view> dotted(texts.begin(), texts.end());
    check_order(dotted, [](auto a, auto b) { return install::compare_versions(a, b); });

    for (auto text : texts) {
        if (auto game = install::neoforge_minecraft_version(text))
            FUZZ_CHECK(install::is_safe_service_text(*game), *game);
        if (install::is_valid_version_text(text) || install::is_safe_service_text(text))
            FUZZ_CHECK(text.find('/') == std::string_view::npos && text != "." && text != "..", std::string(text));
    }
    std::vector<std::string> list(texts.begin(), texts.end());
    install::sort_newest_first_unique(list);
    for (std::size_t i = 1; i < list.size(); ++i)
        FUZZ_CHECK(install::compare_versions(list[i - 1], list[i]) >= 0 && list[i - 1] != list[i], list[i]);
    return 0;
}
