/*
 * Tests the verified download, progress reporting, JSON fetches and Java runtime installation
 * against an HttpFake that serves canned responses, each inside a Sandbox data folder.
 * download_verified writes to a ".part" file next to the target, checks the size cap and checksum,
 * and the tests confirm that each failure leaves the old target untouched and no part file behind.
 * The Catalogue helper serves one runtime catalogue entry plus its archive, and fake_endpoints
 * points the runtime catalogue base at the fake so ensure_java_runtime's requests reach it.
 */
#include "fakes/http_fake.hpp"
#include "install/download.hpp"
#include "install/java.hpp"
#include "support/archive_builder.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>

using namespace tarnwick;
using namespace tarnwick::install;
using namespace tarnwick::test;

namespace {

// The size of a download whose service declares none: held to the server jars' cap.
DownloadSize const undeclared { std::nullopt, server_jar_cap };

// Only the runtime catalogue base is redirected; the other endpoints keep their defaults.
Endpoints fake_endpoints(HttpFake const& fake)
{
    Endpoints e;
    e.adoptium = fake.base();
    return e;
}

} // namespace

// Expected digests are compared case-insensitively after surrounding whitespace is trimmed.
// ChecksumKind::None accepts any text, but an empty value, another algorithm's digest length or
// one wrong digit fails with the corruption message and no target.
TEST(Download, ChecksumRules)
{
    std::string const body = "a server jar's bytes";
    struct Case {
        char const* what;
        ChecksumKind kind;
        std::string expected;
        bool ok;
    };
    auto sha256 = hex_digest(ChecksumKind::Sha256, body);
    auto upper = sha256;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<Case> cases = {
        { "sha256 lower case", ChecksumKind::Sha256, sha256, true },
        { "sha256 upper case with a trailing newline", ChecksumKind::Sha256, "  " + upper + "\n", true },
        { "md5", ChecksumKind::Md5, hex_digest(ChecksumKind::Md5, body), true },
        { "sha1", ChecksumKind::Sha1, hex_digest(ChecksumKind::Sha1, body), true },
        { "sha512", ChecksumKind::Sha512, hex_digest(ChecksumKind::Sha512, body), true },
        { "none accepts anything", ChecksumKind::None, "not even hex", true },
        { "empty expected value", ChecksumKind::Sha256, "", false },
        { "another kind's length", ChecksumKind::Sha256, hex_digest(ChecksumKind::Sha1, body), false },
        { "one digit off", ChecksumKind::Sha256, sha256.substr(0, 63) + (sha256[63] == '0' ? "1" : "0"), false },
    };
    HttpFake fake;
    fake.on("GET", "/file.jar", HttpFake::Response::text(body, 200, "application/java-archive"));
    Sandbox sandbox;
    TestApp t(sandbox.path());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto target = sandbox / "servers/alpha/paper.jar";
        // Each case starts with no target, so a failing case can show it created none.
        fs::remove(target);
        auto r = run_sync(t.core().executor,
            download_verified(t.core(), fake.base() + "/file.jar", target, c.kind, c.expected, undeclared));
        // The part file never survives, whether the download passed or failed.
        EXPECT_FALSE(fs::exists(target.string() + ".part"));
        if (c.ok) {
            ASSERT_TRUE(r.ok()) << r.failure().diagnostic();
            EXPECT_EQ(text_or_missing(target), body);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.failure().diagnostic(), "내려받은 파일이 손상됐어요. 다시 시도해 주세요");
            EXPECT_FALSE(fs::exists(target));
        }
    }
}

// A 404 is reported as a refusal after the target's folder was made but before any part file
// exists. A body shorter than the announced 100000 bytes is reported as a dropped connection, and
// the old target stays.
TEST(Download, FailuresLeaveTheOldTargetInPlace)
{
    HttpFake fake;
    fake.on("GET", "/missing", HttpFake::Response::text("no", 404));
    auto cut = HttpFake::Response::text("only part of it");
    cut.announced_length = 100000;
    fake.on("GET", "/cut", cut);
    fake.on("GET", "/good", HttpFake::Response::text("new bytes"));
    Sandbox sandbox;
    TestApp t(sandbox.path());
    auto target = sandbox / "dl/java-21.tar.gz";
    auto part = sandbox / "dl/java-21.tar.gz.part";

    // A refusal creates the folder but no part file.
    auto refused = run_sync(t.core().executor,
        download_verified(t.core(), fake.base() + "/missing", target, ChecksumKind::None, "", undeclared));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.failure().message(), "내려받기 서버가 요청을 거절했어요");
    EXPECT_TRUE(fs::is_directory(sandbox / "dl"));
    EXPECT_FALSE(fs::exists(part));

    sandbox.write("dl/java-21.tar.gz", "old bytes");
    auto broken = run_sync(t.core().executor,
        download_verified(t.core(), fake.base() + "/cut", target, ChecksumKind::None, "", undeclared));
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.failure().message(), "내려받는 중에 연결이 끊겼어요");
    EXPECT_EQ(text_or_missing(target), "old bytes");

    // A part file left behind is emptied and rewritten; a mismatch still leaves the old target.
    sandbox.write("dl/java-21.tar.gz.part", "leftover garbage that is longer than the new body");
    auto mismatch = run_sync(t.core().executor,
        download_verified(t.core(), fake.base() + "/good", target, ChecksumKind::Sha1,
            hex_digest(ChecksumKind::Sha1, "x"), undeclared));
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(text_or_missing(target), "old bytes");
    EXPECT_FALSE(fs::exists(part));
    auto good = run_sync(t.core().executor,
        download_verified(t.core(), fake.base() + "/good", target, ChecksumKind::Sha1,
            hex_digest(ChecksumKind::Sha1, "new bytes"), undeclared));
    ASSERT_TRUE(good.ok()) << good.failure().diagnostic();
    EXPECT_EQ(text_or_missing(target), "new bytes");

    // Nothing listens on port 1 here, so this checks the connectivity message and that the
    // transport error is kept as a cause.
    auto unreachable = run_sync(t.core().executor,
        download_verified(t.core(), "http://127.0.0.1:1/x", target, ChecksumKind::None, "", undeclared));
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.failure().message(), "인터넷 연결을 확인해 주세요");
    EXPECT_FALSE(unreachable.failure().causes().empty());
}

// A report passes only when its whole percent differs from the last one passed, or when it
// switches between known and unknown. For 0.003, 0.008 and 1.0, the values 0% and 0% then 100%
// mean the middle one is dropped. Likewise 0.5 and 0.509 are both 50%, and NaN counts as 0%,
// matching 0.001.
TEST(Download, ReporterPassesOneReportPerWholePercent)
{
    struct Case {
        char const* what;
        std::vector<std::optional<float>> reports;
        std::vector<std::optional<float>> passed;
    };
    std::vector<Case> cases = {
        { "3, 5 and 992 of 1000 bytes", { 0.003f, 0.008f, 1.0f }, { 0.003f, 1.0f } },
        { "unknown length", { std::nullopt, std::nullopt, std::nullopt }, { std::nullopt } },
        { "no fraction, then fractions, then none", { std::nullopt, 0.5f, 0.509f, std::nullopt },
            { std::nullopt, 0.5f, std::nullopt } },
        { "not a number counts as zero", { 0.001f, std::nanf("") }, { 0.001f } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::optional<float>> got;
        StageReporter reporter("download", [&](std::string const& stage, std::optional<float> f) {
            EXPECT_EQ(stage, "download");
            got.push_back(f);
        });
        for (auto f : c.reports)
            reporter.report(f);
        EXPECT_EQ(got, c.passed);
    }
}

// A 300000-byte body yields at most 101 progress events, one per percent from 0 to 100, and ends
// at exactly 1.0. progress_sink turns each report that passes into a "progress" event.
TEST(Download, ProgressEventsOfARealDownload)
{
    std::string body(300000, 'x');
    HttpFake fake;
    fake.on("GET", "/big", HttpFake::Response::text(body));
    Sandbox sandbox;
    TestApp t(sandbox.path());
    StageReporter reporter("java", progress_sink(t.app().core()));
    auto r = run_sync(t.core().executor,
        download_verified(t.core(), fake.base() + "/big", sandbox / "big.bin", ChecksumKind::Sha256,
            hex_digest(ChecksumKind::Sha256, body), undeclared, &reporter));
    ASSERT_TRUE(r.ok()) << r.failure().diagnostic();
    auto events = t.shell().events_named("progress");
    ASSERT_FALSE(events.empty());
    EXPECT_LE(events.size(), 101u);
    EXPECT_EQ(events.back(), R"({"stage":"java","percent":1.0})");

    // Direct emits bypass the reporter; 0.003 is written as its shortest float text and nullopt as
    // null.
    emit_progress(t.core(), "download", 0.003f);
    emit_progress(t.core(), "prepare", std::nullopt);
    events = t.shell().events_named("progress");
    EXPECT_EQ(events[events.size() - 2], R"({"stage":"download","percent":0.003})");
    EXPECT_EQ(events.back(), R"({"stage":"prepare","percent":null})");
}

// fetch_json keeps the served key order ("b" before "a"). A non-2xx status gives the fetch-failed
// message and a non-JSON body gives the read-failed message. The Paper variant adds its own
// prefix, and each failure carries exactly one cause.
TEST(Download, FetchJsonWording)
{
    HttpFake fake;
    fake.on("GET", "/ok", HttpFake::Response::json(json { { "b", 1 }, { "a", 2 } }));
    fake.on("GET", "/down", HttpFake::Response::text("oops", 503));
    fake.on("GET", "/html", HttpFake::Response::text("<html>", 200, "text/html"));
    Sandbox sandbox;
    TestApp t(sandbox.path());
    auto& http = *t.core().http;
    auto ok = run_result(t.core().executor, fetch_json(http, fake.base() + "/ok", version_document_limit));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->dump(), R"({"b":1,"a":2})");

    struct Case {
        std::string path;
        bool paper;
        std::string message;
    };
    std::vector<Case> cases = {
        { "/down", false, "서버 정보를 가져오지 못했어요" },
        { "/html", false, "서버 정보를 읽지 못했어요" },
        { "/down", true, "Paper 서버 정보를 가져오지 못했어요" },
        { "/html", true, "Paper 서버 정보를 읽지 못했어요" },
    };
    for (auto const& c : cases) {
        auto url = fake.base() + c.path;
        auto r = run_result(t.core().executor,
            c.paper ? fetch_paper_json(http, url, version_document_limit)
                    : fetch_json(http, url, version_document_limit));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.failure().message(), c.message);
        EXPECT_EQ(r.failure().causes().size(), 1u);
    }
    auto offline = run_result(t.core().executor, fetch_json(http, "http://127.0.0.1:1/x", version_document_limit));
    EXPECT_EQ(offline.failure().message(), "인터넷 연결을 확인해 주세요");
}

namespace {

// A catalogue fake that serves one archive for every major version.
struct Catalogue {
    // Its base() is what fake_endpoints hands to the app as the catalogue base.
    HttpFake fake;
    // Kept so tests can compare against the served bytes.
    std::string archive;
    // `declared` stands in the catalogue for the archive's real size when given.
    void serve(std::string bytes, std::optional<std::string> checksum = std::nullopt,
        std::optional<std::uint64_t> declared = std::nullopt)
    {
        archive = std::move(bytes);
        // Defaults to the archive's real digest; passing a checksum lets a case serve a wrong one.
        auto sum = checksum.value_or(hex_digest(ChecksumKind::Sha256, archive));
        auto link = fake.base() + "/download/jre.tar.gz";
        auto size = declared.value_or(archive.size());
        // The handler answers every major version under this prefix with the same asset (major 17,
        // linux). It captures by value because it runs after serve returns.
        fake.on_prefix("GET", "/v3/assets/latest/", [sum, link, size](HttpFake::Request const&) {
            json asset = {
                { "binary",
                    { { "package", { { "checksum", sum }, { "link", link }, { "size", size } } }, { "os", "linux" } } },
                { "version", { { "major", 17 } } }
            };
            return HttpFake::Response::json(json::array({ asset }));
        });
        fake.on("GET", "/download/jre.tar.gz", HttpFake::Response::text(archive, 200, "application/gzip"));
    }
};

} // namespace

// An existing runtime/java-21/bin/java is returned without any request to the catalogue. A folder
// at the bin/java path of java-17 does not count, so the catalogue is asked, and its empty reply
// gives the not-found message for 17.
TEST(JavaRuntime, PresentRuntimeNeedsNoRequest)
{
    Catalogue c;
    Sandbox sandbox;
    TestApp t(sandbox.path(), std::string(), fake_endpoints(c.fake));
    sandbox.write("runtime/java-21/bin/java", "#!/bin/sh\n");
    auto r = run_result(t.core().executor, ensure_java_runtime(t.core(), 21));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, sandbox / "runtime/java-21/bin/java");
    EXPECT_TRUE(c.fake.requests().empty());

    // A folder of that name is no runtime: the catalogue is asked.
    fs::create_directories(sandbox / "runtime/java-17/bin/java");
    c.fake.on_prefix("GET", "/v3/", [](HttpFake::Request const&) { return HttpFake::Response::json(json::array()); });
    auto missing = run_result(t.core().executor, ensure_java_runtime(t.core(), 17));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure().diagnostic(), "자바 17 배포판을 찾지 못했어요");
}

// Only the archive's single top folder becomes runtime/java-17. A file outside it ("README") is
// not installed, and absolute, ".." and climbing paths, symlinks leaving the runtime and hardlinks
// to outside are never created. A symlink and a hardlink that stay inside are kept, and set-id
// bits are dropped. The stale java-17.tmp and the downloaded archive and its part file are gone
// afterwards.
TEST(JavaRuntime, FetchesVerifiesAndUnpacksSafely)
{
    using K = ArchiveEntry::Kind;
    Catalogue c;
    c.serve(tar_gz_bytes({
        { "jdk-17.0.9+9-jre/", "", K::Folder, 0755 },
        { "jdk-17.0.9+9-jre/bin/", "", K::Folder, 0755 },
        { "jdk-17.0.9+9-jre/bin/java", "#!/bin/sh\necho java\n", K::File, 04755 },
        { "jdk-17.0.9+9-jre/lib/modules", "modules", K::File, 0644 },
        { "jdk-17.0.9+9-jre/legal/LICENSE", "../lib/modules", K::Symlink },
        { "jdk-17.0.9+9-jre/lib/modules-copy", "jdk-17.0.9+9-jre/lib/modules", K::Hardlink },
        { "README", "top-level file", K::File },
        { "/tmp/tarnwick-absolute-escape", "x", K::File },
        { "jdk-17.0.9+9-jre/../../dotdot-escape", "x", K::File },
        { "a/b/../../../climb-escape", "x", K::File },
        { "jdk-17.0.9+9-jre/evil-link", "../../../link-escape", K::Symlink },
        { "jdk-17.0.9+9-jre/abs-link", "/etc/passwd", K::Symlink },
        { "jdk-17.0.9+9-jre/evil-hardlink", "../outside", K::Hardlink },
    }));
    Sandbox sandbox;
    auto data = sandbox / "data";
    TestApp t(data, std::string(), fake_endpoints(c.fake));
    // A staging folder left from an earlier run, which must not block or leak into the install.
    fs::create_directories(data / "runtime/java-17.tmp");
    std::ofstream(data / "runtime/java-17.tmp/stale") << "stale";

    auto r = run_result(t.core().executor, ensure_java_runtime(t.core(), 17));
    ASSERT_TRUE(r.ok()) << r.failure().diagnostic();
    auto runtime = data / "runtime/java-17";
    EXPECT_EQ(*r, runtime / "bin/java");

    auto requests = c.fake.requests_to("/v3/assets/latest/17/hotspot");
    ASSERT_EQ(requests.size(), 1u);
    // The catalogue query names the OS, this machine's architecture and a JRE image.
    EXPECT_EQ(requests[0].query, std::string("os=linux&architecture=") + catalogue_architecture() + "&image_type=jre");

    struct stat st { };
    ASSERT_EQ(::stat((runtime / "bin/java").c_str(), &st), 0);
    // The mask 07777 keeps permission and set-id bits, so an archive mode of 04755 must come out
    // as 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "execute bits kept, set-id bits dropped";
    // Reads through the kept relative symlink ../lib/modules.
    EXPECT_EQ(text_or_missing(runtime / "legal/LICENSE"), "modules");
    EXPECT_EQ(text_or_missing(runtime / "lib/modules-copy"), "modules");
    EXPECT_FALSE(fs::exists(runtime / "README"));
    EXPECT_FALSE(fs::is_symlink(runtime / "evil-link"));
    EXPECT_FALSE(fs::is_symlink(runtime / "abs-link"));
    EXPECT_FALSE(fs::exists(runtime / "evil-hardlink"));
    for (auto const& escaped : { fs::path("/tmp/tarnwick-absolute-escape"), sandbox / "dotdot-escape",
             data / "dotdot-escape", data / "runtime/dotdot-escape", sandbox / "climb-escape",
             data / "runtime/climb-escape", data / "link-escape", data / "runtime/outside" })
        EXPECT_FALSE(fs::exists(escaped)) << escaped;
    EXPECT_FALSE(fs::exists(data / "runtime/java-17.tmp"));
    EXPECT_FALSE(fs::exists(data / "downloads/java-17.tar.gz"));
    EXPECT_FALSE(fs::exists(data / "downloads/java-17.tar.gz.part"));
}

// Each case builds its own Catalogue and sandbox. Every failure is checked for its message and for
// whether runtime/java-21 was left on disk; only the archive without a top folder leaves it.
TEST(JavaRuntime, Failures)
{
    using K = ArchiveEntry::Kind;
    struct Case {
        char const* what;
        std::function<void(Catalogue&)> setup;
        std::string diagnostic;
        bool runtime_folder;
    };
    auto good_archive = tar_gz_bytes({ { "top/bin/java", "#!/bin/sh\n", K::File, 0755 } });
    std::vector<Case> cases = {
        { "empty catalogue",
            [](Catalogue& c) {
                c.fake.on_prefix("GET", "/v3/", [](auto const&) { return HttpFake::Response::json(json::array()); });
            },
            "자바 21 배포판을 찾지 못했어요", false },
        { "catalogue refuses",
            [](Catalogue& c) {
                c.fake.on_prefix("GET", "/v3/", [](auto const&) { return HttpFake::Response::text("x", 500); });
            },
            "자바 정보를 가져오지 못했어요: HTTP status 500", false },
        { "catalogue reply of another shape",
            [](Catalogue& c) {
                c.fake.on_prefix("GET", "/v3/", [](auto const&) {
                    return HttpFake::Response::json(
                        json::array({ json { { "binary", { { "package", { { "link", "x" } } } } } } }));
                });
            },
            "자바 정보를 읽지 못했어요", false },
        { "checksum mismatch", [&](Catalogue& c) { c.serve(good_archive, std::string(64, 'a')); },
            "자바를 내려받지 못했어요: 내려받은 파일이 손상됐어요. 다시 시도해 주세요", false },
        { "archive without a top folder",
            [](Catalogue& c) {
                c.serve(tar_gz_bytes({ { "bin/java", "#!/bin/sh\n", K::File, 0755 } }));
            },
            "자바 설치가 완료되지 않았어요", true },
        { "not an archive", [](Catalogue& c) { c.serve("plain text, not gzip"); }, "자바 압축을 풀지 못했어요", false },
    };
    for (auto const& cs : cases) {
        SCOPED_TRACE(cs.what);
        Catalogue c;
        cs.setup(c);
        Sandbox sandbox;
        TestApp t(sandbox.path(), std::string(), fake_endpoints(c.fake));
        auto r = run_result(t.core().executor, ensure_java_runtime(t.core(), 21));
        ASSERT_FALSE(r.ok());
        // The whole chain where it is ours; the outer message where a library's text lies beneath.
        auto const& f = r.failure();
        // Compares the full diagnostic chain when the failure has no causes or the expected text
        // itself holds a ": " join. Otherwise it compares only the outer message, since the text
        // beneath comes from a library.
        EXPECT_EQ(f.causes().empty() || cs.diagnostic.find(": ") != std::string::npos ? f.diagnostic() : f.message(),
            cs.diagnostic);
        EXPECT_EQ(fs::exists(sandbox / "runtime/java-21"), cs.runtime_folder);
    }
}

// A size a catalogue declares never lifts the cap of the file's kind: over it, nothing is asked of the download
// service and nothing is written, and a file of exactly the cap still comes. (The server jars and installers,
// the Java runtime and the content files all pass their kind's cap and the declared size to the one download.)
TEST(Download, ADeclaredSizeOverItsKindsCapIsRefusedBeforeAnyTransfer)
{
    std::string const body = "sixteen bytes ok";
    HttpFake fake;
    fake.on("GET", "/file.jar", HttpFake::Response::text(body, 200, "application/java-archive"));
    Sandbox sandbox;
    TestApp t(sandbox.path());
    auto target = sandbox / "servers/alpha/paper.jar";
    auto sha = hex_digest(ChecksumKind::Sha256, body);
    // The cap is the body's 16 bytes and 17 are declared, so the download is refused before any
    // request.
    auto over = run_sync(t.core().executor,
        download_verified(t.core(), fake.base() + "/file.jar", target, ChecksumKind::Sha256, sha,
            DownloadSize { body.size() + 1, body.size() }));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.failure().diagnostic(), declared_size_text(body.size() + 1, body.size()));
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    // A declared size equal to the cap is allowed, and the file arrives whole.
    auto at_cap = run_sync(t.core().executor,
        download_verified(t.core(), fake.base() + "/file.jar", target, ChecksumKind::Sha256, sha,
            DownloadSize { body.size(), body.size() }));
    ASSERT_TRUE(at_cap.ok()) << at_cap.failure().diagnostic();
    EXPECT_EQ(text_or_missing(target), body);

    // Under the command's own sentence: a runtime catalogue that declares a byte more than a runtime may hold.
    Catalogue c;
    c.serve(tar_gz_bytes({ { "top/bin/java", "#!/bin/sh\n", ArchiveEntry::Kind::File, 0755 } }), std::nullopt,
        java_runtime_cap + 1);
    // Uses a separate data folder under the sandbox so the earlier target does not interfere.
    TestApp java_app(sandbox / "java", std::string(), fake_endpoints(c.fake));
    auto java = run_result(java_app.core().executor, ensure_java_runtime(java_app.core(), 21));
    ASSERT_FALSE(java.ok());
    EXPECT_EQ(java.failure().diagnostic(),
        "자바를 내려받지 못했어요: " + declared_size_text(java_runtime_cap + 1, java_runtime_cap));
    // The catalogue was queried, but the archive itself was never requested.
    EXPECT_TRUE(c.fake.requests_to("/download/jre.tar.gz").empty());
    EXPECT_FALSE(fs::exists(sandbox / "java/runtime/java-21"));
}
