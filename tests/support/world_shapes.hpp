#pragma once

#include "core/server_config.hpp"
#include "util/fs.hpp"

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tarnwick::test {

// Data folders in the shapes users keep their servers in, made from a seed, and what the world tests read
// back from them: the files by path with a digest of their bytes, the world's files, the archives.

// The one source of chance of a case, so that a seed makes the same case again.
class Rng {
public:
    explicit Rng(std::uint64_t seed)
        : m_engine(seed)
    {
    }
    std::uint64_t next() { return m_engine(); }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(m_engine() % n); }
    bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
    template <typename T> T const& pick(std::vector<T> const& items) { return items[below(items.size())]; }

private:
    std::mt19937_64 m_engine;
};

// A short text that tells bytes apart: their size and a hash.
std::string digest(std::string const& bytes);

// Bytes that look like game data of a given size: runs of repeated sectors between random ones.
std::string game_bytes(Rng& rng, std::size_t size);

// Writes a file, making its folders.
void put(fs::path const& path, std::string const& bytes);

fs::path canonical_or_self(fs::path const& path);

// Whether `inner` is `outer` or lies below it, compared by components; nothing lies inside an empty path.
bool inside(fs::path const& inner, fs::path const& outer);

// Path to what is there: "f:DIGEST", "l:TARGET" or "d", links never followed; tarnwick.json (the program's
// own record) is left out. Nothing below a path in `skip` is taken.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(fs::path const& folder, std::vector<fs::path> const& skip = {});

// The first path that differs, said in words; empty when both are the same.
std::string first_difference(Snapshot const& before, Snapshot const& after);

// Which links to folders below the top a walk enters.
enum class InnerLinks {
    Skip,
    // Entered as the game reads them (data packs shared into a world by a link): a link that leads back into a
    // folder the walk is in, or into the backups folder, is passed over.
    Follow,
};

// The user's regular files in a server folder, path to digest: a folder behind a link at the top (a world moved
// to another disk) is entered when `enter_links`, links further in as `inner` says; the record,
// server.properties, the game's lock files, the program's own temporary files and the archives are left out (the
// user's other files in the backups folder are taken).
using Files = std::map<std::string, std::string>;
void add_files(Files& out, fs::path const& folder, std::string const& prefix, fs::path const& backups_place, bool top,
    bool enter_links = true, InnerLinks inner = InnerLinks::Skip);

// One file of a world: the world folder's name past the level ("" for the main folder, "_nether", ...), the
// path inside it, the bytes' digest.
using WorldFile = std::tuple<std::string, std::string, std::string>;

// Whether a folder name is `base` or `base` + "_" + anything.
bool extends(std::string const& name, std::string const& base);

// The world folders of a level (the level's folder and its "_" relatives, links to folders included), by name.
std::vector<std::string> world_folder_names(fs::path const& folder, std::string const& level);

// Regular files of the world folders, those reached through folder links inside them included (not through file
// links); `names` gets "FOLDER/PATH" to digest.
std::set<WorldFile> world_files(
    fs::path const& folder, std::string const& level, fs::path const& backups_place, Files* names = nullptr);

// An archive's entries, name to digest; read once per file version (archives never change once named).
Files const& archive_entries(fs::path const& path);

// The archives of a backups folder by name, each with what identifies the file (a replaced file differs).
std::map<std::string, std::string> archives_in(fs::path const& backups);

// One folder with a record under DATA/servers, as made and as the test expects it to stay.
struct ServerShape {
    std::string folder; // its name under DATA/servers
    server::ServerConfig config;
    std::string level;
    std::vector<std::string> levels; // the level names the user switches between
    bool world_link { false };
    bool backups_in_world { false };
    std::vector<std::pair<std::string, std::string>> properties; // as the user wrote them, then as saved
    std::vector<std::string> own_archives; // archives in its backups folder that it wrote before
};

// A map the user may import, and the world it must give.
struct ImportSource {
    fs::path path;
    std::set<WorldFile> expected; // suffix "" for the main world
};

struct Shape {
    std::vector<ServerShape> servers; // every folder with a record, copies included
    std::vector<ImportSource> sources;
    std::vector<std::string> lines; // what was made, for the report
};

// The program's own temporary names (".tarnwick-…" and anything ending in ".part") anywhere below `folder`,
// folder links followed once each: what an operation must never leave behind once it has ended.
std::vector<fs::path> program_leftovers(fs::path const& folder);

// Removes a folder and everything below it, by handles: parts of it may lie deeper than any path reaches.
void remove_tree(fs::path const& folder);

std::string properties_text(std::vector<std::pair<std::string, std::string>> const& entries);

// Makes a data folder's servers and the maps a user may import (below `disk`, outside the data folder); the
// shapes named in `left_out` are not made.
Shape make_shape(Rng& rng, fs::path const& data, fs::path const& disk, std::set<std::string> const& left_out);

} // namespace tarnwick::test
