#pragma once

#include "core/endpoints.hpp"
#include "fakes/http_fake.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

#include <string>
#include <vector>

namespace tarnwick::test {

// Loopback stand-ins of the game's version manifest, Paper, Purpur, Fabric, the Forge files and maven
// services and the NeoForge maven, serving the JSON shapes those services use. Every endpoint shares one
// HttpFake; their paths do not overlap. Tests add what they need and may replace any route afterwards.
class FakeDownloads {
public:
    FakeDownloads();

    HttpFake http;

    // Every download endpoint pointed at this fake (the Java catalogue too).
    Endpoints endpoints() const;

    // A release in the version manifest, its version record and its server jar (with its SHA-1 unless told
    // otherwise). `record` replaces the generated version record when given.
    void add_game_version(std::string const& version, unsigned java_major, std::string const& jar = "vanilla jar");
    void add_game_version_record(std::string const& version, json const& record);

    // Paper's version record and latest build with the jar and its SHA-256.
    void add_paper(std::string const& version, unsigned java_minimum, std::vector<std::string> flags, unsigned build,
        std::string const& jar = "paper jar");
    // Purpur's latest record (build as given, text or number) and the jar with its MD5.
    void add_purpur(std::string const& version, json const& build, std::string const& jar = "purpur jar");
    // Fabric's loader and installer lists, and the launcher jar for this combination.
    void add_fabric(std::string const& game, std::string const& loader, std::string const& installer,
        std::string const& jar = "fabric launcher");
    // Forge's promotions (merged into one document) and the installer with its .sha1 beside it.
    void add_forge(std::string const& game, std::string const& promotion_key, std::string const& loader,
        std::string const& installer = "forge installer");
    // A NeoForge release in the maven listing and its installer with the .sha1 beside it.
    void add_neoforge(std::string const& version, std::string const& installer = "neoforge installer");

    json manifest;
    json promotions;
    json neoforge_listing;

private:
    void publish();
};

// Places the fake Java runtime of the tests as DATA/runtime/java-MAJOR/bin/java, so no runtime is fetched.
// Inline: the program's path is a definition of the test executables only.
#ifdef TARNWICK_FAKE_JAVA_PATH
inline void place_fake_java(fs::path const& data_dir, unsigned major)
{
    auto bin = data_dir / "runtime" / ("java-" + std::to_string(major)) / "bin";
    fs::create_directories(bin);
    fs::copy_file(TARNWICK_FAKE_JAVA_PATH, bin / "java", fs::copy_options::overwrite_existing);
}
#endif

} // namespace tarnwick::test
