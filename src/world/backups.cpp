#include "world/backups.hpp"

#include "core/server_config.hpp"
#include "util/json.hpp"
#include "world/archive.hpp"
#include "world/folders.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::world {

std::string name_text(std::string_view bytes)
{
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        if (valid && length > 1) {
            char32_t cp = c & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            static constexpr char32_t min_by_length[] = { 0, 0, 0x80, 0x800, 0x10000 };
            valid = cp >= min_by_length[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (!valid) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}

namespace {

    using archive_io::errno_text;
    using archive_io::Fd;

    constexpr std::size_t max_reason_length = 24;
    constexpr std::size_t max_digits = 12;

    // The files of the world folders in the order of a walk with a stack of folders: the last folder on the
    // stack is listed next, its subfolders pushed, its other entries taken as files. Folders are opened by
    // handles from the world folder down, so a world nested deeper than the longest path the system accepts is
    // archived whole. A link is read through while it stays in the server folder or in a world folder's place
    // (a world moved to another disk behind a link): a link to a file is stored as that file, a link to a
    // folder as that folder's files under the link's name (data packs shared into a world). A folder link that
    // leads back into a folder the walk is in, or into the backups, would store the world again and again and
    // is left out, as is the backups folder itself where it lies inside a world's place; what is not archived
    // is named in `left_out`, and what was seen is recorded in `manifest`.
    Result<std::vector<ArchiveSource>> collect_world_files(fs::path const& server_folder,
        std::vector<fs::path> world_folders, std::vector<std::string>& left_out, BackupManifest& manifest)
    {
        std::vector<fs::path> roots;
        std::error_code ec;
        if (auto canonical_server = fs::canonical(server_folder, ec); !ec)
            roots.push_back(std::move(canonical_server));
        for (auto const& folder : world_folders)
            roots.push_back(world_folder_place(folder));
        std::optional<fs::path> backups;
        if (auto canonical_backups = fs::canonical(server_folder / "backups", ec); !ec)
            backups = std::move(canonical_backups);
        // The backups folder found inside a world (both moved to one disk) is never archived: each archive
        // would hold every earlier one, and the one being written.
        struct stat backups_st { };
        bool backups_known = ::stat((server_folder / "backups").c_str(), &backups_st) == 0;
        auto is_backups = [&](struct stat const& folder_st) {
            return backups_known && folder_st.st_dev == backups_st.st_dev && folder_st.st_ino == backups_st.st_ino;
        };
        // A folder to list: where it is, its entry name, and the targets of the folder links followed to reach
        // it.
        struct Pending {
            FolderAt at;
            std::string name;
            std::vector<fs::path> followed;
        };
        std::vector<Pending> folders;
        for (auto const& folder : world_folders) {
            // A world folder that is a link is entered where it leads, as the game does.
            auto root = std::make_shared<Fd const>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!*root)
                return fail(folder.string() + ": " + errno_text(errno));
            folders.push_back({ { root, {} }, folder.filename().string(), {} });
        }
        auto readable = [&](fs::path const& target) {
            return std::any_of(roots.begin(), roots.end(), [&](auto const& root) { return path_within(target, root); });
        };

        FolderCursor cursor;
        std::vector<ArchiveSource> files;
        while (!folders.empty()) {
            auto pending = std::move(folders.back());
            folders.pop_back();
            auto shown = server_folder / pending.name;
            auto opened = cursor.open(pending.at);
            if (!opened)
                return fail(shown.string() + ": " + errno_text(cursor.last_error()));
            int const folder = *opened;
            // A folder read only in part would give an archive that lacks files without saying so.
            auto listing = list_open_folder(folder, shown.string());
            if (!listing)
                return std::move(listing).failure();
            if (listing->error)
                return fail(*listing->error);
            std::shared_ptr<FolderAt const> here;
            for (auto const& file_name : listing->names) {
                auto name = pending.name + "/" + file_name;
                auto left = [&](char const* why) { left_out.push_back(name_text(name) + " " + why); };
                struct stat st { };
                if (::fstatat(folder, file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    left("(읽지 못했어요)");
                    continue;
                }
                if (S_ISDIR(st.st_mode)) {
                    if (is_backups(st)) {
                        left("(백업 폴더예요)");
                    } else {
                        auto components = pending.at.components;
                        components.push_back(file_name);
                        folders.push_back({ { pending.at.root, std::move(components) }, name, pending.followed });
                    }
                    continue;
                }
                if (file_name == "session.lock") {
                    manifest.links_and_locks.insert(name);
                    continue;
                }
                // Pipes, sockets and devices hold no world data, and opening a pipe would wait for a writer.
                if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
                    left("(파일이 아니에요)");
                    continue;
                }
                ArchiveSource source;
                source.path = server_folder / name;
                source.listed_size = static_cast<std::uint64_t>(st.st_size);
                if (S_ISLNK(st.st_mode)) {
                    // The archive holds what the game reads through the link; a link left out is still one the
                    // backup saw.
                    auto left_link = [&](char const* why) {
                        left(why);
                        manifest.links_and_locks.insert(name);
                    };
                    Fd target(::openat(folder, file_name.c_str(), O_PATH | O_CLOEXEC));
                    struct stat target_st { };
                    if (!target || ::fstat(target.get(), &target_st) != 0) {
                        left_link("(가리키는 곳이 없는 링크예요)");
                        continue;
                    }
                    auto target_path = path_of(target.get());
                    if (!target_path) {
                        left_link("(읽지 못했어요)");
                        continue;
                    }
                    if (!readable(*target_path)) {
                        left_link("(서버 폴더와 월드 밖을 가리키는 링크예요)");
                        continue;
                    }
                    if (S_ISDIR(target_st.st_mode)) {
                        auto current = path_of(folder);
                        bool loops = !current || path_within(*current, *target_path)
                            || std::any_of(pending.followed.begin(), pending.followed.end(),
                                [&](auto const& seen) {
                                    return path_within(*target_path, seen) || path_within(seen, *target_path);
                                })
                            || (backups
                                && (path_within(*target_path, *backups) || path_within(*backups, *target_path)));
                        Fd entered;
                        if (!loops)
                            entered = Fd(::openat(target.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                        if (loops || !entered) {
                            left_link("(이미 담는 폴더나 백업 폴더를 가리키는 링크예요)");
                            continue;
                        }
                        auto followed = pending.followed;
                        followed.push_back(*target_path);
                        folders.push_back(
                            { { std::make_shared<Fd const>(std::move(entered)), {} }, name, std::move(followed) });
                        manifest.held.insert(name);
                        continue;
                    }
                    if (!S_ISREG(target_st.st_mode)) {
                        left_link("(파일이 아니에요)");
                        continue;
                    }
                    source.through_link = true;
                    source.listed_size = static_cast<std::uint64_t>(target_st.st_size);
                }
                if (!here)
                    here = std::make_shared<FolderAt const>(pending.at);
                source.at = here;
                source.leaf = file_name;
                source.name = name;
                manifest.held.insert(name);
                files.push_back(std::move(source));
            }
        }
        return files;
    }

    Status sync_path(fs::path const& path, int flags)
    {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd < 0)
            return fail(path.string() + ": " + error_text({ errno, std::system_category() }));
        int rc = ::fsync(fd);
        int e = errno;
        ::close(fd);
        if (rc != 0)
            return fail(path.string() + ": " + error_text({ e, std::system_category() }));
        return {};
    }

    // One archive that an earlier version recorded as this server's: the name it got and the file that was
    // written under it.
    struct OwnArchive {
        std::string name;
        std::uint64_t inode { 0 };
        std::uint64_t size { 0 };
        // The modification time in nanoseconds: a file made later under the name may get the freed inode back
        // and have the same size, but not the same time.
        std::uint64_t mtime_ns { 0 };
    };

    // The server folder's inode: the record names the folder it was written in, so that a copy of the whole
    // server folder (its `backups` link leading to the same archives) takes none of them for its own.
    std::optional<std::uint64_t> folder_identity(fs::path const& server_folder)
    {
        struct stat st { };
        if (::stat(server_folder.c_str(), &st) != 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(st.st_ino);
    }

    // The record's archives; an unreadable or damaged record, or one written in another folder, holds none.
    std::vector<OwnArchive> read_own_archives(fs::path const& server_folder)
    {
        std::vector<OwnArchive> out;
        auto text = read_file(server_folder / own_backups_record);
        if (!text)
            return out;
        auto parsed = parse_json_strict(*text);
        if (!parsed || !parsed->is_object())
            return out;
        auto folder = folder_identity(server_folder);
        if (!folder || count_member(*parsed, "folder") != folder)
            return out;
        auto const* list = parsed->contains("archives") ? &(*parsed)["archives"] : nullptr;
        if (!list || !list->is_array())
            return out;
        for (auto const& item : *list) {
            if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
                continue;
            auto inode = count_member(item, "inode");
            auto size = count_member(item, "size");
            auto mtime = count_member(item, "mtimeNs");
            if (!inode || !size || !mtime)
                continue;
            out.push_back({ item["name"].get<std::string>(), *inode, *size, *mtime });
        }
        return out;
    }

    // Writes the record again with what is left of it, or removes it once nothing is: it is no longer added to.
    Status write_own_archives(fs::path const& server_folder, std::vector<OwnArchive> const& archives)
    {
        if (archives.empty()) {
            if (::unlink((server_folder / own_backups_record).c_str()) != 0 && errno != ENOENT)
                return fail((server_folder / own_backups_record).string() + ": "
                    + error_text({ errno, std::system_category() }));
            return {};
        }
        json list = json::array();
        for (auto const& a : archives) {
            json item = json::object();
            item["name"] = a.name;
            item["inode"] = a.inode;
            item["size"] = a.size;
            item["mtimeNs"] = a.mtime_ns;
            list.push_back(std::move(item));
        }
        auto folder = folder_identity(server_folder);
        if (!folder)
            return fail(server_folder.string() + ": " + error_text({ errno, std::system_category() }));
        json record = json::object();
        record["folder"] = *folder;
        record["archives"] = std::move(list);
        auto written = write_file_atomic(server_folder / own_backups_record, dump_pretty(record) + "\n");
        if (!written)
            return fail((server_folder / own_backups_record).string() + ": " + written.failure().message());
        return {};
    }

    std::uint64_t mtime_ns(struct stat const& st)
    {
        return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL
            + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    }

    // Whether backups/NAME is still the file that was recorded: a plain file (not a link) with the inode, the
    // size and the modification time it had when it was written. A copy has another inode; a file the user puts
    // in its place has another time even where it gets the freed inode back.
    bool still_recorded(fs::path const& server_folder, OwnArchive const& own)
    {
        struct stat st { };
        return ::lstat((server_folder / "backups" / own.name).c_str(), &st) == 0 && S_ISREG(st.st_mode)
            && static_cast<std::uint64_t>(st.st_ino) == own.inode && static_cast<std::uint64_t>(st.st_size) == own.size
            && mtime_ns(st) == own.mtime_ns;
    }

    // How many later seconds a backup tries when its own second's name is taken.
    constexpr std::uint64_t max_name_tries = 3600;

    // Puts the finished archive in place under the first free name from `seconds` on: a name already taken
    // (a backup of the same second, by this program or another copy of it) is never replaced; the archive
    // takes the next second's name instead, so the names still sort in the order the archives were made.
    // `prepare` readies the archive for each name before it is tried (its comment names it).
    Result<std::string> place_archive(fs::path const& part_path, fs::path const& backups, std::uint64_t seconds,
        std::optional<std::string> const& reason, std::function<Status(std::string const&)> const& prepare)
    {
        for (std::uint64_t i = 0; i < max_name_tries; ++i) {
            auto file_name = backup_file_name(seconds + i, reason);
            TRY_STATUS(prepare(file_name));
            auto placed = rename_no_replace(part_path, backups / file_name);
            if (!placed)
                return fail((backups / file_name).string() + ": " + placed.failure().message());
            if (*placed)
                return file_name;
        }
        return fail(backups.string() + ": no free backup name after " + std::to_string(max_name_tries) + " tries");
    }

} // namespace

std::optional<ParsedBackupName> parse_backup_name(std::string_view name)
{
    constexpr std::string_view head = "backup-";
    constexpr std::string_view tail = ".zip";
    if (name.size() < head.size() + tail.size() || name.substr(0, head.size()) != head
        || name.substr(name.size() - tail.size()) != tail)
        return std::nullopt;
    auto middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    ParsedBackupName parsed;
    auto digits = middle;
    if (auto hyphen = middle.find('-'); hyphen != std::string_view::npos) {
        auto reason = middle.substr(hyphen + 1);
        if (reason.empty() || reason.size() > max_reason_length
            || !std::all_of(reason.begin(), reason.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }))
            return std::nullopt;
        parsed.reason = std::string(reason);
        digits = middle.substr(0, hyphen);
    }
    if (digits.size() > max_digits
        || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    for (char c : digits)
        parsed.seconds = parsed.seconds * 10 + static_cast<std::uint64_t>(c - '0');
    return parsed;
}

std::string backup_file_name(std::uint64_t seconds, std::optional<std::string> const& reason)
{
    auto name = "backup-" + std::to_string(seconds);
    if (reason)
        name += "-" + *reason;
    return name + ".zip";
}

std::vector<BackupEntry> list_backups(fs::path const& server_folder)
{
    std::vector<BackupEntry> out;
    auto listing = list_folder(server_folder / "backups");
    if (!listing)
        return out;
    // The list goes on past an entry that could not be read; the gap is reported, not hidden.
    if (listing->error)
        std::fprintf(stderr, "[tarnwick] the backups could not all be listed: %s\n", listing->error->c_str());
    for (auto const& bytes : listing->names) {
        auto name = name_text(bytes);
        auto parsed = parse_backup_name(name);
        if (!parsed)
            continue;
        struct stat st { };
        if (::lstat((server_folder / "backups" / bytes).c_str(), &st) != 0)
            continue;
        out.push_back(
            { std::move(name), static_cast<std::uint64_t>(st.st_size), parsed->seconds * 1000, parsed->reason });
    }
    std::stable_sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.created_at > b.created_at; });
    return out;
}

std::string own_archive_comment(
    std::string const& backup_token, fs::path const& server_folder, std::string const& file_name)
{
    auto folder = server_folder.has_filename() ? server_folder : server_folder.parent_path();
    // The folder's name comes last: it is the one part that may hold any byte, a line break included, and
    // the fixed lines before it keep two comments of different values apart.
    return "tarnwick backup\nserver " + backup_token + "\nfile " + file_name + "\nfolder " + folder.filename().string();
}

void prune_auto_backups(fs::path const& server_folder, std::uint32_t keep)
{
    // The archives and the earlier record are read, and the record written again, as one step beside another
    // prune (two copies of the program, or two servers sharing the folder).
    auto lock = wait_for_folder_lock(server_folder / "backups");
    auto token = server::read_backup_token(server_folder);
    auto recorded = read_own_archives(server_folder);
    auto is_own = [&](BackupEntry const& entry) {
        auto path = server_folder / "backups" / entry.file_name;
        if (token && read_zip_comment(path) == own_archive_comment(*token, server_folder, entry.file_name))
            return true;
        return std::any_of(recorded.begin(), recorded.end(),
            [&](auto const& a) { return a.name == entry.file_name && still_recorded(server_folder, a); });
    };
    // A listing that missed an entry is still safe to prune by: every archive deleted has `keep` newer ones
    // that were seen, so at worst one too many stays until the next prune.
    std::uint32_t kept = 0;
    auto const limit = std::max<std::uint32_t>(keep, 1);
    for (auto const& entry : list_backups(server_folder)) {
        if (entry.reason != "auto" || !is_own(entry))
            continue;
        if (kept < limit) {
            ++kept;
            continue;
        }
        // A failed deletion is left for the next prune.
        ::unlink((server_folder / "backups" / entry.file_name).c_str());
    }
    // The earlier record forgets what is gone; a failed write only leaves entries that match nothing.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(server_folder / own_backups_record, ec)))
        return;
    auto before = recorded.size();
    std::erase_if(recorded, [&](auto const& a) { return !still_recorded(server_folder, a); });
    if (recorded.size() != before || recorded.empty())
        (void)write_own_archives(server_folder, recorded);
}

Result<BackupOutcome> write_backup(
    fs::path const& server_folder, std::optional<std::string> const& reason, asio::thread_pool& pool)
{
    TRY_STATUS(check_level_name(server_folder));
    auto folders = read_world_folders(server_folder, level_name(server_folder));
    if (!folders)
        return folders.failure().wrap("백업을 만들지 못했어요");
    if (folders->empty())
        return BackupOutcome {};
    auto now = std::time(nullptr);
    auto seconds = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    // A new archive sorts after every archive of its reason, so the retention rule never takes it for an older
    // one and deletes it at once: an earlier archive may hold a later second's name (its own second was taken)
    // or the clock may have been set back since.
    for (auto const& made : list_backups(server_folder))
        if (made.reason == reason && made.created_at / 1000 >= seconds)
            seconds = made.created_at / 1000 + 1;
    auto backups = server_folder / "backups";
    // A name of its own, made exclusively: two backups at once (two copies of the program on one data folder
    // included) never write into the same file.
    auto part_path = owned_temp_path(backups, "backup");
    part_path += ".part";

    auto failed = [&](Failure cause) {
        std::error_code ignored;
        fs::remove(part_path, ignored);
        return cause.wrap("백업을 만들지 못했어요");
    };

    std::error_code ec;
    fs::create_directories(backups, ec);
    if (ec)
        return failed(fail(backups.string() + ": " + error_text(ec)));
    remove_stale_temp_files(backups);
    BackupOutcome outcome;
    auto files = collect_world_files(server_folder, std::move(*folders), outcome.left_out, outcome.manifest);
    if (!files)
        return failed(files.failure());
    auto written = write_zip(part_path, *files, pool);
    if (!written)
        return failed(written.failure());
    // Only an archive that names this server in its comment is ever deleted by the retention rule; one written
    // without (no token could be had) is kept until the user deletes it.
    auto token = server::ensure_backup_token(server_folder);
    if (!token)
        std::fprintf(stderr, "[tarnwick] the new archive is not marked as this server's own: %s\n",
            token.failure().diagnostic().c_str());
    auto prepare = [&](std::string const& file_name) -> Status {
        if (token)
            TRY_STATUS(set_zip_comment(part_path, own_archive_comment(*token, server_folder, file_name)));
        // On disk before it gets its name: restore, reset and import delete the world right after this archive.
        return sync_path(part_path, O_RDONLY);
    };
    auto placed = place_archive(part_path, backups, seconds, reason, prepare);
    if (!placed)
        return failed(placed.failure());
    auto file_name = std::move(*placed);
    auto final_path = backups / file_name;
    auto synced = sync_path(backups, O_RDONLY | O_DIRECTORY);
    if (!synced) {
        // The name may not survive a crash, so the archive is no backup to delete a world on: it goes, and the
        // backup fails as a whole rather than answering a failure beside a complete archive.
        ::unlink(final_path.c_str());
        return failed(synced.failure());
    }
    outcome.file_name = std::move(file_name);
    return outcome;
}

} // namespace tarnwick::world
