/*
 * Fetches JSON documents and files from the download services within size limits, checks file
 * digests and reports progress. download_verified refuses a declared size over the cap, then
 * clears a stale part file on the blocking pool. It streams the body through the HTTP client's
 * callbacks, which write TARGET.part and feed the digest. Once the transfer ends it turns the
 * outcome into one failure text, or flushes, checks the digest and renames on the blocking pool. A
 * shared Transfer carries the state between the callbacks and those blocking steps. StageReporter
 * cuts reports down to whole-percent changes before handing them to a ProgressSink, such as the
 * one emit_progress backs.
 */
#include "install/download.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace tarnwick::install {

namespace {

    // None, and any value outside the enumeration, give null, which means no digest is computed.
    EVP_MD const* digest_of(ChecksumKind kind)
    {
        switch (kind) {
        case ChecksumKind::None:
            return nullptr;
        case ChecksumKind::Md5:
            return EVP_md5();
        case ChecksumKind::Sha1:
            return EVP_sha1();
        case ChecksumKind::Sha256:
            return EVP_sha256();
        case ChecksumKind::Sha512:
            return EVP_sha512();
        }
        return nullptr;
    }

    // Frees the digest context on every way out of a scope.
    struct MdContextDeleter {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

    // Two lower-case digits per byte, high half first: a byte of 0xA7 gives "a7".
    std::string to_hex(unsigned char const* bytes, unsigned length)
    {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(length * 2);
        for (unsigned i = 0; i < length; ++i) {
            out.push_back(digits[bytes[i] >> 4]);
            out.push_back(digits[bytes[i] & 15]);
        }
        return out;
    }

    std::string finish_hex(EVP_MD_CTX* ctx)
    {
        // The buffer holds the largest digest OpenSSL produces; `length` receives the real size,
        // for instance 20 for SHA-1, which gives 40 hex characters.
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(ctx, md, &length);
        return to_hex(md, length);
    }

    // Strips ASCII white space from both ends, so an expected digest that arrives with a trailing
    // newline still compares equal.
    std::string trim_ascii(std::string_view s)
    {
        auto is_space
            = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (!s.empty() && is_space(s.front()))
            s.remove_prefix(1);
        while (!s.empty() && is_space(s.back()))
            s.remove_suffix(1);
        return std::string(s);
    }

    // Only A to Z are lowered, so "AB12" equals "ab12"; strings of different lengths never match.
    bool hex_equal_ignoring_case(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
            if (lower(a[i]) != lower(b[i]))
                return false;
        }
        return true;
    }

    std::string status_text(long status, std::string const& url)
    {
        return "HTTP status " + std::to_string(status) + " for url (" + url + ")";
    }

    // Reads `errno` at the moment of the call, so it must run straight after the call that failed.
    std::string errno_text() { return error_text({ errno, std::system_category() }); }

    awaitable<Result<json>> fetch_json_worded(
        HttpClient& client, std::string url, std::uint64_t limit, std::string refused, std::string unreadable)
    {
        HttpRequest request;
        request.url = url;
        request.body_limit = limit;
        auto r = co_await client.send(std::move(request));
        if (!r.ok()) {
            // Body and size errors mean the answer arrived but could not be read; every other
            // client error is worded as a connection problem.
            if (r.error.kind == HttpErrorKind::Body || r.error.kind == HttpErrorKind::TooLarge)
                co_return fail(std::move(unreadable), r.error.text);
            co_return fail("인터넷 연결을 확인해 주세요", r.error.text);
        }
        // Only statuses from 400 to 599 count as refusals; any other status goes on to parsing.
        if (r.value->status >= 400 && r.value->status <= 599)
            co_return fail(std::move(refused), status_text(r.value->status, url));
        // The catalogues' own readers look members up by name: a repeated key keeps its last value.
        auto parsed = parse_json_strict(r.value->body, DuplicateKeys::LastWins, json_memory_for(limit));
        // Parser memory is bounded by the same limit as the body.
        if (!parsed)
            co_return fail(std::move(unreadable), "error decoding response body: " + parsed.failure().message());
        co_return std::move(*parsed);
    }

    // The state of one transfer, touched by the HTTP client's callbacks on its transfer thread and by the awaiting
    // task after the transfer has completed.
    struct Transfer {
        // TARGET with ".part" appended, written until the transfer succeeds.
        fs::path part;
        // Opened by the headers callback; null until then, and again once it is closed.
        std::FILE* file { nullptr };
        // Empty when no checksum is asked for.
        MdContext digest;
        StageReporter* reporter { nullptr };
        // The body length the headers announce, if any; used only for progress fractions.
        std::optional<std::uint64_t> length;
        std::uint64_t received { 0 };
        long status { 0 };
        // Set for a 400 to 599 status, before any file is opened.
        bool refused { false };
        std::optional<std::string> file_error;

        // Closes a file still open, for instance when the coroutine is dropped part-way.
        ~Transfer()
        {
            if (file)
                std::fclose(file);
        }
    };

} // namespace

std::string declared_size_text(std::uint64_t declared, std::uint64_t cap)
{
    constexpr std::uint64_t mib = 1024 * 1024;
    std::string limit = std::to_string(cap) + " bytes";
    // Only a whole number of MiB gets the MiB form: a cap of 1572864 bytes stays "1572864 bytes".
    if (cap >= mib && cap % mib == 0)
        limit = std::to_string(cap / mib) + " MiB (" + limit + ")";
    return "the file's declared size of " + std::to_string(declared) + " bytes is over its limit of " + limit;
}

std::string hex_digest(ChecksumKind kind, std::string_view bytes)
{
    auto const* md = digest_of(kind);
    // No digest kind gives the empty string.
    if (!md)
        return {};
    MdContext ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    return finish_hex(ctx.get());
}

void emit_progress(Core& core, std::string const& stage, std::optional<float> fraction)
{
    json payload = json::object();
    payload["stage"] = stage;
    payload["percent"] = float_json(fraction);
    core.app->emit("progress", dump_compact(payload));
}

ProgressSink progress_sink(CorePtr core)
{
    // The sink holds a CorePtr, so the Core stays alive as long as any copy of the sink.
    return [core = std::move(core)](
               std::string const& stage, std::optional<float> fraction) { emit_progress(*core, stage, fraction); };
}

StageReporter::StageReporter(std::string stage, ProgressSink sink)
    : m_stage(std::move(stage))
    , m_sink(std::move(sink))
{
}

void StageReporter::report(std::optional<float> fraction)
{
    // -1 stands for a report without a fraction, so repeated reports without one pass only once.
    std::int32_t whole = -1;
    if (fraction) {
        float percent = *fraction * 100.0f;
        // NaN counts as 0 and values beyond the int32 range are clamped; otherwise the percent is
        // truncated. Fractions 0.504 and 0.509 both give 50, so the second is dropped. The sink
        // still receives the raw fraction.
        if (std::isnan(percent))
            whole = 0;
        else if (percent >= static_cast<float>(std::numeric_limits<std::int32_t>::max()))
            whole = std::numeric_limits<std::int32_t>::max();
        else if (percent <= static_cast<float>(std::numeric_limits<std::int32_t>::min()))
            whole = std::numeric_limits<std::int32_t>::min();
        else
            whole = static_cast<std::int32_t>(percent);
    }
    if (whole == m_last)
        return;
    m_last = whole;
    if (m_sink)
        m_sink(m_stage, fraction);
}

awaitable<Result<json>> fetch_json(HttpClient& client, std::string url, std::uint64_t limit)
{
    co_return co_await fetch_json_worded(
        client, std::move(url), limit, "서버 정보를 가져오지 못했어요", "서버 정보를 읽지 못했어요");
}

awaitable<Result<json>> fetch_paper_json(HttpClient& client, std::string url, std::uint64_t limit)
{
    co_return co_await fetch_json_worded(
        client, std::move(url), limit, "Paper 서버 정보를 가져오지 못했어요", "Paper 서버 정보를 읽지 못했어요");
}

awaitable<Status> download_verified(Core& core, std::string url, fs::path target, ChecksumKind kind,
    std::string expected, DownloadSize size, StageReporter* reporter)
{
    // A declared size never lifts the cap of the file's kind: a catalogue that claims gigabytes for a content
    // file is refused before anything is asked of the download service, and nothing is written.
    if (size.declared && *size.declared > size.cap)
        co_return fail(declared_size_text(*size.declared, size.cap));
    // A target without a parent folder is written into the working folder as it stands.
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            co_return fail(error_text(ec));
    }

    // Shared because both callbacks and the blocking lambdas hold copies; it lives until the last
    // of them is gone.
    auto t = std::make_shared<Transfer>();
    t->part = target;
    t->part += ".part";
    t->reporter = reporter;
    if (auto const* md = digest_of(kind)) {
        t->digest.reset(EVP_MD_CTX_new());
        EVP_DigestInit_ex(t->digest.get(), md, nullptr);
    }
    // A large part file left by an earlier attempt goes on the blocking pool: truncating it when the answer
    // arrives would hold up the transfer thread, and every transfer with it.
    auto remove_stale = [part = t->part] {
        std::error_code ignored;
        fs::remove(part, ignored);
        return 0;
    };
    // Awaited before the request, so a part file left by an earlier attempt is gone before new
    // bytes arrive.
    co_await run_blocking(core.blocking, std::move(remove_stale));

    // Both callbacks run on the HTTP client's transfer thread, so opening and writing the part file never stalls
    // the io threads. Appends land in the page cache and are brief; the flush, the checksum comparison and the
    // rename run on the blocking pool below.
    auto on_headers = [t](long status, std::optional<std::uint64_t> length) {
        t->status = status;
        // Returning false stops the transfer; a refusal stops it before any file is opened, so
        // nothing is written.
        if (status >= 400 && status <= 599) {
            t->refused = true;
            return false;
        }
        t->length = length;
        // The "e" flag is glibc's close-on-exec request.
        t->file = std::fopen(t->part.c_str(), "wbe");
        if (!t->file) {
            t->file_error = errno_text();
            return false;
        }
        return true;
    };
    auto on_chunk = [t](std::string_view chunk) {
        // The digest takes every chunk, including any whose write then fails; that failure
        // discards the part anyway.
        if (t->digest)
            EVP_DigestUpdate(t->digest.get(), chunk.data(), chunk.size());
        if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), t->file) != chunk.size()) {
            t->file_error = errno_text();
            return false;
        }
        t->received += chunk.size();
        if (t->reporter) {
            if (t->length) {
                // A declared length of 0 counts as 1, which avoids dividing by zero. A length of
                // 2000 with 500 bytes received reports 0.25, that is 25 percent.
                float total = *t->length == 0 ? 1.0f : static_cast<float>(*t->length);
                t->reporter->report(static_cast<float>(t->received) / total);
            } else {
                t->reporter->report(std::nullopt);
            }
        }
        return true;
    };

    HttpRequest request;
    request.url = url;
    request.body_limit = size.limit();
    auto r = co_await core.http->stream(std::move(request), on_headers, on_chunk);

    std::optional<Failure> failure;
    // The callbacks' own findings are checked before the client's error, so their cause is the one
    // reported.
    if (t->refused)
        failure = fail("내려받기 서버가 요청을 거절했어요", status_text(t->status, url));
    else if (t->file_error)
        failure = fail(*t->file_error);
    else if (!r.ok() && r.error.kind == HttpErrorKind::Send)
        failure = fail("인터넷 연결을 확인해 주세요", r.error.text);
    else if (!r.ok() && r.error.kind == HttpErrorKind::TooLarge)
        failure = fail(r.error.text);
    else if (!r.ok())
        failure = fail("내려받는 중에 연결이 끊겼어요", r.error.text);
    // Any failure closes the file and removes the part file on the blocking pool before returning.
    if (failure) {
        // What arrived of a body that failed is of no use to anyone: nothing of it stays on disk.
        auto discard = [t] {
            if (t->file) {
                std::fclose(t->file);
                t->file = nullptr;
            }
            std::error_code ignored;
            fs::remove(t->part, ignored);
            return 0;
        };
        co_await run_blocking(core.blocking, std::move(discard));
        co_return std::move(*failure);
    }

    auto finish = [t, target, kind, expected = std::move(expected)]() -> Status {
        if (!t->file) {
            // A reply without a body whose headers never reached us: nothing was written.
            t->file = std::fopen(t->part.c_str(), "wbe");
            if (!t->file)
                return fail(errno_text());
        }
        bool flushed = std::fflush(t->file) == 0;
        // The flush error text is taken before fclose can overwrite `errno`.
        std::string flush_error = flushed ? std::string() : errno_text();
        bool closed = std::fclose(t->file) == 0;
        t->file = nullptr;
        if (!flushed)
            return fail(flush_error);
        if (!closed)
            return fail(errno_text());
        std::error_code ec;
        if (kind != ChecksumKind::None) {
            // The digest is finished only here, after every chunk has been fed in.
            auto actual = finish_hex(t->digest.get());
            if (!hex_equal_ignoring_case(actual, trim_ascii(expected))) {
                fs::remove(t->part, ec);
                return fail("내려받은 파일이 손상됐어요. 다시 시도해 주세요");
            }
        }
        // A failed removal of the target is reported only when the rename also fails, since a
        // successful rename clears `ec`.
        fs::remove(target, ec);
        fs::rename(t->part, target, ec);
        if (ec)
            return fail(error_text(ec));
        return {};
    };
    // Any failure inside finish, a digest mismatch included, leaves no part file behind.
    auto finish_or_discard = [t, finish = std::move(finish)]() mutable -> Status {
        auto status = finish();
        if (!status) {
            std::error_code ignored;
            fs::remove(t->part, ignored);
        }
        return status;
    };
    co_return co_await run_blocking(core.blocking, std::move(finish_or_discard));
}

} // namespace tarnwick::install
