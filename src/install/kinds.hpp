#pragma once

#include "install/versions.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pure parts of the six kinds: reading the services' records, choosing versions and builds, forming the
// addresses and finding how an installed mod loader starts. The network and process work is in install.cpp.
namespace tarnwick::install {

inline constexpr char const* bad_version_text = "버전 형식이 올바르지 않아요";
inline constexpr char const* unsupported_kind_text = "지원하지 않는 서버 종류예요";
inline constexpr char const* download_failed_text = "서버 파일을 내려받지 못했어요";
// A service's reply that names something unsafe to put in a path, an address or the Java argument file.
inline constexpr char const* bad_reply_text = "서버 정보를 읽지 못했어요";

// A requested game version: 1 to 24 ASCII letters, digits, '-' or '.', neither "." nor holding "..".
bool is_valid_version_text(std::string_view version);

// A version or loader text that came from a download service and becomes part of a path, an address or the
// argument file: 1 to 64 ASCII letters, digits or ".+_-", neither "." nor holding "..".
bool is_safe_service_text(std::string_view text);

// An absolute http or https address with a host.
bool is_http_url(std::string_view url);

// The Java release the runtime download serves for a required major: 8, 11, 17, 21 or 25.
std::uint32_t runtime_java_major(std::uint32_t required);

// What the game's own version record says about the server.
struct GameVersionInfo {
    std::uint32_t java_major { 8 };
    std::optional<std::string> server_url;
    std::optional<std::string> server_sha1;
    std::optional<std::uint64_t> server_size; // the jar's length in bytes, when the record gives it
};

// The address of the requested version's record in the version manifest, or the lookup failure
// "마인크래프트 VERSION 정보를 찾지 못했어요".
Result<std::string> game_version_url(json const& manifest, std::string_view version);
GameVersionInfo read_game_version_info(json const& record);

// Paper: the version record's Java minimum and recommended -XX: flags, and the latest build record.
struct PaperRequirements {
    std::uint32_t java_major { 0 };
    std::vector<std::string> java_flags;
};
Result<PaperRequirements> read_paper_requirements(json const& version_record);

struct PaperBuild {
    std::uint64_t id { 0 };
    std::string url;
    std::string sha256;
    std::optional<std::uint64_t> size; // the jar's length in bytes, when the record gives it
};
Result<PaperBuild> read_paper_build(json const& build_record);

// Purpur: the latest record's MD5 (required) and build (0 when unreadable).
struct PurpurBuild {
    std::uint64_t build { 0 };
    std::string md5;
};
Result<PurpurBuild> read_purpur_build(json const& latest_record);

// Fabric: the first element whose "stable" is the boolean true, when its "version" is a text.
std::optional<std::string> first_stable_version(json const& list);

// Forge: the promotion of the game version ("-recommended" before "-latest"), or
// "마인크래프트 VERSION용 Forge가 없어요".
Result<std::string> forge_loader_version(json const& promotions, std::string_view game_version);

// NeoForge: the release of the game version, or "마인크래프트 VERSION용 NeoForge가 없어요".
Result<std::string> neoforge_loader_version(
    std::vector<NeoForgeRelease> const& releases, std::string_view game_version);

// The first word of a checksum file's body (white space around it ignored); empty when there is none.
std::string first_word(std::string_view body);

// The installer's output as the lines to log when it fails: lossy UTF-8, split at LF with one CR before it
// dropped, the empty piece after a final LF ignored, the last `count` lines.
std::vector<std::string> last_output_lines(std::string_view output, std::size_t count = 15);

// How the installed mod loader starts: "@" and the argument file's relative path, then "nogui", when
// libraries/GROUP/FULL_VERSION/unix_args.txt exists; otherwise "-jar", the best forge-/neoforge- jar of the
// folder, "nogui" (shim first, then not universal, else the listing's order). Fails with the listing's
// error or "설치는 끝났는데 실행 파일을 찾지 못했어요".
Result<std::vector<std::string>> find_loader_launch(
    fs::path const& folder, std::string_view library_group, std::string_view full_version);

} // namespace tarnwick::install
