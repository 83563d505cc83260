#pragma once

#include "util/async.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarnwick::world {

// One archive of the folder "backups", as the world tab lists it.
struct BackupEntry {
    std::string file_name;
    std::uint64_t size { 0 };
    std::uint64_t created_at { 0 }; // ms since 1970, from the name
    std::optional<std::string> reason;
    bool operator==(BackupEntry const&) const = default;
};

struct ParsedBackupName {
    std::uint64_t seconds { 0 };
    std::optional<std::string> reason;
    bool operator==(ParsedBackupName const&) const = default;
};

// The bytes of a file name as UTF-8 text, each broken sequence replaced by U+FFFD.
std::string name_text(std::string_view bytes);

// "backup-" SECONDS ["-" REASON] ".zip": at most 12 digits (none reads as 0), a reason of 1 to 24 characters
// of a-z and '-'. Anything else is not a backup name; such a name never holds a path separator.
std::optional<ParsedBackupName> parse_backup_name(std::string_view name);

// "backup-SECONDS.zip" or "backup-SECONDS-REASON.zip".
std::string backup_file_name(std::uint64_t seconds, std::optional<std::string> const& reason);

// The archives of server_folder/backups, newest first (equal times keep the listing's order). Never fails.
std::vector<BackupEntry> list_backups(fs::path const& server_folder);

// The file in the server folder that records the archives this server wrote. Several servers may keep their
// archives in one folder (their `backups` links lead to one folder on a backup disk), so an archive's name
// never says whose it is; what this server wrote is what it recorded here.
inline constexpr std::string_view own_backups_record = "tarnwick-backups.json";

// Records backups/`file_name` as an archive this server wrote: its name, and the file's inode, size and
// modification time as they are now. A copy of the file, or another file given that name later, is another file and not
// recorded. Entries whose files are gone or replaced are dropped. A failure carries the file system's text.
Status record_own_backup(fs::path const& server_folder, std::string const& file_name);

// Deletes this server's own "auto" archives beyond its newest `keep` (at least one is kept): those its record
// holds, each still the very file that was recorded. Others' archives in a shared folder, copies, and archives
// of any other reason are never touched and do not count towards `keep`.
void prune_auto_backups(fs::path const& server_folder, std::uint32_t keep);

// What a backup saw of the world, each by its entry name's bytes ("world/region/r.0.0.mca"), so that a deletion
// right after it can tell whether everything it deletes is in the archive.
struct BackupManifest {
    // Files the archive holds, and the links it read through (a link to a folder stored as that folder's files).
    std::unordered_set<std::string> held;
    // What it left out on purpose and a deletion may take without loss: the game's lock files, and links it did
    // not read through (deleting a link never touches what it leads to).
    std::unordered_set<std::string> links_and_locks;
};

// What a backup came to: the new archive's file name, or nothing because the server has no world folder.
struct BackupOutcome {
    std::optional<std::string> file_name; // none: no world
    // Files of the world that the archive does not hold, each as "world/x (why)": links that lead out of the
    // server folder and its worlds, pipes and other things that are no file. The caller logs them.
    std::vector<std::string> left_out;
    BackupManifest manifest;
};

// Archives every file of the world folders into backups/backup-SECONDS[-REASON].zip, written under a temporary
// name of its own (".tarnwick-backup-PID-N.part") and renamed when complete. The rename never replaces an
// archive: when the second's name is taken, the next free second's name is used. "백업을 만들지 못했어요" over
// the cause; a failed write leaves neither the archive nor its part. A `level-name` that is no world folder here
// is refused with its own sentence.
Result<BackupOutcome> write_backup(
    fs::path const& server_folder, std::optional<std::string> const& reason, asio::thread_pool& pool);

} // namespace tarnwick::world
