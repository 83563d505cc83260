#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::update {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after "-" and build metadata after "+" (which
// takes no part in the order).
struct SemVer {
    std::uint64_t major { 0 };
    std::uint64_t minor { 0 };
    std::uint64_t patch { 0 };
    std::vector<std::string> pre_release;
};

std::optional<SemVer> parse_semver(std::string_view text);

// Semantic-version precedence: negative when a < b, zero when equal, positive when a > b. A pre-release is
// below its release.
int compare(SemVer const& a, SemVer const& b);

// The release that a manifest offers this machine.
struct Release {
    std::string version;
    std::string url; // the update package
    std::string signature; // Base64 of the package's .minisig text
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// This build's key in the manifest's `platforms`: "linux-x86_64", "linux-aarch64".
std::string_view update_target();

// Reads a release manifest: {"version", "notes"?, "pub_date"?, "platforms": {TARGET: {"url", "signature"}}}.
// Answers the release for `target` when its version is newer than `running`; none when it is not newer or the
// manifest has no entry for the target. Text that is not such a manifest (bad JSON, a bad version, a missing or
// mistyped member) is a failure.
Result<std::optional<Release>> offered_release(
    std::string_view manifest, std::string_view running, std::string_view target);

} // namespace tarnwick::update
