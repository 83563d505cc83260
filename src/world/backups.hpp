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

// The comment that every archive of a server carries: its backup token (kept in its `tarnwick.json`), the
// archive's own file name and the server folder's name, one per line. Several servers may keep their archives
// in one folder (their `backups` links lead to one folder on a backup disk), so an archive's name never says
// whose it is; its comment does, and goes with the file wherever it is copied. The file name in it tells a copy
// under another name from the archive itself, and the folder's name tells a copy of the whole server folder
// (its `tarnwick.json` and its `backups` link with it) from the server it was copied from.
std::string own_archive_comment(
    std::string const& backup_token, fs::path const& server_folder, std::string const& file_name);

// The file in the server folder in which earlier versions of the program recorded the archives the server
// wrote, by inode, size and modification time. It is no longer written; an entry that still matches its file
// exactly keeps that archive this server's own, so the retention rule goes on pruning what was written before.
// Once none of its entries is left, the file is removed.
inline constexpr std::string_view own_backups_record = "tarnwick-backups.json";

// Deletes this server's own "auto" archives beyond its newest `keep` (at least one is kept): plain files whose
// zip comment is own_archive_comment of this server's token, this folder and their current name (or that an
// earlier version's record still matches). Others' archives in a shared folder, copies under other names, a
// copied server folder's archives, files of the user and archives of any other reason are never touched and do
// not count towards `keep`.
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
// name of its own (".tarnwick-backup-PID-N.part") and renamed when complete. The archive's comment is
// own_archive_comment for the name it gets (the server's token is made when it has none yet); a server folder
// without a readable `tarnwick.json` gets archives without it, which the retention rule never deletes. The rename never
// replaces an archive: when the second's name is taken, the next free second's name is used. "백업을 만들지 못했어요"
// over the cause; a failed write leaves neither the archive nor its part. A `level-name` that is no world folder here
// is refused with its own sentence.
Result<BackupOutcome> write_backup(
    fs::path const& server_folder, std::optional<std::string> const& reason, asio::thread_pool& pool);

} // namespace tarnwick::world
