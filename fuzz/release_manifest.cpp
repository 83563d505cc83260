// The release manifest (`latest.json`), read before any signature is checked. A release is offered only
// when it is newer than the running version and names its package and signature; the signature it carries
// is read as the installer reads it and never verifies a file that the project's key did not sign.

#include "fuzz_support.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

using namespace tarnwick;
using namespace tarnwick::update;

namespace {

constexpr std::string_view running_versions[] = { TARNWICK_VERSION, "0.0.0", "1.2.3-rc.1", "18446744073709551615.0.0" };

fs::path const& package_file()
{
    static fs::path const path = [] {
        auto p = fuzz::scratch_folder() / "package.tar.gz";
        fuzz::write_input(p, "not a package");
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);
    for (auto running : running_versions) {
        auto offered = offered_release(text, running, update_target());
        if (!offered) {
            FUZZ_CHECK(!offered.failure().message().empty(), "");
            continue;
        }
        if (!*offered)
            continue;
        auto const& release = **offered;
        auto version = parse_semver(release.version);
        auto current = parse_semver(running);
        FUZZ_CHECK(version && current && compare(*version, *current) > 0, release.version);

        auto signature_text = base64_decode(release.signature);
        if (!signature_text)
            continue;
        auto signature = parse_signature(*signature_text);
        if (!signature)
            continue;
        auto key = parse_public_key(TARNWICK_UPDATE_PUBKEY);
        FUZZ_CHECK(key.ok(), "the compiled-in key reads");
        FUZZ_CHECK(!verify_file(*key, *signature, package_file()).ok(), release.signature);
    }
    return 0;
}
