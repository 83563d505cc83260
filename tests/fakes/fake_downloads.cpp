/*
 * Builds a set of fake download services on one HttpFake. Three JSON documents (the version
 * manifest, the promotions and the maven version listing) are public members that grow as tests
 * add entries, while each add_ method also registers the record and jar routes of one release.
 * Every method that changes one of the three documents calls publish() afterwards, so the fake
 * serves their current contents. Jar routes serve the given text, and each record carries that
 * text's SHA-1, SHA-256 or MD5 from hex_digest, so checksum checks pass unless a test replaces the
 * route.
 */
#include "fakes/fake_downloads.hpp"

#include "install/download.hpp"

namespace tarnwick::test {

using install::ChecksumKind;
using install::hex_digest;

FakeDownloads::FakeDownloads()
    : manifest({ { "latest", { { "release", "1.21.4" }, { "snapshot", "25w14a" } } }, { "versions", json::array() } })
    , promotions({ { "homepage", "https://files.minecraftforge.net/" }, { "promos", json::object() } })
    , neoforge_listing({ { "isSnapshot", false }, { "versions", json::array() } })
{
    // Registers the three starting documents so their routes answer even before any version is
    // added.
    publish();
}

Endpoints FakeDownloads::endpoints() const
{
    Endpoints e;
    auto base = http.base();
    // Every service gets the same base URL; requests are told apart only by their path.
    e.mojang = e.paper = e.purpur = e.fabric = e.forge_files = e.forge_maven = e.neoforge_maven = e.adoptium = base;
    return e;
}

void FakeDownloads::publish()
{
    http.on("GET", "/mc/game/version_manifest_v2.json", HttpFake::Response::json(manifest));
    http.on("GET", "/net/minecraftforge/forge/promotions_slim.json", HttpFake::Response::json(promotions));
    http.on("GET", "/api/maven/versions/releases/net/neoforged/neoforge", HttpFake::Response::json(neoforge_listing));
}

void FakeDownloads::add_game_version(std::string const& version, unsigned java_major, std::string const& jar)
{
    auto sha1 = hex_digest(ChecksumKind::Sha1, jar);
    // The jar route is keyed by the jar's SHA-1, so two versions given the same jar text share one
    // route.
    auto jar_path = "/v1/objects/" + sha1 + "/server.jar";
    http.on("GET", jar_path, HttpFake::Response::text(jar, 200, "application/java-archive"));
    // Only the server download's URL has a route registered here; the client entry is never served
    // by this class.
    add_game_version_record(version,
        { { "id", version }, { "javaVersion", { { "component", "java-runtime-delta" }, { "majorVersion", java_major } } },
            { "downloads",
                { { "client", { { "sha1", "00" }, { "size", 1 }, { "url", http.base() + "/client.jar" } } },
                    { "server", { { "sha1", sha1 }, { "size", jar.size() }, { "url", http.base() + jar_path } } } } },
            { "type", "release" } });
}

void FakeDownloads::add_game_version_record(std::string const& version, json const& record)
{
    auto path = "/v1/packages/" + version + ".json";
    http.on("GET", path, HttpFake::Response::json(record));
    // Each call appends a manifest entry, so adding the same version twice lists it twice while
    // its record route is simply replaced.
    manifest["versions"].push_back({ { "id", version }, { "type", "release" }, { "url", http.base() + path },
        { "time", "2024-12-03T10:12:57+00:00" }, { "releaseTime", "2024-12-03T10:12:57+00:00" }, { "sha1", "00" },
        { "complianceLevel", 1 } });
    publish();
}

void FakeDownloads::add_paper(
    std::string const& version, unsigned java_minimum, std::vector<std::string> flags, unsigned build, std::string const& jar)
{
    auto base = std::string("/v3/projects/paper/versions/") + version;
    http.on("GET", base,
        HttpFake::Response::json({ { "version",
            { { "id", version }, { "support", { { "status", "SUPPORTED" } } },
                { "java", { { "version", { { "minimum", java_minimum } } }, { "flags", { { "recommended", flags } } } } } } },
            { "builds", { build } } }));
    auto jar_path = "/v1/objects/paper-" + version + "-" + std::to_string(build) + ".jar";
    http.on("GET", jar_path, HttpFake::Response::text(jar, 200, "application/java-archive"));
    http.on("GET", base + "/builds/latest",
        HttpFake::Response::json({ { "id", build }, { "time", "2025-01-01T00:00:00Z" }, { "channel", "STABLE" },
            { "commits", json::array() },
            { "downloads",
                { { "server:default",
                    { { "name", "paper-" + version + "-" + std::to_string(build) + ".jar" },
                        { "checksums", { { "sha256", hex_digest(ChecksumKind::Sha256, jar) } } }, { "size", jar.size() },
                        { "url", http.base() + jar_path } } } } } }));
    // The project listing is replaced on every call, so it names only the most recently added
    // version.
    http.on("GET", "/v3/projects/paper",
        HttpFake::Response::json({ { "project", { { "id", "paper" }, { "name", "Paper" } } },
            { "versions", { { "1.21", { version } } } } }));
}

void FakeDownloads::add_purpur(std::string const& version, json const& build, std::string const& jar)
{
    // build is stored as given, so a test can make it text or a number; the checksum is the jar's
    // MD5.
    auto base = "/v2/purpur/" + version + "/latest";
    http.on("GET", base,
        HttpFake::Response::json({ { "project", "purpur" }, { "version", version }, { "build", build }, { "result", "SUCCESS" },
            { "timestamp", 1735689600000 }, { "duration", 1000 }, { "commits", json::array() },
            { "md5", hex_digest(ChecksumKind::Md5, jar) } }));
    http.on("GET", base + "/download", HttpFake::Response::text(jar, 200, "application/java-archive"));
}

void FakeDownloads::add_fabric(std::string const& game, std::string const& loader, std::string const& installer, std::string const& jar)
{
    // The loader list always begins with a fixed unstable build ahead of the given stable loader;
    // both lists are replaced on each call, while the jar routes of earlier combinations stay.
    http.on("GET", "/v2/versions/loader",
        HttpFake::Response::json(json::array({ { { "separator", "." }, { "build", 11 }, { "maven", "net.fabricmc:fabric-loader:0.17.0-beta.1" },
                                                   { "version", "0.17.0-beta.1" }, { "stable", false } },
            { { "separator", "." }, { "build", 10 }, { "maven", "net.fabricmc:fabric-loader:" + loader }, { "version", loader },
                { "stable", true } } })));
    http.on("GET", "/v2/versions/installer",
        HttpFake::Response::json(json::array({ { { "url", "x" }, { "maven", "net.fabricmc:fabric-installer:" + installer },
            { "version", installer }, { "stable", true } } })));
    http.on("GET", "/v2/versions/loader/" + game + "/" + loader + "/" + installer + "/server/jar",
        HttpFake::Response::text(jar, 200, "application/java-archive"));
}

void FakeDownloads::add_forge(std::string const& game, std::string const& promotion_key, std::string const& loader, std::string const& installer)
{
    // A key already present is overwritten, so one promotion key maps to the last loader given.
    promotions["promos"][promotion_key] = loader;
    publish();
    auto full = game + "-" + loader;
    auto base = "/net/minecraftforge/forge/" + full + "/forge-" + full + "-installer.jar";
    http.on("GET", base, HttpFake::Response::text(installer, 200, "application/java-archive"));
    // The .sha1 file holds the bare hex digest.
    http.on("GET", base + ".sha1", HttpFake::Response::text(hex_digest(ChecksumKind::Sha1, installer)));
}

void FakeDownloads::add_neoforge(std::string const& version, std::string const& installer)
{
    // Repeating a version appends it again.
    neoforge_listing["versions"].push_back(version);
    publish();
    auto base = "/releases/net/neoforged/neoforge/" + version + "/neoforge-" + version + "-installer.jar";
    http.on("GET", base, HttpFake::Response::text(installer, 200, "application/java-archive"));
    // Here the digest is followed by two spaces and a file name, unlike the bare digest of
    // add_forge.
    http.on("GET", base + ".sha1", HttpFake::Response::text(hex_digest(ChecksumKind::Sha1, installer) + "  neoforge-installer.jar\n"));
}

} // namespace tarnwick::test
