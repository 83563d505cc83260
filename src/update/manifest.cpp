/*
 * Parses semantic versions, orders them, and reads a JSON release manifest to decide whether it
 * offers this build something newer. `offered_release` parses the JSON strictly, then both the
 * offered and the running version, then the optional text members, and only then looks up the
 * target's entry. The entry's `url` and `signature` are required only when the offered version is
 * newer and the entry exists; otherwise the answer is an empty success.
 */
#include "update/manifest.hpp"

#include "util/json.hpp"

#include <algorithm>
#include <charconv>

namespace tarnwick::update {

namespace {

    bool is_identifier_char(char c)
    {
        // Plain ASCII ranges, so the check does not depend on the locale. A hyphen is allowed
        // inside an identifier, as in "x-y".
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    }

    bool all_digits(std::string_view s)
    {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    // A numeric part: digits without a leading zero (unless it is "0"), within 64 bits.
    std::optional<std::uint64_t> number(std::string_view s)
    {
        // "0" passes but "01" fails. Over 20 digits, or a value above 2^64−1, makes `from_chars`
        // report out of range, which fails too.
        if (!all_digits(s) || (s.size() > 1 && s.front() == '0'))
            return std::nullopt;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (ec != std::errc() || end != s.data() + s.size())
            return std::nullopt;
        return n;
    }

    // Dot-separated non-empty identifiers; numeric ones without leading zeros when `numeric_rule`.
    std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule)
    {
        std::vector<std::string> out;
        // Splits at each dot in turn. An empty part, as in "1..2" or a trailing "rc.", fails the
        // whole list.
        for (;;) {
            auto dot = s.find('.');
            auto part = s.substr(0, dot);
            if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char))
                return std::nullopt;
            // The rule is applied only to pre-release parts: "rc.01" is refused, while build
            // metadata such as "001" passes.
            if (numeric_rule && all_digits(part) && part.size() > 1 && part.front() == '0')
                return std::nullopt;
            out.emplace_back(part);
            if (dot == std::string_view::npos)
                return out;
            s.remove_prefix(dot + 1);
        }
    }

    int compare_identifier(std::string const& a, std::string const& b)
    {
        // Example: "9" against "10" differs in length, 1 < 2, so it gives −1 without comparing
        // digits. Equal lengths compare digit by digit, as text.
        bool an = all_digits(a), bn = all_digits(b);
        if (an && bn) {
            // Without leading zeros, the longer number is the greater one.
            if (a.size() != b.size())
                return a.size() < b.size() ? -1 : 1;
            return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
        }
        if (an != bn)
            return an ? -1 : 1; // numeric identifiers come before alphanumeric ones
        // Byte order, so uppercase sorts before lowercase: "RC" < "alpha".
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    }

    // An absent or null member gives none and leaves `error` alone. When both members are
    // mistyped, the later call's failure is the one the caller sees.
    std::optional<std::string> optional_text(json const& object, char const* key, Failure& error)
    {
        auto it = object.find(key);
        if (it == object.end() || it->is_null())
            return std::nullopt;
        if (!it->is_string()) {
            error = fail(std::string("the manifest's `") + key + "` is " + describe_json(*it) + ", expected a string");
            return std::nullopt;
        }
        return it->get<std::string>();
    }

} // namespace

// Build metadata is cut off first, so a hyphen inside it is not taken for the pre-release. For
// "1.2.3-rc.1+b-5": the build part is "b-5", the pre-release is ["rc","1"], and the core is
// "1.2.3".
std::optional<SemVer> parse_semver(std::string_view text)
{
    SemVer v;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        if (!identifiers(text.substr(plus + 1), false))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre)
            return std::nullopt;
        v.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[] = { &v.major, &v.minor, &v.patch };
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        auto n = number(text.substr(0, dot));
        if (!n)
            return std::nullopt;
        *parts[i] = *n;
        text = i < 2 ? text.substr(dot + 1) : std::string_view();
    }
    return v;
}

// Build metadata was never stored, so "1.0.0+a" and "1.0.0+b" compare equal.
int compare(SemVer const& a, SemVer const& b)
{
    if (a.major != b.major)
        return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor)
        return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch)
        return a.patch < b.patch ? -1 : 1;
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty())
            return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    // Compares shared positions first. When all of them are equal, the shorter list is lower:
    // "1.0.0-alpha" < "1.0.0-alpha.1".
    for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
        if (int c = compare_identifier(a.pre_release[i], b.pre_release[i]))
            return c;
    }
    if (a.pre_release.size() == b.pre_release.size())
        return 0;
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

// Chosen at compile time from the architecture macro.
std::string_view update_target()
{
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unsupported"; // no release is built for it, so none is ever offered
#endif
}

Result<std::optional<Release>> offered_release(
    std::string_view manifest, std::string_view running, std::string_view target)
{
    auto parsed = parse_json_strict(manifest);
    if (!parsed)
        return std::move(parsed).failure().wrap("the release manifest is not JSON");
    auto const& m = *parsed;
    if (!m.is_object())
        return fail("the release manifest is " + describe_json(m) + ", expected an object");

    auto version = m.find("version");
    if (version == m.end() || !version->is_string())
        return fail("the release manifest has no `version` string");
    auto offered = parse_semver(version->get<std::string>());
    if (!offered)
        return fail("the release manifest's version is not a semantic version: " + version->get<std::string>());
    // Parsed before the target lookup, so a bad running version fails even when the manifest has
    // no entry for this target.
    auto current = parse_semver(running);
    if (!current)
        return fail("the running version is not a semantic version: " + std::string(running));

    Failure error;
    Release release;
    release.version = version->get<std::string>();
    release.notes = optional_text(m, "notes", error);
    release.pub_date = optional_text(m, "pub_date", error);
    // One `Failure` serves both optional members; an empty message means neither was mistyped.
    if (!error.message().empty())
        return error;

    auto platforms = m.find("platforms");
    if (platforms == m.end() || !platforms->is_object())
        return fail("the release manifest has no `platforms` object");
    auto entry = platforms->find(std::string(target));
    // An equal version also gives none. In that case the entry's shape is never checked, so a
    // malformed entry for an old release is not a failure.
    if (compare(*offered, *current) <= 0 || entry == platforms->end())
        return std::optional<Release>();
    if (!entry->is_object())
        return fail("the manifest's entry for " + std::string(target) + " is not an object");
    // Each pair names a required key and the field of `release` it fills.
    for (auto [key, field] : { std::pair { "url", &release.url }, std::pair { "signature", &release.signature } }) {
        auto it = entry->find(key);
        if (it == entry->end() || !it->is_string())
            return fail("the manifest's entry for " + std::string(target) + " has no `" + key + "` string");
        *field = it->get<std::string>();
    }
    return std::optional<Release>(std::move(release));
}

} // namespace tarnwick::update
