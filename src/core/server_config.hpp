#pragma once

#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tarnwick::server {

// One server installed on this PC, stored as `tarnwick.json` in its server folder inside DATA/servers.
struct ServerConfig {
    std::int64_t id { 0 };
    std::string slug;
    std::string name;
    std::string kind { "paper" };
    std::string version;
    std::uint64_t build { 0 };
    std::optional<std::string> loader;
    std::uint32_t java_major { 0 };
    std::vector<std::string> java_flags;
    std::uint32_t memory_mb { 0 };
    std::vector<std::string> launch { "-jar", "paper.jar", "--nogui" };
    std::optional<std::string> resource_pack;
    bool auto_backup_on_stop { false };
    std::uint32_t auto_backup_hours { 0 };
    std::uint32_t auto_backup_keep { 5 };
    // The name of the folder inside DATA/servers that holds this server: the one its `tarnwick.json` was found
    // in at start-up, or the slug's for a server installed since. A renamed folder, or an old folder kept
    // beside a server made again under its slug, stays the server's. Not part of `tarnwick.json`; empty means
    // the slug's folder.
    std::string folder;
    // The same record as `tarnwick.json` holds it; where it was found is not part of it.
    bool operator==(ServerConfig const& other) const
    {
        auto stored = [](ServerConfig const& c) {
            return std::tie(c.id, c.slug, c.name, c.kind, c.version, c.build, c.loader, c.java_major, c.java_flags,
                c.memory_mb, c.launch, c.resource_pack, c.auto_backup_on_stop, c.auto_backup_hours, c.auto_backup_keep);
        };
        return stored(*this) == stored(other);
    }
};

// Reads the text of a `tarnwick.json`: keys in any order, unknown keys ignored, a key given twice, a wrong
// type or a number out of range fails; only white space may follow the object.
Result<ServerConfig> parse_server_config(std::string_view text);

// The file's exact text: all fifteen keys in order, two-space indent, no line break at the end. A server's
// backup token, when it has one, follows as the key "backupToken".
std::string server_config_text(
    ServerConfig const& config, std::optional<std::string> const& backup_token = std::nullopt);

// The folder of a server that is being installed: DATA/servers/SLUG.
fs::path server_folder(fs::path const& data_dir, std::string const& slug);

// The folder of an installed server: the one it was found in (`ServerConfig::folder`).
fs::path server_folder(fs::path const& data_dir, ServerConfig const& config);

// The one writer of `tarnwick.json`: creates the server folder when missing and replaces the file through
// a temporary file. The backup token the file already holds is written again: the configurations in memory
// were read before it may have been made, and a write from them must not take it away. Failures carry the
// file system's text.
Status save_server_config(fs::path const& data_dir, ServerConfig const& config);

// A server's backup token: 128 random bits in 32 lower-case hexadecimal digits, kept in its `tarnwick.json`.
// Every archive the server writes names it, so the retention rule knows the server's own archives by their
// contents wherever they lie and however often the files were copied (a data folder moved to another disk,
// restored from the user's own backup, kept on FAT or exFAT, where every inode changes).
inline constexpr std::string_view backup_token_key = "backupToken";

// The token in server_folder/tarnwick.json, or none: no readable configuration, or none made yet.
std::optional<std::string> read_backup_token(fs::path const& server_folder);

// The token of the server whose folder this is, made and written into its `tarnwick.json` the first time it is
// needed. A folder without a readable configuration holds no server, and gets no token (a failure).
Result<std::string> ensure_backup_token(fs::path const& server_folder);

} // namespace tarnwick::server
