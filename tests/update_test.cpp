#include "fakes/http_fake.hpp"
#include "server/icon.hpp"
#include "support/archive_builder.hpp"
#include "support/support.hpp"
#include "support/testhost_process.hpp"
#include "update/installation.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <set>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::update;

namespace {

void run_tool(std::string const& command)
{
    ASSERT_EQ(std::system((command + " </dev/null >/dev/null").c_str()), 0) << command;
}

// A throwaway key pair made with the minisign tool, as the maintainer makes the release key.
struct KeyPair {
    fs::path secret;
    std::string pubkey; // Base64 of the .pub file, as the program is configured
};

KeyPair make_keys(fs::path const& dir, std::string const& name)
{
    KeyPair k { dir / (name + ".key"), {} };
    run_tool(std::string(TARNWICK_MINISIGN_PATH) + " -G -W -p " + (dir / (name + ".pub")).string() + " -s "
        + k.secret.string());
    k.pubkey = server::base64_encode(read_file(dir / (name + ".pub")).value());
    return k;
}

enum class SigForm { Prehashed, Legacy };

// The .minisig text for the file.
std::string sign(KeyPair const& key, fs::path const& file, SigForm form = SigForm::Prehashed,
    std::string const& comment = "timestamp:1 file:package")
{
    auto sig = file;
    sig += ".minisig";
    run_tool(std::string(TARNWICK_MINISIGN_PATH) + " -S " + (form == SigForm::Legacy ? "-l " : "") + "-s "
        + key.secret.string() + " -m " + file.string() + " -x " + sig.string() + " -t '" + comment + "'");
    return read_file(sig).value();
}

std::string new_tree_package()
{
    return tar_gz_bytes({
        { "tarnwick", "", ArchiveEntry::Kind::Folder, 0755 },
        { "tarnwick/bin/tarnwick", "#!/bin/sh\necho 9.0.0\n", ArchiveEntry::Kind::File, 0755 },
        { "tarnwick/share/tarnwick/self-update", "" },
        { "tarnwick/share/doc/version", "9.0.0" },
    });
}

// An installed 0.2.0 tree that replaces itself.
fs::path install_old_tree(Sandbox const& box)
{
    box.write("opt/tarnwick/bin/tarnwick", "#!/bin/sh\necho 0.2.0\n");
    box.write("opt/tarnwick/share/tarnwick/self-update", "");
    box.write("opt/tarnwick/share/doc/version", "0.2.0");
    box.write("opt/tarnwick/share/doc/only-in-0.2.0", "");
    return box / "opt/tarnwick";
}

json manifest(std::string const& version, std::string const& url, std::string const& minisig,
    std::string target = std::string(update_target()))
{
    json platform = json::object();
    platform["url"] = url;
    platform["signature"] = server::base64_encode(minisig);
    json m = json::object();
    m["version"] = version;
    m["notes"] = "notes";
    m["pub_date"] = "2026-12-01T00:00:00Z";
    m["platforms"] = json::object();
    m["platforms"][target] = platform;
    return m;
}

std::string read_text(fs::path const& p)
{
    auto r = read_file(p);
    return r ? *r : std::string("<missing>");
}

} // namespace

// --- the release manifest ------------------------------------------------------------------------------------

TEST(ReleaseManifest, OffersOnlyANewerReleaseForThisMachine)
{
    auto target = std::string(update_target());
    auto with = [&](std::string version, std::string key = {}) {
        return dump_compact(manifest(version, "https://x/p.tar.gz", "sig", key.empty() ? target : key));
    };
    struct Case {
        char const* what;
        std::string text;
        std::optional<std::string> offered; // "" for nothing offered
    };
    Case const cases[] = {
        { "newer", with("0.3.0"), "0.3.0" },
        { "newer pre-release", with("0.3.0-rc.1"), "0.3.0-rc.1" },
        { "equal", with("0.2.0"), "" },
        { "older", with("0.1.9"), "" },
        { "pre-release of the running version", with("0.2.0-beta.1"), "" },
        { "build metadata only", with("0.2.0+build.7"), "" },
        { "missing target", with("0.3.0", target == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64"), "" },
        { "bad JSON", "{\"version\": \"0.3.0\",", std::nullopt },
        { "bad version", with("0.3"), std::nullopt },
        { "version with a leading zero", with("0.03.0"), std::nullopt },
        { "no platforms", R"({"version":"0.3.0"})", std::nullopt },
        { "entry without a signature",
            R"({"version":"0.3.0","platforms":{")" + target + R"(":{"url":"https://x/p.tar.gz"}}})", std::nullopt },
        { "notes of the wrong type", R"({"version":"0.3.0","notes":5,"platforms":{}})", std::nullopt },
    };
    for (auto const& c : cases) {
        auto r = offered_release(c.text, "0.2.0", target);
        if (!c.offered) {
            EXPECT_FALSE(r.ok()) << c.what;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.failure().diagnostic();
        if (c.offered->empty()) {
            EXPECT_FALSE(r->has_value()) << c.what;
        } else {
            ASSERT_TRUE(r->has_value()) << c.what;
            EXPECT_EQ((*r)->version, *c.offered);
            EXPECT_EQ((*r)->url, "https://x/p.tar.gz");
            EXPECT_EQ((*r)->signature, server::base64_encode("sig"));
        }
    }
}

TEST(ReleaseManifest, OrdersVersionsAsSemanticVersions)
{
    // Each is below the next.
    char const* chain[] = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "1.10.0", "2.0.0" };
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        auto a = parse_semver(chain[i]), b = parse_semver(chain[i + 1]);
        ASSERT_TRUE(a && b) << chain[i];
        EXPECT_LT(compare(*a, *b), 0) << chain[i] << " < " << chain[i + 1];
        EXPECT_GT(compare(*b, *a), 0) << chain[i + 1] << " > " << chain[i];
    }
    EXPECT_EQ(compare(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
    for (auto bad : { "", "1", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1..3" })
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

// --- signatures ------------------------------------------------------------------------------------------------

TEST(PackageSignature, VerifiesBothFormsAndRefusesEveryTampering)
{
    Sandbox box;
    auto good = make_keys(box.path(), "good");
    auto other = make_keys(box.path(), "other");
    box.write("package.tar.gz", new_tree_package());
    auto file = box / "package.tar.gz";
    auto prehashed = sign(good, file);
    auto legacy = sign(good, file, SigForm::Legacy);
    auto by_other = sign(other, file);
    box.write("tampered.tar.gz", read_file(file).value() + "x");

    // The good key's id with the other key's bytes: only the signature itself can tell them apart.
    auto good_key = parse_public_key(good.pubkey).value();
    auto impostor = parse_public_key(other.pubkey).value();
    impostor.key_id = good_key.key_id;

    auto retitled = prehashed;
    auto at = retitled.find("\ntrusted comment: timestamp:1");
    ASSERT_NE(at, std::string::npos);
    retitled[at + std::string("\ntrusted comment: timestamp:").size()] = '2';
    // The untrusted comment is what its name says: changing it changes nothing.
    auto recommented = prehashed;
    recommented.replace(0, recommented.find('\n'), "untrusted comment: anything at all");

    struct Case {
        char const* what;
        PublicKey key;
        std::string minisig;
        fs::path file;
        bool valid;
    };
    Case const cases[] = {
        { "prehashed form (ED)", good_key, prehashed, file, true },
        { "legacy form (Ed)", good_key, legacy, file, true },
        { "tampered package", good_key, prehashed, box / "tampered.tar.gz", false },
        { "tampered package, legacy form", good_key, legacy, box / "tampered.tar.gz", false },
        { "signed with another key", good_key, by_other, file, false },
        { "key id matches, key does not", impostor, prehashed, file, false },
        { "tampered trusted comment", good_key, retitled, file, false },
        { "changed untrusted comment", good_key, recommented, file, true },
    };
    for (auto const& c : cases) {
        auto sig = parse_signature(c.minisig);
        ASSERT_TRUE(sig.ok()) << c.what;
        auto verified = verify_file(c.key, *sig, c.file);
        EXPECT_EQ(verified.ok(), c.valid) << c.what << (verified ? "" : ": " + verified.failure().diagnostic());
    }
    EXPECT_TRUE(parse_signature(prehashed)->prehashed);
    EXPECT_FALSE(parse_signature(legacy)->prehashed);

    // Malformed inputs are failures, never a crash or a pass.
    EXPECT_FALSE(parse_public_key("not base64!"));
    EXPECT_FALSE(parse_public_key(server::base64_encode("untrusted comment: x\nRWQ=\n")));
    EXPECT_FALSE(parse_signature(""));
    EXPECT_FALSE(parse_signature(prehashed.substr(0, prehashed.find("trusted comment:"))));
}

// --- the installed tree ----------------------------------------------------------------------------------------

TEST(InstalledTree, OnlyAMarkedTreeInABinFolderIsReplaceable)
{
    Sandbox box;
    auto root = install_old_tree(box);
    auto ok = replaceable_installation(root / "bin" / "tarnwick");
    ASSERT_TRUE(ok.ok()) << ok.failure().diagnostic();
    EXPECT_EQ(ok->root, fs::canonical(root));
    EXPECT_EQ(staging_folder(*ok), fs::canonical(root).parent_path() / "tarnwick.update");

    // Laid out by a package manager: no marker.
    box.write("usr/bin/tarnwick", "");
    box.write("usr/share/applications/app.tarnwick.launcher.desktop", "");
    // Not in an installed tree at all (a build folder).
    box.write("build/app/tarnwick", "");
    for (auto exe : { box / "usr/bin/tarnwick", box / "build/app/tarnwick" }) {
        auto refused = replaceable_installation(exe);
        ASSERT_FALSE(refused.ok()) << exe;
        EXPECT_EQ(refused.failure().display(), "이 설치본은 스스로 업데이트할 수 없어요");
    }
}

TEST(InstalledTree, SwapPutsTheNewTreeInPlaceAndAFailedSwapKeepsTheOld)
{
    Sandbox box;
    auto root = install_old_tree(box);
    box.write("opt/tarnwick.update/tree/bin/tarnwick", "new");

    for (auto swap : { &swap_in, &swap_by_renames }) {
        auto status = swap(box / "opt/tarnwick.update/tree", root);
        ASSERT_TRUE(status.ok()) << status.failure().diagnostic();
        EXPECT_EQ(read_text(root / "bin/tarnwick"), "new");
        EXPECT_FALSE(fs::exists(root / "share/doc/only-in-0.2.0"));
        EXPECT_FALSE(fs::exists(box / "opt/tarnwick.old"));
        EXPECT_FALSE(fs::exists(box / "opt/tarnwick.update/tree"));
        // Again, from the tree just installed.
        fs::remove_all(root);
        root = install_old_tree(box);
        box.write("opt/tarnwick.update/tree/bin/tarnwick", "new");
    }

    // The second rename fails (nothing staged): the old tree is put back whole.
    auto failed = swap_by_renames(box / "opt/nothing-staged", root);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(read_text(root / "bin/tarnwick"), "#!/bin/sh\necho 0.2.0\n");
    EXPECT_TRUE(fs::exists(root / "share/doc/only-in-0.2.0"));
    EXPECT_FALSE(fs::exists(box / "opt/tarnwick.old"));
    EXPECT_FALSE(swap_in(box / "opt/nothing-staged", root).ok());
    EXPECT_EQ(read_text(root / "bin/tarnwick"), "#!/bin/sh\necho 0.2.0\n");
}

// --- progress and the attempt record ---------------------------------------------------------------------------

TEST(UpdateProgress, ReportsEveryTwoPercentAndOnceAtTheEnd)
{
    struct Case {
        char const* what;
        std::vector<std::uint64_t> chunks;
        std::optional<std::uint64_t> total;
        std::vector<std::uint32_t> reports;
    };
    std::vector<std::uint32_t> even;
    for (std::uint32_t p = 2; p <= 100; p += 2)
        even.push_back(p);
    Case const cases[] = {
        { "10,000,000 bytes in 100,000-byte chunks", std::vector<std::uint64_t>(100, 100'000), 10'000'000, even },
        { "no length", std::vector<std::uint64_t>(100, 100'000), std::nullopt, {} },
        { "a length of 0", { 10, 10 }, 0, {} },
        { "one chunk", { 500 }, 500, { 100 } },
        { "odd steps", { 15, 1, 1, 1, 82, 50 }, 100, { 15, 17, 100 } },
        { "more than announced", { 99, 5, 5 }, 100, { 99, 100 } },
        { "near the end", { 97, 2, 1 }, 100, { 97, 99, 100 } },
    };
    for (auto const& c : cases) {
        ProgressCounter counter;
        std::vector<std::uint32_t> reports;
        for (auto chunk : c.chunks) {
            if (auto p = counter.add(chunk, c.total))
                reports.push_back(*p);
        }
        EXPECT_EQ(reports, c.reports) << c.what;
    }
}

TEST(UpdateAttempt, IsWrittenCompactAndReadStrictly)
{
    Sandbox box;
    ASSERT_TRUE(write_attempt(box.path(), { "1.2.3", 42 }).ok());
    EXPECT_EQ(read_text(box / "update-attempt.json"), R"({"version":"1.2.3","at":42})");
    ASSERT_TRUE(read_attempt(box.path()).has_value());

    struct Case {
        char const* text;
        bool record;
    };
    Case const cases[] = {
        { " \n{\"version\":\"1.2.3\",\"at\":42}\n ", true },
        { R"({"at":42,"version":"1.2.3","other":true})", true },
        { "", false },
        { "{\"version\":\"1.2.3\",\"at\":42", false },
        { R"(["1.2.3",42])", false },
        { R"({"version":"1.2.3"})", false },
        { R"({"version":"1.2.3","at":-1})", false },
        { R"({"version":"1.2.3","at":4.5})", false },
        { R"({"version":"1.2.3","at":"42"})", false },
        { R"({"version":123,"at":42})", false },
        { R"({"version":"1.2.3","at":42,"at":43})", false },
    };
    for (auto const& c : cases) {
        box.write("update-attempt.json", c.text);
        EXPECT_EQ(read_attempt(box.path()).has_value(), c.record) << c.text;
    }
    fs::remove(box / "update-attempt.json");
    EXPECT_FALSE(read_attempt(box.path()).has_value());
}

TEST(UpdateAttempt, HoldsBackTheSameVersionForFifteenMinutes)
{
    std::uint64_t const now = 1'000'000;
    struct Case {
        char const* what;
        std::optional<Attempt> record;
        std::optional<std::uint64_t> now;
        bool held;
    };
    Case const cases[] = {
        { "no record", std::nullopt, now, false },
        { "same version just now", Attempt { "9.0.0", now }, now, true },
        { "same version 899 s ago", Attempt { "9.0.0", now - 899 }, now, true },
        { "same version 900 s ago", Attempt { "9.0.0", now - 900 }, now, false },
        { "same version in the future", Attempt { "9.0.0", now + 5000 }, now, true },
        { "another version just now", Attempt { "8.0.0", now }, now, false },
        { "clock before 1970", Attempt { "9.0.0", 0 }, std::nullopt, true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(recently_attempted(c.record, "9.0.0", c.now), c.held) << c.what;
}

// --- the commands on a running core ----------------------------------------------------------------------------

namespace {

struct Percents {
    std::vector<std::optional<float>> values; // of every state event, in order
    bool installing_ever { false };
    std::vector<bool> installing;
};

Percents state_updates(RecordingShell const& shell)
{
    Percents out;
    for (auto const& payload : shell.events_named("state")) {
        auto s = json::parse(payload);
        auto const& u = s["update"];
        out.values.push_back(u["percent"].is_null() ? std::nullopt : std::optional<float>(u["percent"].get<float>()));
        out.installing.push_back(u["installing"].get<bool>());
        out.installing_ever = out.installing_ever || u["installing"].get<bool>();
    }
    return out;
}

// A release site (manifest and package) on loopback, an installed 0.2.0 tree and a core configured for both.
class UpdateCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys = make_keys(box.path(), "release");
        root = install_old_tree(box);
        publish("9.0.0", new_tree_package());
    }

    // Serves the package and a manifest offering it, signed with `signer` (the release key by default).
    void publish(std::string const& version, std::string const& package, KeyPair const* signer = nullptr,
        HttpFake::Response response = {})
    {
        box.write("published.tar.gz", package);
        auto minisig = sign(signer ? *signer : keys, box / "published.tar.gz");
        site.on("GET", "/latest.json", HttpFake::Response::json(manifest(version, site.base() + "/p.tar.gz", minisig)));
        response.body = package;
        response.content_type = "application/gzip";
        site.on("GET", "/p.tar.gz", response);
    }

    Endpoints endpoints()
    {
        Endpoints e;
        e.updates = { site.base() + "/latest.json" };
        e.update_pubkey = keys.pubkey;
        return e;
    }

    // The core with its update loop's first pass held back (an attempt at `held` was just made), so each test's
    // own commands are the only installs.
    TestApp& start(std::string const& held = "9.0.0", Timings timings = {})
    {
        fs::create_directories(box / "data");
        EXPECT_TRUE(write_attempt(box / "data", { held, seconds_since_epoch().value() }).ok());
        app = std::make_unique<TestApp>(box / "data", std::string(), endpoints(), timings);
        app->shell().set_installed_executable(root / "bin/tarnwick");
        // The loop's first check has been answered and stored.
        EXPECT_TRUE(wait_for([&] { return !app->shell().events_named("state").empty(); }));
        return *app;
    }

    Sandbox box;
    HttpFake site;
    KeyPair keys;
    fs::path root;
    std::unique_ptr<TestApp> app;
};

} // namespace

TEST_F(UpdateCore, CheckStoresTheOfferedVersionOrNone)
{
    auto& t = start();
    auto found = t.invoke("check_update");
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value, "9.0.0");
    EXPECT_EQ(t.invoke("get_snapshot").value["update"]["version"], "9.0.0");

    publish("0.2.0", new_tree_package());
    auto none = t.invoke("check_update");
    ASSERT_TRUE(none.ok) << none.error;
    EXPECT_TRUE(none.value.is_null());
    EXPECT_TRUE(t.invoke("get_snapshot").value["update"]["version"].is_null());

    // A broken manifest: the failure, and the stored value is left alone.
    publish("9.0.0", new_tree_package());
    ASSERT_EQ(t.invoke("check_update").value, "9.0.0");
    site.on("GET", "/latest.json", HttpFake::Response::text("{", 200, "application/json"));
    auto failed = t.invoke("check_update");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "업데이트를 확인하지 못했어요");
    EXPECT_EQ(t.invoke("get_snapshot").value["update"]["version"], "9.0.0");
}

TEST_F(UpdateCore, TheFirstEndpointThatAnswersAUsableManifestWins)
{
    HttpFake down;
    down.on("GET", "/latest.json", HttpFake::Response::text("gone", 404));
    HttpFake broken;
    broken.on("GET", "/latest.json", HttpFake::Response::text("<html>", 200, "text/html"));
    fs::create_directories(box / "data");
    auto e = endpoints();
    e.updates = { down.base() + "/latest.json", broken.base() + "/latest.json", site.base() + "/latest.json" };
    TestApp t(box / "data", std::string(), e);
    auto found = t.invoke("check_update");
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value, "9.0.0");
    EXPECT_FALSE(down.requests_to("/latest.json").empty());
    EXPECT_FALSE(broken.requests_to("/latest.json").empty());
}

TEST_F(UpdateCore, InstallIsRefusedWhileTheServerIsOnOrAJobRuns)
{
    auto& t = start();
    struct Case {
        char const* what;
        void (*set)(CoreState&);
    };
    Case const cases[] = {
        { "starting", [](CoreState& s) { s.status = ServerStatus::Starting; } },
        { "running", [](CoreState& s) { s.status = ServerStatus::Running; } },
        { "stopping", [](CoreState& s) { s.status = ServerStatus::Stopping; } },
        { "busy", [](CoreState& s) { s.busy = true; } },
    };
    for (auto const& c : cases) {
        run_sync(t.core().executor, [&]() -> awaitable<void> {
            auto s = co_await t.core().state.lock();
            *s = CoreState {};
            c.set(*s);
        }());
        auto r = t.invoke("install_update");
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, "서버를 끈 뒤에 업데이트할 수 있어요") << c.what;
    }
    EXPECT_FALSE(state_updates(t.shell()).installing_ever);
    EXPECT_TRUE(site.requests_to("/p.tar.gz").empty());
    EXPECT_TRUE(t.shell().restarts().empty());
}

TEST_F(UpdateCore, ASecondInstallWhileOneRunsIsRefused)
{
    HttpFake::Response slow;
    slow.delay = std::chrono::milliseconds(1500);
    publish("9.0.0", new_tree_package(), nullptr, slow);
    auto& t = start();
    auto first = std::async(std::launch::async, [&] { return t.invoke("install_update"); });
    ASSERT_TRUE(wait_for([&] { return !site.requests_to("/p.tar.gz").empty(); }));
    auto second = t.invoke("install_update");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, "이미 업데이트하는 중이에요");

    // The first goes on to the end: the new tree is in place and the restart asked for.
    auto r = first.get();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read_text(root / "share/doc/version"), "9.0.0");
    EXPECT_EQ(t.shell().restarts(), std::vector<fs::path> { fs::canonical(root) / "bin/tarnwick" });
    EXPECT_EQ(read_attempt(box / "data")->version, "9.0.0");
}

TEST_F(UpdateCore, NothingNewerShowsInstallingThenFails)
{
    publish("0.2.0", new_tree_package());
    auto& t = start();
    auto before = t.shell().events_named("state").size();
    auto r = t.invoke("install_update");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "업데이트하지 못했어요");
    auto states = state_updates(t.shell()).installing;
    ASSERT_EQ(states.size(), before + 2);
    EXPECT_TRUE(states[before]);
    EXPECT_FALSE(states[before + 1]);
    EXPECT_TRUE(site.requests_to("/p.tar.gz").empty());
}

TEST_F(UpdateCore, ProgressIsReportedInStepsAndARefusedPackageLeavesTheInstallationAlone)
{
    // 10,000,000 bytes signed by someone else: downloaded with progress, then refused before unpacking.
    auto other = make_keys(box.path(), "other");
    std::string big(10'000'000, 'x');
    publish("9.0.0", big, &other);
    auto& t = start();
    auto r = t.invoke("install_update");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "업데이트하지 못했어요");

    std::set<float> expected;
    for (int p = 2; p <= 100; p += 2)
        expected.insert(static_cast<float>(p) / 100.0f);
    // Each of the 50 reports emits a state event, and so does the end of the install, which keeps the value. A
    // report's event shows the value stored when its snapshot is taken, which a later report may have replaced.
    std::vector<float> seen;
    ASSERT_TRUE(wait_for([&] {
        seen.clear();
        for (auto const& v : state_updates(t.shell()).values) {
            if (v)
                seen.push_back(*v);
        }
        return seen.size() >= 51;
    }));
    EXPECT_EQ(seen.size(), 51u);
    for (auto v : seen)
        EXPECT_TRUE(expected.count(v)) << v;
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 1.0f);

    EXPECT_EQ(read_text(root / "share/doc/version"), "0.2.0");
    EXPECT_FALSE(fs::exists(box / "opt/tarnwick.update"));
    EXPECT_TRUE(t.shell().restarts().empty());
    EXPECT_FALSE(t.invoke("get_snapshot").value["update"]["installing"].get<bool>());
}

TEST_F(UpdateCore, ADownloadWithoutALengthReportsNoProgress)
{
    HttpFake::Response unsized;
    unsized.no_length = true;
    publish("9.0.0", std::string(3'000'000, 'y') + new_tree_package(), nullptr, unsized);
    auto& t = start();
    EXPECT_FALSE(t.invoke("install_update").ok); // not a package, though its signature verifies
    for (auto const& v : state_updates(t.shell()).values)
        EXPECT_FALSE(v.has_value());
    EXPECT_EQ(read_text(root / "share/doc/version"), "0.2.0");
    EXPECT_TRUE(t.shell().restarts().empty());
}

TEST_F(UpdateCore, AnInstallationThatCannotReplaceItselfFailsBeforeDownloading)
{
    fs::remove(root / self_update_marker);
    auto& t = start();
    auto r = t.invoke("install_update");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "업데이트하지 못했어요");
    EXPECT_TRUE(site.requests_to("/p.tar.gz").empty());
    EXPECT_EQ(read_text(root / "share/doc/version"), "0.2.0");
}

// --- the update loop -------------------------------------------------------------------------------------------

namespace {

// A loop period of about a quarter second.
Timings fast_loop() { return Timings { 0.25 / static_cast<double>(loop_period.count()) }; }

} // namespace

TEST_F(UpdateCore, TheFirstPassInstallsUnlessTheSameVersionWasJustAttempted)
{
    auto const now = seconds_since_epoch().value();
    struct Case {
        char const* what;
        std::optional<std::string> record; // update-attempt.json before start; none: no file
        bool installs;
    };
    Case const cases[] = {
        { "no record", std::nullopt, true },
        { "unreadable record", std::string("{\"version\":"), true },
        { "same version 100 s ago", attempt_json({ "9.0.0", now - 100 }), false },
        { "same version 900 s ago", attempt_json({ "9.0.0", now - 900 }), true },
        { "another version just now", attempt_json({ "8.0.0", now }), true },
    };
    for (auto const& c : cases) {
        Sandbox data;
        if (c.record)
            data.write("update-attempt.json", *c.record);
        site.clear_requests();
        TestApp t(data.path(), std::string(), endpoints(), fast_loop());
        // Three passes: the first has ended and later ones had their chance to install.
        ASSERT_TRUE(wait_for([&] { return site.requests_to("/latest.json").size() >= 3; })) << c.what;
        auto installs = 0;
        auto states = state_updates(t.shell()).installing;
        for (std::size_t i = 0; i < states.size(); ++i)
            installs += states[i] && (i == 0 || !states[i - 1]);
        EXPECT_EQ(installs, c.installs ? 1 : 0) << c.what;
        if (c.installs)
            EXPECT_EQ(read_attempt(data.path())->version, "9.0.0") << c.what;
        else
            EXPECT_EQ(read_text(data / "update-attempt.json"), *c.record) << c.what;
        EXPECT_EQ(t.invoke("get_snapshot").value["update"]["version"], "9.0.0") << c.what;
    }
}

TEST_F(UpdateCore, AFailedFirstCheckMeansNoInstallUntilTheNextStart)
{
    site.on("GET", "/latest.json", HttpFake::Response::text("down", 503));
    fs::create_directories(box / "data");
    TestApp t(box / "data", std::string(), endpoints(), fast_loop());
    ASSERT_TRUE(wait_for([&] { return !site.requests_to("/latest.json").empty(); }));
    publish("9.0.0", new_tree_package());
    ASSERT_TRUE(wait_for([&] { return site.requests_to("/latest.json").size() >= 4; }));
    EXPECT_EQ(t.invoke("get_snapshot").value["update"]["version"], "9.0.0");
    EXPECT_FALSE(state_updates(t.shell()).installing_ever);
    EXPECT_FALSE(fs::exists(box / "data/update-attempt.json"));
}

// --- end to end, through the test host -------------------------------------------------------------------------

TEST(UpdateEndToEnd, InstallsASignedReleaseIntoTheInstallationAndAsksForARestart)
{
    Sandbox box;
    auto keys = make_keys(box.path(), "release");
    auto root = install_old_tree(box);
    box.write("site/p.tar.gz", new_tree_package());
    auto minisig = sign(keys, box / "site/p.tar.gz");
    HttpFake site;
    site.on("GET", "/latest.json", HttpFake::Response::json(manifest("9.0.0", site.base() + "/p.tar.gz", minisig)));
    site.on("GET", "/p.tar.gz", HttpFake::Response::text(read_text(box / "site/p.tar.gz"), 200, "application/gzip"));

    json endpoints = json::object();
    endpoints["updates"] = json::array({ site.base() + "/latest.json" });
    endpoints["updatePubkey"] = keys.pubkey;
    box.write("endpoints.json", endpoints.dump());
    // Held back: the automatic first pass would otherwise race the command.
    fs::create_directories(box / "data");
    ASSERT_TRUE(write_attempt(box / "data", { "9.0.0", seconds_since_epoch().value() }).ok());

    TestHostOptions options;
    options.data_dir = box / "data";
    options.endpoints_file = box / "endpoints.json";
    options.env["TARNWICK_TESTHOST_INSTALL_DIR"] = root.string();
    TestHostProcess host(options);
    ASSERT_TRUE(host.started()) << host.error();

    auto r = host.invoke("install_update");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());

    // The tree is the package's, whole; nothing is left beside it.
    EXPECT_EQ(read_text(root / "share/doc/version"), "9.0.0");
    EXPECT_EQ(read_text(root / "bin/tarnwick"), "#!/bin/sh\necho 9.0.0\n");
    EXPECT_FALSE(fs::exists(root / "share/doc/only-in-0.2.0"));
    EXPECT_TRUE(fs::status(root / "bin/tarnwick").permissions()
        == (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec));
    EXPECT_EQ(fs::directory_iterator(box / "opt") != fs::directory_iterator(), true);
    for (auto const& e : fs::directory_iterator(box / "opt"))
        EXPECT_EQ(e.path().filename(), "tarnwick");

    auto calls = json::parse(host.request("GET", "/shell/calls").body);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["shell"], "restart");
    EXPECT_EQ(calls[0]["args"]["path"], (fs::canonical(root) / "bin/tarnwick").string());
    EXPECT_EQ(read_text(box / "data/update-attempt.json").substr(0, 22), R"({"version":"9.0.0","at)");
}
