#pragma once

#include "core/core.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick::install {

// The digest a download is checked against; the expected value is hexadecimal text as the service publishes it.
enum class ChecksumKind { None, Md5, Sha1, Sha256, Sha512 };

// Where progress reports go: a stage ("prepare", "java", "download", "install") and a fraction from 0 to 1,
// or none when no fraction applies.
using ProgressSink = std::function<void(std::string const& stage, std::optional<float> fraction)>;

// Emits the `progress` event {"stage", "percent"}; "percent" is the fraction as the shortest float text, or
// null. Never fails; may be called from any thread.
void emit_progress(Core& core, std::string const& stage, std::optional<float> fraction);

// A sink that emits `progress` through the core's shell.
ProgressSink progress_sink(CorePtr core);

// Throttles one download's reports to at most one per whole percent. The first report always passes.
class StageReporter {
public:
    StageReporter(std::string stage, ProgressSink sink);
    void report(std::optional<float> fraction);
    std::string const& stage() const { return m_stage; }

private:
    std::string m_stage;
    std::int32_t m_last { -2 }; // -2: nothing passed on yet; -1: the last report had no fraction
    ProgressSink m_sink;
};

// How much the download services' answers may hold. A JSON document is read whole into memory, so its limit
// stays a few MiB above the largest real one; a file goes to disk as it arrives and is held to the size its
// catalogue declares, or else to a generous cap of its kind.
//
// Version lists and records: the game's version manifest (every release and snapshot) is under 1 MiB, the
// loader lists (Fabric, Forge's promotions, NeoForge's maven listing) and a version's own record are smaller.
inline constexpr std::uint64_t version_document_limit = 8ull * 1024 * 1024;
// The Java runtime catalogue's answer for one major version lists a handful of packages: a few KiB.
inline constexpr std::uint64_t java_catalogue_limit = 4ull * 1024 * 1024;
// A mod loader's installer checksum file: one SHA-1 in hexadecimal, 40 bytes.
inline constexpr std::uint64_t checksum_file_limit = 64ull * 1024;
// A server jar or a loader's installer or launcher whose record declares no size (Purpur, Fabric, Forge,
// NeoForge): the largest real ones (the game's own server, Paper, Purpur) are about 60 MiB.
inline constexpr std::uint64_t server_jar_cap = 256ull * 1024 * 1024;
// A Java runtime archive whose catalogue entry declares no size: a JRE packs into about 50 MiB, a whole JDK
// into about 200 MiB.
inline constexpr std::uint64_t java_runtime_cap = 1024ull * 1024 * 1024;

// How many bytes one download may bring: the size its catalogue or record declares, exactly (a longer body
// fails; a shorter one fails its checksum), or where none is declared the cap of its kind. A declared size
// over the cap is refused before the transfer: the cap holds whatever the catalogue says.
struct DownloadSize {
    std::optional<std::uint64_t> declared;
    std::uint64_t cap { 0 };
    std::uint64_t limit() const { return declared ? std::min(*declared, cap) : cap; }
};

// "the file's declared size of 3221225472 bytes is over its limit of 1024 MiB (1073741824 bytes)": the cause
// beneath a download refused for the size its catalogue declares.
std::string declared_size_text(std::uint64_t declared, std::uint64_t cap);

// GETs one JSON document. Failures: "인터넷 연결을 확인해 주세요" (not sent / no response), "서버 정보를 가져오지
// 못했어요" (status 400 to 599), "서버 정보를 읽지 못했어요" (body not JSON, or longer than `limit`); the
// client's error beneath.
awaitable<Result<json>> fetch_json(HttpClient& client, std::string url, std::uint64_t limit);

// The same with the Paper download service's wording ("Paper 서버 정보를 ...").
awaitable<Result<json>> fetch_paper_json(HttpClient& client, std::string url, std::uint64_t limit);

// Streams the URL into TARGET.part while computing its digest, checks the digest and only then renames the
// part file to the target. A body longer than `size` allows ends the transfer at once. Failures: "인터넷 연결을
// 확인해 주세요", "내려받기 서버가 요청을 거절했어요", "내려받는 중에 연결이 끊겼어요", "내려받은 파일이 손상됐어요.
// 다시 시도해 주세요", the client's text naming the limit, a declared size over the cap
// (before any transfer), or the file system's text. Callers put their own
// sentence over it. A failed download leaves no part file behind. Uses the core's HTTP client and does the
// file work on its blocking pool. The reporter, when given, must outlive the call.
awaitable<Status> download_verified(Core& core, std::string url, fs::path target, ChecksumKind kind,
    std::string expected, DownloadSize size, StageReporter* reporter = nullptr);

// Lower-case hexadecimal digest of bytes (also used by tests and other modules for small inputs).
std::string hex_digest(ChecksumKind kind, std::string_view bytes);

} // namespace tarnwick::install
