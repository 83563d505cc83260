/*
 * Finds or installs a Java runtime for one major version. ensure_java_runtime returns the
 * executable when it already exists; otherwise it queries the catalogue, parses the reply with
 * read_java_assets and downloads the first asset with checksum and size checks. It then unpacks
 * the archive on the blocking pool through unpack_runtime_job and checks that the executable now
 * exists. These steps run in a fixed order: the download completes before the unpack, the archive
 * is deleted only after a successful unpack, and the final check runs last.
 */
#include "install/java.hpp"

#include "util/archive.hpp"

#include <vector>

namespace tarnwick::install {

namespace {

    // Extracts into `temporary` before touching `target`, so a failed extraction leaves any
    // existing runtime in place; only then is the old target removed and the new tree renamed over
    // it.
    Status unpack_runtime_job(fs::path const& archive_path, fs::path const& temporary, fs::path const& target)
    {
        TRY_STATUS(extract_runtime_archive(archive_path, temporary));
        std::error_code ec;
        fs::remove_all(target, ec);
        fs::rename(temporary, target, ec);
        if (ec)
            return fail(error_text(ec));
        return {};
    }

} // namespace

Result<std::vector<JavaAsset>> read_java_assets(std::string const& body)
{
    // Parsing is capped by the same limit that ensure_java_runtime puts on the reply body.
    auto parsed = parse_json_strict(body, DuplicateKeys::Mark, json_memory_for(java_catalogue_limit));
    if (!parsed)
        return std::move(parsed).failure();
    if (!parsed->is_array())
        return fail("invalid type: " + describe_json(*parsed) + ", expected a sequence");
    std::vector<JavaAsset> out;
    // Each level must be an object holding the named members; one malformed asset fails the whole
    // list rather than being skipped.
    for (auto const& asset : *parsed) {
        RecordReader a(asset, "struct Asset", { "binary" });
        auto const* binary = a.member("binary");
        if (!a.ok())
            return a.error();
        RecordReader b(*binary, "struct Binary", { "package" });
        auto const* package = b.member("package");
        if (!b.ok())
            return b.error();
        RecordReader p(*package, "struct Package", { "checksum", "link" });
        auto checksum = p.text("checksum");
        auto link = p.text("link");
        if (!p.ok())
            return p.error();
        // The size is optional and never fails the asset; a missing or unusable value becomes no
        // declared length.
        auto size = count_member(*package, "size");
        out.push_back({ std::move(*link), std::move(*checksum), size });
    }
    return out;
}

// Chosen at compile time; an architecture not listed falls back to "x64".
char const* catalogue_architecture()
{
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#elif defined(__powerpc64__)
    return "ppc64le";
#elif defined(__riscv)
    return "riscv64";
#else
    return "x64";
#endif
}

fs::path java_executable_path(fs::path const& data_dir, std::uint32_t major)
{
    return data_dir / "runtime" / ("java-" + std::to_string(major)) / "bin" / "java";
}

Status extract_runtime_archive(fs::path const& archive_path, fs::path const& destination)
{
    return extract_tree_stripped(archive_path, destination);
}

awaitable<Result<fs::path>> ensure_java_runtime(Core& core, std::uint32_t major, StageReporter* reporter)
{
    auto exe = java_executable_path(core.data_dir, major);
    {
        std::error_code ec;
        // A stat error counts as "not installed" and leads to a fresh download.
        if (fs::is_regular_file(exe, ec))
            co_return exe;
    }
    if (reporter)
        reporter->report(std::nullopt);

    auto n = std::to_string(major);
    HttpRequest request;
    request.url = core.endpoints.adoptium + "/v3/assets/latest/" + n + "/hotspot";
    request.query = { { "os", "linux" }, { "architecture", catalogue_architecture() }, { "image_type", "jre" } };
    request.body_limit = java_catalogue_limit;
    auto r = co_await core.http->send(std::move(request));
    if (!r.ok()) {
        // Body and TooLarge errors mean the reply arrived but could not be read; every other
        // transport error is reported as a connection problem.
        if (r.error.kind == HttpErrorKind::Body || r.error.kind == HttpErrorKind::TooLarge)
            co_return fail("자바 정보를 읽지 못했어요", r.error.text);
        co_return fail("인터넷 연결을 확인해 주세요", r.error.text);
    }
    // Only 4xx and 5xx are rejected here; any other status goes on to parsing.
    if (r.value->status >= 400 && r.value->status <= 599)
        co_return fail("자바 정보를 가져오지 못했어요", "HTTP status " + std::to_string(r.value->status));
    auto assets = read_java_assets(r.value->body);
    if (!assets)
        co_return std::move(assets).failure().wrap("자바 정보를 읽지 못했어요");
    if (assets->empty())
        co_return fail("자바 " + n + " 배포판을 찾지 못했어요");
    // Uses the first asset, in the catalogue's order.
    auto asset = assets->front();

    auto archive_path = core.data_dir / "downloads" / ("java-" + n + ".tar.gz");
    DownloadSize size { asset.size, java_runtime_cap };
    auto downloaded = co_await download_verified(
        core, asset.link, archive_path, ChecksumKind::Sha256, asset.checksum, size, reporter);
    if (!downloaded)
        co_return downloaded.failure().wrap("자바를 내려받지 못했어요");
    if (reporter)
        reporter->report(std::nullopt);

    auto runtime = core.data_dir / "runtime";
    auto target = runtime / ("java-" + n);
    // The temporary folder sits beside the target inside runtime/, so the final rename stays
    // within one folder.
    auto temporary = runtime / ("java-" + n + ".tmp");
    auto unpacked
        = co_await run_blocking(core.blocking, [&] { return unpack_runtime_job(archive_path, temporary, target); });
    if (!unpacked)
        co_return unpacked.failure().wrap("자바 압축을 풀지 못했어요");

    std::error_code ec;
    // The archive is deleted only after a successful unpack, and a failed deletion is ignored.
    fs::remove(archive_path, ec);
    // Checked again because the archive's layout decides whether bin/java lands at the expected
    // place after the first path component is stripped.
    if (!fs::is_regular_file(exe, ec))
        co_return fail("자바 설치가 완료되지 않았어요");
    co_return exe;
}

} // namespace tarnwick::install
