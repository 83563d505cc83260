/*
 * Pure helpers that read the JSON records of the game and loader services, validate texts and
 * addresses taken from them, map required Java majors to served releases, and work out how an
 * installed mod loader is started. path_of and text_at walk records without throwing: an absent or
 * mistyped node yields null or no value, and each reader decides which fields are required and
 * which are optional. The functions share no state; find_loader_launch is the only one that reads
 * the file system.
 */
#include "install/kinds.hpp"

#include "util/json.hpp"
#include "util/unicode_text.hpp"

#include <algorithm>
#include <charconv>

namespace tarnwick::install {

namespace {

    // An empty key list returns the root. Each key needs the current node to be an object: for
    // {"a":{"b":1}}, keys {"a","b"} reach 1, while {"a","c"} or {"a","b","c"} give null.
    json const* path_of(json const& root, std::initializer_list<char const*> keys)
    {
        json const* node = &root;
        for (auto key : keys) {
            if (!node->is_object())
                return nullptr;
            auto it = node->find(key);
            if (it == node->end())
                return nullptr;
            node = &*it;
        }
        return node;
    }

    // Accepts null, so it can wrap path_of directly.
    std::optional<std::string> text_at(json const* value)
    {
        if (value && value->is_string())
            return value->get<std::string>();
        return std::nullopt;
    }

    // Checks plain ASCII ranges and ignores the locale.
    bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

    std::string ascii_lower(std::string_view s)
    {
        std::string out(s);
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }

} // namespace

bool is_valid_version_text(std::string_view version)
{
    // It becomes a segment of the services' addresses, where "." and ".." would name another resource.
    if (version.empty() || version.size() > 24 || version == "." || version.find("..") != std::string_view::npos)
        return false;
    // For example, "1.20.4" and "24w14a" pass, while "1..2", "1/2" and "" fail.
    return std::all_of(version.begin(), version.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.'; });
}

bool is_safe_service_text(std::string_view text)
{
    // Same shape as the version check but up to 64 characters, also allowing '+' and '_', so a
    // text such as "0.15.11+build.1" passes.
    if (text.empty() || text.size() > 64 || text == "." || text.find("..") != std::string_view::npos)
        return false;
    return std::all_of(text.begin(), text.end(),
        [](char c) { return ascii_alnum(c) || c == '.' || c == '+' || c == '_' || c == '-'; });
}

bool is_http_url(std::string_view url)
{
    auto lower = ascii_lower(url.substr(0, 8));
    std::string_view rest;
    if (lower.starts_with("https://"))
        rest = url.substr(8);
    else if (lower.starts_with("http://"))
        rest = url.substr(7);
    else
        return false;
    auto host_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, host_end);
    return !authority.empty() && authority.find_first_of(" \t\r\n\\") == std::string_view::npos;
}

// Rounds up to the next served release: 16 becomes 17, 22 becomes 25, and 0 becomes 8.
std::uint32_t runtime_java_major(std::uint32_t required)
{
    if (required <= 8)
        return 8;
    if (required <= 11)
        return 11;
    if (required <= 17)
        return 17;
    if (required <= 21)
        return 21;
    return 25;
}

// The first object whose "id" equals the version wins and non-objects are skipped; a match without
// a text "url" counts as not found, and a non-http url is a bad reply.
Result<std::string> game_version_url(json const& manifest, std::string_view version)
{
    auto not_found = [&] { return fail("마인크래프트 " + std::string(version) + " 정보를 찾지 못했어요"); };
    auto versions = path_of(manifest, { "versions" });
    if (!versions || !versions->is_array())
        return not_found();
    for (auto const& element : *versions) {
        if (!element.is_object())
            continue;
        auto id = text_at(path_of(element, { "id" }));
        if (!id || *id != version)
            continue;
        auto url = text_at(path_of(element, { "url" }));
        if (!url)
            return not_found();
        if (!is_http_url(*url))
            return fail(bad_reply_text, "the version record's address is not http or https");
        return *url;
    }
    return not_found();
}

GameVersionInfo read_game_version_info(json const& record)
{
    GameVersionInfo info;
    // Absent fields keep the defaults: Java 8 and no server download data.
    if (auto major = non_negative_integer(path_of(record, { "javaVersion", "majorVersion" })))
        info.java_major = static_cast<std::uint32_t>(*major);
    info.server_url = text_at(path_of(record, { "downloads", "server", "url" }));
    info.server_sha1 = text_at(path_of(record, { "downloads", "server", "sha1" }));
    info.server_size = non_negative_integer(path_of(record, { "downloads", "server", "size" }));
    return info;
}

Result<PaperRequirements> read_paper_requirements(json const& record)
{
    // The minimum is required; the recommended flags are optional, and non-text entries are
    // skipped.
    auto minimum = non_negative_integer(path_of(record, { "version", "java", "version", "minimum" }));
    if (!minimum)
        return fail("필요한 자바 버전을 확인하지 못했어요");
    PaperRequirements out { static_cast<std::uint32_t>(*minimum), {} };
    if (auto flags = path_of(record, { "version", "java", "flags", "recommended" }); flags && flags->is_array()) {
        for (auto const& flag : *flags) {
            if (!flag.is_string())
                continue;
            auto text = flag.get<std::string>();
            // Only -XX: options are kept, and -XX:+AlwaysPreTouch is dropped even when
            // recommended.
            if (text.starts_with("-XX:") && text != "-XX:+AlwaysPreTouch")
                out.java_flags.push_back(std::move(text));
        }
    }
    return out;
}

// The id, url and sha256 under "server:default" are required; the size is optional.
Result<PaperBuild> read_paper_build(json const& record)
{
    auto id = non_negative_integer(path_of(record, { "id" }));
    if (!id)
        return fail("빌드 번호가 없어요");
    auto url = text_at(path_of(record, { "downloads", "server:default", "url" }));
    if (!url)
        return fail("내려받기 주소가 없어요");
    auto sha256 = text_at(path_of(record, { "downloads", "server:default", "checksums", "sha256" }));
    if (!sha256)
        return fail("체크섬이 없어요");
    auto size = non_negative_integer(path_of(record, { "downloads", "server:default", "size" }));
    return PaperBuild { *id, std::move(*url), std::move(*sha256), size };
}

// The MD5 is required. The build may be a text of digits with an optional leading '+', or an
// integer: "+2200" gives 2200, while "12a", "" or an out-of-range number leave 0.
Result<PurpurBuild> read_purpur_build(json const& record)
{
    auto md5 = text_at(path_of(record, { "md5" }));
    if (!md5)
        return fail("Purpur 체크섬이 없어요");
    PurpurBuild out { 0, std::move(*md5) };
    auto build = path_of(record, { "build" });
    if (auto text = text_at(build)) {
        std::string_view digits = *text;
        if (!digits.empty() && digits.front() == '+')
            digits.remove_prefix(1);
        std::uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size())
            out.build = value;
    } else if (auto number = non_negative_integer(build)) {
        out.build = *number;
    }
    return out;
}

std::optional<std::string> first_stable_version(json const& list)
{
    if (!list.is_array())
        return std::nullopt;
    for (auto const& element : list) {
        // path_of returns null for a non-object element, so such elements are skipped.
        auto stable = path_of(element, { "stable" });
        if (stable && stable->is_boolean() && stable->get<bool>())
            return text_at(path_of(element, { "version" }));
    }
    return std::nullopt;
}

Result<std::string> forge_loader_version(json const& promotions, std::string_view game_version)
{
    if (auto promos = path_of(promotions, { "promos" }); promos && promos->is_object()) {
        // For game version "1.20.1", looks up "1.20.1-recommended" and then "1.20.1-latest"; a
        // non-text value counts as absent.
        for (auto suffix : { "-recommended", "-latest" }) {
            auto it = promos->find(std::string(game_version) + suffix);
            if (it != promos->end() && it->is_string())
                return it->get<std::string>();
        }
    }
    return fail("마인크래프트 " + std::string(game_version) + "용 Forge가 없어요");
}

Result<std::string> neoforge_loader_version(std::vector<NeoForgeRelease> const& releases, std::string_view game_version)
{
    // Exact match on the game version, first row in vector order.
    for (auto const& row : releases) {
        if (row.minecraft == game_version)
            return row.version;
    }
    return fail("마인크래프트 " + std::string(game_version) + "용 NeoForge가 없어요");
}

std::string first_word(std::string_view body)
{
    // Invalid UTF-8 yields an empty word. Leading white space is skipped and the word ends at the
    // next white space, so "  abc123  file.jar\n" gives "abc123".
    auto valid = decode_utf8(body);
    if (!valid)
        return {};
    std::u32string word;
    for (auto c : *valid) {
        if (is_white_space(c)) {
            if (!word.empty())
                break;
            continue;
        }
        word.push_back(c);
    }
    return encode_utf8(word);
}

std::vector<std::string> last_output_lines(std::string_view output, std::size_t count)
{
    // Lossy decoding happens first, so the line splitting works on valid UTF-8.
    auto text = utf8_lossy(output);
    std::vector<std::string> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        auto line = rest.substr(0, lf);
        // A CR is stripped only before an LF, so a final line without an LF keeps its CR.
        // "a\r\n\nb" gives "a", "", "b".
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (lf == std::string_view::npos)
            break;
        rest.remove_prefix(lf + 1);
    }
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

Result<std::vector<std::string>> find_loader_launch(
    fs::path const& folder, std::string_view group, std::string_view full_version)
{
    // The installers write win_args.txt on Windows and unix_args.txt elsewhere; this program runs on Linux.
    auto relative = "libraries/" + std::string(group) + "/" + std::string(full_version) + "/unix_args.txt";
    std::error_code ec;
    auto st = fs::status(folder / relative, ec);
    // A stat error or a directory at that path falls through to the jar search. The argument file
    // path is relative, so it resolves only when Java runs with `folder` as its working directory.
    if (!ec && fs::exists(st) && !fs::is_directory(st))
        return std::vector<std::string> { "@" + relative, "nogui" };

    fs::directory_iterator it(folder, ec);
    if (ec)
        return fail(error_text(ec));
    std::vector<std::string> candidates;
    // A listing error partway through stops the loop but keeps the candidates found so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // Matching uses the lowered name, but the name as listed is what gets returned.
        auto name = utf8_lossy(it->path().filename().string());
        auto lower = ascii_lower(name);
        if (lower.ends_with(".jar") && (lower.starts_with("forge-") || lower.starts_with("neoforge-"))
            && lower.find("installer") == std::string::npos)
            candidates.push_back(std::move(name));
    }
    // Shim jars come first, then non-universal before universal, with directory order kept
    // otherwise. For example, forge-1.20.1-universal.jar, forge-1.20.1.jar and
    // forge-1.20.1-shim.jar sort as shim, plain, universal.
    std::stable_sort(candidates.begin(), candidates.end(), [](auto const& a, auto const& b) {
        bool shim_a = a.find("shim") != std::string::npos;
        bool shim_b = b.find("shim") != std::string::npos;
        if (shim_a != shim_b)
            return shim_a;
        bool universal_a = a.find("universal") != std::string::npos;
        bool universal_b = b.find("universal") != std::string::npos;
        return !universal_a && universal_b;
    });
    if (candidates.empty())
        return fail("설치는 끝났는데 실행 파일을 찾지 못했어요");
    return std::vector<std::string> { "-jar", candidates.front(), "nogui" };
}

} // namespace tarnwick::install
