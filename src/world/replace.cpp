#include "world/replace.hpp"

#include "core/log.hpp"
#include "core/server_config.hpp"
#include "server/property_writes.hpp"
#include "server/props.hpp"
#include "util/unicode_text.hpp"
#include "world/archive.hpp"
#include "world/backups.hpp"
#include "world/erase.hpp"
#include "world/folders.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace tarnwick::world {

namespace {

    constexpr std::size_t max_seed_code_points = 64;

    // The dimensions that Paper-like servers keep beside the main world folder, each with its own level.dat.

    fs::path resolved(fs::path const& path)
    {
        std::error_code ec;
        auto out = fs::weakly_canonical(path, ec);
        return ec ? path.lexically_normal() : out;
    }

    bool overlap(fs::path const& a, fs::path const& b) { return path_within(b, a) || path_within(a, b); }

    // Whether a source holds or lies inside the server folder or the place of one of its world folders (a
    // world behind a link): it would be deleted with the world before it is read.
    bool overlaps_server(fs::path const& path, fs::path const& server_folder)
    {
        auto source = resolved(path);
        if (overlap(source, resolved(server_folder)))
            return true;
        for (auto const& folder : world_folders(server_folder, level_name(server_folder)))
            if (overlap(source, resolved(world_folder_place(folder))))
                return true;
        return false;
    }

    // Where a path leads: each link on the way followed, the last one too when what it names does not exist
    // yet (a backups folder not made so far).
    fs::path leads_to(fs::path const& path)
    {
        std::error_code ec;
        auto p = fs::absolute(path, ec);
        if (ec)
            p = path;
        for (int hops = 0; hops < 40; ++hops) {
            if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec)
                break;
            auto target = fs::read_symlink(p, ec);
            if (ec)
                break;
            p = target.is_absolute() ? target : p.parent_path() / target;
        }
        return resolved(p);
    }

    // The backups folder must lie apart from every world folder, wherever links lead them: a world that
    // holds the backups folder (both moved to one disk) would take every archive with it when it is deleted,
    // the "before-*" archive just written included, and a world inside the backups folder is no world to
    // delete either. Refused before anything changes.
    Status check_backups_apart(fs::path const& server_folder)
    {
        auto backups = leads_to(server_folder / "backups");
        for (auto const& folder : world_folders(server_folder, level_name(server_folder))) {
            auto place = leads_to(folder);
            if (!overlap(place, backups))
                continue;
            auto name = folder.filename().string();
            return fail("백업 폴더(backups)와 월드 폴더(" + name
                    + ")가 한 곳에 겹쳐 있어서 월드를 바꿀 수 없어요. 두 폴더를 서로 다른 곳에 두어 주세요",
                "backups is " + backups.string() + ", " + name + " is " + place.string());
        }
        return {};
    }

    bool holds_level_dat(fs::path const& folder)
    {
        struct stat st { };
        return ::stat((folder / "level.dat").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    }

    // After the world folders are gone, every failure keeps its sentence and names, beneath it, the archive
    // that holds the previous world.
    Failure after_deletion(Failure failure, std::optional<std::string> const& before)
    {
        if (!before)
            return failure;
        Failure said(failure.message());
        said = std::move(said).with_cause("the previous world is kept in backups/" + *before);
        for (auto const& cause : failure.causes())
            said = std::move(said).with_cause(cause);
        return said;
    }

    // What a job hands back besides its status: the files its "before-*" archive left out and the links the
    // deletion removed as links, for the console; and what that archive holds, for the deletion.
    struct JobNotes {
        std::vector<std::string> left_out;
        BackupManifest backed_up;
        std::vector<std::string> erased_links;
        std::vector<std::string> not_imported; // files of an imported folder that the copy left out
    };

    // Writes the "before-*" archive. Nothing when there is no world yet.
    Result<std::optional<std::string>> backup_before(
        fs::path const& folder, std::string reason, asio::thread_pool& pool, JobNotes& notes)
    {
        auto outcome = write_backup(folder, reason, pool);
        if (!outcome)
            return std::move(outcome).failure();
        notes.left_out = std::move(outcome->left_out);
        notes.backed_up = std::move(outcome->manifest);
        return outcome->file_name;
    }

    // Deletes the world that the "before-*" archive has just taken; nothing is deleted while any file of it is
    // not in that archive.
    Status delete_world(fs::path const& folder, JobNotes& notes)
    {
        auto erased = delete_world_folders(folder, notes.backed_up);
        if (!erased)
            return std::move(erased).failure();
        notes.erased_links = std::move(erased->links);
        return {};
    }

    // A world folder that is a link is changed where it leads, after the "before-*" archive. That is only
    // done where the link plainly leads to a world: a folder outside this server holding a level.dat, or an
    // empty one. Anything else (a link into another folder of this server, to a folder full of other files)
    // is refused before anything changes.
    Status check_world_links(fs::path const& server_folder)
    {
        auto folders = read_world_folders(server_folder, level_name(server_folder));
        if (!folders)
            return {}; // the archive that comes first fails with the listing's cause
        auto server = resolved(server_folder);
        for (auto const& folder : *folders) {
            std::error_code ec;
            if (!fs::is_symlink(folder, ec))
                continue;
            auto place = world_folder_place(folder);
            std::optional<std::string> why;
            if (path_within(place, server)) {
                why = "it leads to another folder of this server";
            } else if (!holds_level_dat(place)) {
                auto listing = list_folder(place);
                if (!listing || listing->error || !listing->names.empty())
                    why = "the folder it leads to holds files but no level.dat";
            }
            if (why) {
                auto name = folder.filename().string();
                return fail("링크로 옮겨 둔 월드 폴더(" + name
                        + ")는 바꿀 수 없어요. 링크가 월드 폴더를 가리키는지 확인해 주세요",
                    name + " -> " + place.string() + ": " + *why);
            }
        }
        return {};
    }

    // Everything that can refuse a replacement is asked before its "before-*" archive and the deletion, so a
    // refusal leaves the world as it was: the backups folder apart from the world, world links that plainly
    // lead to a world, and a `server.properties` that the program reads (it names the level the world goes
    // to) and can rewrite (a reset writes the seed into it once the world is gone).
    Status check_before_change(fs::path const& folder)
    {
        TRY_STATUS(check_backups_apart(folder));
        TRY_STATUS(check_world_links(folder));
        return server::check_properties_update(folder / "server.properties");
    }

    // One part of a map or an archive's level: an archive prefix or a folder, and the suffix of the world
    // folder it becomes ("" for the main world, "_nether", "_the_end" and the level's other "_" folders).
    struct MapPart {
        std::vector<std::string> prefix;
        fs::path folder;
        std::string suffix;
    };

    Status reset_world(Core& core, fs::path const& folder, std::string const& seed, bool flat, asio::thread_pool& pool,
        JobNotes& notes)
    {
        TRY_STATUS(check_before_change(folder));
        auto before = backup_before(folder, "before-reset", pool, notes);
        if (!before)
            return before.failure();
        auto deleted = delete_world(folder, notes);
        if (!deleted)
            return after_deletion(deleted.failure(), *before);
        server::PropertyEntries entries = { { "level-seed", seed }, { "level-type", flat ? "flat" : "default" } };
        return server::update_server_properties_blocking(core, folder / "server.properties", entries);
    }

    bool has_zip_extension(fs::path const& path)
    {
        auto name = path.filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            return false;
        auto ext = name.substr(dot + 1);
        if (ext.size() != 3)
            return false;
        for (std::size_t i = 0; i < 3; ++i) {
            char c = ext[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != "zip"[i])
                return false;
        }
        return true;
    }

    // Whether one world folder is a better choice for the main world than another, of folders that hold a
    // level.dat side by side: the level that the source's own server.properties names, then the one whose
    // name the others extend with "_" ("world" beside "world_nether" and "world_the_end"), then exactly
    // "world", then the first name in byte order. A listing's order never decides.
    struct WorldChoice {
        bool named { false };
        std::ptrdiff_t siblings { 0 };
        std::vector<std::string> path; // the folder's components; its name last
    };

    bool better_world(WorldChoice const& a, WorldChoice const& b)
    {
        if (a.named != b.named)
            return a.named;
        if (a.siblings != b.siblings)
            return a.siblings > b.siblings;
        bool a_world = a.path.back() == "world";
        bool b_world = b.path.back() == "world";
        if (a_world != b_world)
            return a_world;
        return a.path < b.path;
    }

    // Whether `name` is `base`, "_" and anything further: one of the level's other folders. Where case is
    // ignored (names made on Windows), the comparison is of the lower-case forms.
    bool level_relative(std::string const& name, std::string const& base, bool ignores_case)
    {
        auto n = ignores_case ? lower_case(name) : name;
        auto b = ignores_case ? lower_case(base) : base;
        return n.size() > b.size() && n.compare(0, b.size(), b) == 0 && n[b.size()] == '_';
    }

    // Whether two paths of components name one folder, with the case rule of the system that made them.
    bool same_path(std::vector<std::string> const& a, std::vector<std::string> const& b, bool ignores_case)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](auto const& x, auto const& y) {
            return same_component(x, y, ignores_case);
        });
    }

    // Of the folder paths (each a parent's components and a name), the index of the main world.
    // `level_at` gives the level that a server.properties in a parent names, none when it has none;
    // `ignores_case` says, per path, whether the system that made it takes names of another case for one.
    std::size_t main_world(std::vector<std::vector<std::string>> const& paths,
        std::function<std::optional<std::string>(std::vector<std::string> const&)> const& level_at,
        std::vector<bool> const& ignores_case = {})
    {
        std::vector<WorldChoice> choices;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto const& c = paths[i];
            bool fold = i < ignores_case.size() && ignores_case[i];
            WorldChoice choice;
            choice.path = c;
            std::vector<std::string> parent(c.begin(), c.end() - 1);
            if (level_at)
                choice.named = level_at(parent) == c.back();
            choice.siblings = std::count_if(paths.begin(), paths.end(), [&](auto const& other) {
                return other.size() == c.size()
                    && same_path(parent, std::vector<std::string>(other.begin(), other.end() - 1), fold)
                    && level_relative(other.back(), c.back(), fold);
            });
            choices.push_back(std::move(choice));
        }
        std::size_t best = 0;
        for (std::size_t i = 1; i < choices.size(); ++i)
            if (better_world(choices[i], choices[best]))
                best = i;
        return best;
    }

    // A folder of the program's own that is removed with what it holds when it goes out of scope: a scratch
    // folder in the system's temporary folder, or a staging folder in the server folder (".tarnwick-TAG-PID-N"),
    // on the disk of the world folders, where a restore or an import is put together before the world is touched.
    // An empty path when it could not be made, with the reason in `error`.
    class OwnedFolder {
    public:
        static OwnedFolder scratch()
        {
            OwnedFolder made;
            auto pattern = (fs::temp_directory_path() / ".tarnwick-scratch-XXXXXX").string();
            if (::mkdtemp(pattern.data()))
                made.m_path = pattern;
            else
                made.m_error = error_text({ errno, std::system_category() });
            return made;
        }
        static OwnedFolder staging(fs::path const& server_folder, std::string_view tag)
        {
            OwnedFolder made;
            std::error_code ec;
            fs::create_directories(server_folder, ec);
            auto path = owned_temp_path(server_folder, tag);
            if (::mkdir(path.c_str(), 0755) == 0)
                made.m_path = std::move(path);
            else
                made.m_error = error_text({ errno, std::system_category() });
            return made;
        }
        OwnedFolder(OwnedFolder&& other) noexcept
            : m_path(std::exchange(other.m_path, {}))
            , m_error(std::move(other.m_error))
        {
        }
        OwnedFolder& operator=(OwnedFolder&&) = delete;
        OwnedFolder(OwnedFolder const&) = delete;
        OwnedFolder& operator=(OwnedFolder const&) = delete;
        ~OwnedFolder()
        {
            std::error_code ec;
            if (!m_path.empty())
                fs::remove_all(m_path, ec);
        }
        fs::path const& path() const { return m_path; }
        std::string const& error() const { return m_error; }

    private:
        OwnedFolder() = default;
        fs::path m_path;
        std::string m_error;
    };

    // The level that the server.properties at `parent` inside the archive names, by the program's own reader;
    // none when the archive holds no such file or it cannot be read out.
    std::optional<std::string> archive_level_at(fs::path const& archive, std::vector<EntryPath> const& entries,
        std::vector<std::string> const& parent, asio::thread_pool& pool)
    {
        auto wanted = parent;
        wanted.push_back("server.properties");
        bool held = std::any_of(entries.begin(), entries.end(), [&](auto const& entry) {
            auto components = safe_entry_components(entry.path);
            return components && *components == wanted;
        });
        if (!held)
            return std::nullopt;
        auto scratch = OwnedFolder::scratch();
        if (scratch.path().empty())
            return std::nullopt;
        ExtractOptions options;
        options.root = parent;
        options.accept = [](std::vector<std::string> const& c) { return c.size() == 1 && c[0] == "server.properties"; };
        if (!extract_archive(archive, scratch.path(), options, pool))
            return std::nullopt;
        return level_name(scratch.path());
    }

    // The level that a folder's own server.properties names; none when it has none.
    std::optional<std::string> folder_level(fs::path const& folder)
    {
        struct stat st { };
        if (::stat((folder / "server.properties").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        return level_name(folder);
    }

    // The level in an archive, for an import and a restore alike: the world that `archive_world_root` finds,
    // and every folder beside it whose name extends the world's with "_" (the Nether, the End and the level's
    // other folders), each compared with the case rule of the system that made its entries.
    Result<std::vector<MapPart>> archive_parts(
        fs::path const& source, std::vector<EntryPath> const& entries, asio::thread_pool& pool)
    {
        std::map<std::vector<std::string>, std::optional<std::string>> levels;
        auto level_at = [&](std::vector<std::string> const& parent) {
            auto it = levels.find(parent);
            if (it == levels.end())
                it = levels.emplace(parent, archive_level_at(source, entries, parent, pool)).first;
            return it->second;
        };
        auto root = archive_world_root(entries, level_at);
        if (!root)
            return fail("이 파일에는 마인크래프트 월드(level.dat)가 들어 있지 않아요");
        std::vector<MapPart> parts { { *root, {}, "" } };
        if (root->empty())
            return parts;
        std::vector<std::string> parent(root->begin(), root->end() - 1);
        auto const& base = root->back();
        for (auto const& entry : entries) {
            auto components = safe_entry_components(entry.path);
            if (!components || components->size() <= root->size())
                continue;
            std::vector<std::string> folder(
                components->begin(), components->begin() + static_cast<std::ptrdiff_t>(root->size()));
            std::vector<std::string> folder_parent(folder.begin(), folder.end() - 1);
            if (!same_path(folder_parent, parent, entry.ignores_case)
                || !level_relative(folder.back(), base, entry.ignores_case))
                continue;
            bool known = std::any_of(parts.begin(), parts.end(),
                [&](auto const& part) { return same_path(part.prefix, folder, entry.ignores_case); });
            if (known)
                continue;
            // A Windows name keeps its case there but not here: "World_Nether" beside "World" is the level's
            // "_nether".
            auto suffix = entry.ignores_case ? lower_case(folder.back()).substr(lower_case(base).size())
                                             : folder.back().substr(base.size());
            parts.push_back({ std::move(folder), {}, std::move(suffix) });
        }
        return parts;
    }

    Result<std::vector<MapPart>> folder_parts(fs::path const& source)
    {
        if (holds_level_dat(source))
            return std::vector<MapPart> { { {}, source, "" } };
        auto listing = list_folder(source);
        if (!listing)
            return std::move(listing).failure();
        std::vector<std::vector<std::string>> worlds;
        for (auto const& name : listing->names)
            if (holds_level_dat(source / name))
                worlds.push_back({ name });
        if (worlds.empty())
            return fail("이 폴더에는 마인크래프트 월드(level.dat)가 들어 있지 않아요");
        auto level = folder_level(source);
        auto const& name = worlds[main_world(worlds, [&](auto const&) { return level; })].back();
        // Every folder beside it whose name extends the world's with "_", as in an archive: the Nether, the End
        // and the level's other folders.
        std::vector<MapPart> parts { { {}, source / name, "" } };
        auto names = listing->names;
        std::sort(names.begin(), names.end());
        for (auto const& sibling : names) {
            struct stat st { };
            if (level_relative(sibling, name, false) && ::stat((source / sibling).c_str(), &st) == 0
                && S_ISDIR(st.st_mode))
                parts.push_back({ {}, source / sibling, sibling.substr(name.size()) });
        }
        return parts;
    }

    // Moves a staged part to its world folder: by a rename when the folder is gone (the deletion removed it),
    // else (a world folder that is a link, emptied where it leads, or another disk) by a copy of its files.
    Status place_staged(fs::path const& staged, fs::path const& destination)
    {
        struct stat st { };
        if (::lstat(destination.c_str(), &st) != 0 && errno == ENOENT
            && ::rename(staged.c_str(), destination.c_str()) == 0)
            return {};
        // By handles: a world nested past the path limit comes back whole.
        return copy_plain_folder(staged, destination);
    }

    // Reads every part of the map into its own folder of `staging`, in the parts' order: from the archive, or
    // copied from the source folder.
    Result<std::vector<fs::path>> stage_parts(fs::path const& source, bool archive, std::vector<MapPart> const& parts,
        fs::path const& staging, asio::thread_pool& pool, JobNotes& notes)
    {
        std::vector<fs::path> staged;
        for (auto const& part : parts) {
            staged.push_back(staging / std::to_string(staged.size()));
            Status read;
            if (archive) {
                ExtractOptions options;
                options.root = part.prefix;
                read = extract_archive(source, staged.back(), options, pool);
            } else {
                read = copy_folder(part.folder, staged.back(), notes.not_imported);
            }
            if (!read)
                return std::move(read).failure();
        }
        return staged;
    }

    // Replaces the world with the staged parts: the "before-*" archive, the deletion, then each part moved to its
    // folder under the current level's name (a backup taken under another `level-name` is still the world the
    // game reads). A failure after the deletion says with `failed` which archive holds the previous world.
    Status replace_with_staged(fs::path const& folder, std::string reason, std::vector<MapPart> const& parts,
        std::vector<fs::path> const& staged, std::string_view failed, asio::thread_pool& pool, JobNotes& notes)
    {
        auto before = backup_before(folder, std::move(reason), pool, notes);
        if (!before)
            return before.failure();
        auto deleted = delete_world(folder, notes);
        if (!deleted)
            return after_deletion(deleted.failure(), *before);
        auto level = level_name(folder);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            auto placed = place_staged(staged[i], folder / (level + parts[i].suffix));
            if (!placed)
                return after_deletion(std::move(placed).failure().wrap(std::string(failed)), *before);
        }
        return {};
    }

    // The archive is read whole into a staging folder before the world is touched, as an import reads its map: a
    // damaged entry anywhere in it fails the restore with the world as it was and no "before-restore" archive.
    // Only what lies inside the archive's level comes back: an archive placed in "backups" by hand cannot replace
    // the server's own files.
    Status restore_world(fs::path const& folder, std::string const& file_name, asio::thread_pool& pool, JobNotes& notes)
    {
        auto archive = folder / "backups" / file_name;
        struct stat st { };
        // Only a regular file is read: opening a pipe would wait for a writer.
        if (::stat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail("백업 파일이 없어요");
        // A broken archive, or one without a world, is found before anything changes. The world is found as an
        // import finds it, so an archive made by hand (a world's contents, a whole server folder) comes back as
        // the level too.
        auto entries = read_entry_paths(archive);
        if (!entries)
            return entries.failure().wrap("백업을 풀지 못했어요");
        // An archive without a single file is the backup of an empty world: restoring it leaves no world.
        bool holds_files = std::any_of(entries->begin(), entries->end(), [](auto const& entry) {
            auto components = safe_entry_components(entry.path);
            return components && !components->empty() && entry.path.back() != '/';
        });
        auto parts = holds_files ? archive_parts(archive, *entries, pool) : std::vector<MapPart> {};
        if (!parts)
            return std::move(parts).failure();
        TRY_STATUS(check_before_change(folder));

        auto staging = OwnedFolder::staging(folder, "restore");
        if (staging.path().empty())
            return fail("백업을 풀지 못했어요", folder.string() + ": " + staging.error());
        auto staged = stage_parts(archive, true, *parts, staging.path(), pool, notes);
        if (!staged)
            return std::move(staged).failure().wrap("백업을 풀지 못했어요");
        if (!parts->empty() && !holds_level_dat(staged->front()))
            return fail(
                "이 파일에는 마인크래프트 월드(level.dat)가 들어 있지 않아요", "level.dat could not be read as a file");
        return replace_with_staged(folder, "before-restore", *parts, *staged, "백업을 풀지 못했어요", pool, notes);
    }

    // Reads the whole map into a staging folder first: whatever can fail in reading it (a damaged archive, a
    // file that cannot be read, a source that holds no world once its links are read) fails before the
    // "before-import" archive and before any world folder is deleted. Only then is the world replaced, by
    // moving the staged parts into place.
    Status import_world(fs::path const& folder, fs::path const& source, asio::thread_pool& pool, JobNotes& notes)
    {
        struct stat st { };
        bool archive = ::stat(source.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        std::vector<MapPart> parts;
        if (archive) {
            if (!has_zip_extension(source) || !S_ISREG(st.st_mode))
                return fail("zip 파일이나 월드 폴더를 골라 주세요");
            if (overlaps_server(source, folder))
                return fail("이 서버 폴더 안에 있는 월드는 가져올 수 없어요");
            auto entries = read_entry_paths(source);
            if (!entries)
                return std::move(entries).failure();
            auto found = archive_parts(source, *entries, pool);
            if (!found)
                return std::move(found).failure();
            parts = std::move(*found);
        } else {
            auto found = folder_parts(source);
            if (!found)
                return std::move(found).failure();
            parts = std::move(*found);
            for (auto const& part : parts)
                if (overlaps_server(part.folder, folder))
                    return fail("이 서버 폴더 안에 있는 월드는 가져올 수 없어요");
        }
        TRY_STATUS(check_before_change(folder));
        auto const read_failed = archive ? "맵 파일을 풀지 못했어요" : "맵 폴더를 복사하지 못했어요";

        auto staging = OwnedFolder::staging(folder, "import");
        if (staging.path().empty())
            return fail(read_failed, folder.string() + ": " + staging.error());
        auto staged = stage_parts(source, archive, parts, staging.path(), pool, notes);
        if (!staged)
            return std::move(staged).failure().wrap(read_failed);
        // A level.dat that was a link to nothing, or a pipe, is no world once read.
        if (!holds_level_dat(staged->front()))
            return fail(archive ? "이 파일에는 마인크래프트 월드(level.dat)가 들어 있지 않아요"
                                : "이 폴더에는 마인크래프트 월드(level.dat)가 들어 있지 않아요",
                "level.dat could not be read as a file");
        return replace_with_staged(folder, "before-import", parts, *staged, read_failed, pool, notes);
    }

    // Removes the staging folders that an import or a restore cut short by a crash or a power cut left in the
    // server folder (".tarnwick-import-PID-N", ".tarnwick-restore-PID-N"): a copy of a map or of an archive's
    // level, never the user's world, which the "before-*" archive holds from the moment the world is touched.
    // Called only while the operation holds the server folder's lock, which every import and restore holds for
    // as long as its staging folder exists, so none of them belongs to a running copy of the program; where the
    // file system keeps no locks, they stay. Only folders of this user, never a link.
    void remove_crashed_staging(fs::path const& folder)
    {
        auto listing = list_folder(folder);
        if (!listing)
            return;
        for (auto const& name : listing->names) {
            if (!owned_temp_pid(name)
                || !(name.starts_with(".tarnwick-import-") || name.starts_with(".tarnwick-restore-")))
                continue;
            auto path = folder / name;
            struct stat st { };
            if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
                continue;
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }

    // The frame of the three commands: the guard, the job on the blocking pool, `busy` cleared after it, and
    // the files that the "before-*" archive left out named in the console.
    template <typename F> awaitable<Status> guarded(Core& core, F job)
    {
        CO_TRY_ASSIGN(auto operation, co_await begin_world_operation(core));
        auto notes = std::make_shared<JobNotes>();
        auto bound = [path = operation.folder, locked = operation.hold && operation.hold->lock.held(), notes,
                         job = std::move(job)]() mutable {
            if (locked)
                remove_crashed_staging(path);
            return job(path, *notes);
        };
        auto result = co_await run_job<Status>(core, std::move(bound));
        co_await end_world_operation(core, operation);
        co_await log_left_out(core, notes->left_out);
        for (auto const& link : notes->erased_links)
            co_await push_log(
                core, "[Tarnwick] 백업에 넣지 않은 링크는 링크만 지웠어요(가리키던 곳은 그대로예요): " + link);
        co_await log_left_out(core, notes->not_imported, "가져오지 않은 파일");
        if (!result)
            co_return std::move(result).failure();
        co_return std::move(*result);
    }

} // namespace

std::optional<std::vector<std::string>> archive_world_root(std::vector<EntryPath> const& entries,
    std::function<std::optional<std::string>(std::vector<std::string> const&)> const& level_at)
{
    // The folders holding a level.dat at the shallowest depth, one each (names of another case made on
    // Windows are one folder there).
    std::vector<std::vector<std::string>> shallowest;
    std::vector<bool> ignores_case;
    for (auto const& entry : entries) {
        auto components = safe_entry_components(entry.path);
        if (!components || components->empty() || components->back() != "level.dat")
            continue;
        components->pop_back();
        if (!shallowest.empty() && components->size() > shallowest.front().size())
            continue;
        if (!shallowest.empty() && components->size() < shallowest.front().size()) {
            shallowest.clear();
            ignores_case.clear();
        }
        bool known = std::any_of(shallowest.begin(), shallowest.end(),
            [&](auto const& held) { return same_path(held, *components, entry.ignores_case); });
        if (!known) {
            shallowest.push_back(std::move(*components));
            ignores_case.push_back(entry.ignores_case);
        }
    }
    if (shallowest.empty())
        return std::nullopt;
    if (shallowest.front().empty())
        return shallowest.front();
    return shallowest[main_world(shallowest, level_at, ignores_case)];
}

awaitable<Status> world_restore(Core& core, std::string file_name)
{
    if (!parse_backup_name(file_name))
        co_return fail("백업 파일 이름이 올바르지 않아요");
    auto& pool = core.blocking;
    auto job = [file_name, &pool](
                   fs::path const& folder, JobNotes& notes) { return restore_world(folder, file_name, pool, notes); };
    co_return co_await guarded(core, std::move(job));
}

awaitable<Status> world_reset(Core& core, std::string seed, bool flat)
{
    std::string trimmed(trim_white_space(seed));
    auto points = decode_utf8(trimmed);
    auto count = points ? points->size() : trimmed.size();
    if (count > max_seed_code_points || trimmed.find_first_of("\r\n") != std::string::npos)
        co_return fail("시드가 너무 길어요");
    auto& pool = core.blocking;
    auto job = [&core, trimmed, flat, &pool](fs::path const& folder, JobNotes& notes) {
        return reset_world(core, folder, trimmed, flat, pool, notes);
    };
    co_return co_await guarded(core, std::move(job));
}

awaitable<Status> world_import(Core& core, std::string path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        co_return fail("고른 파일이나 폴더를 찾을 수 없어요");
    auto& pool = core.blocking;
    fs::path source(path);
    auto job = [source, &pool](
                   fs::path const& folder, JobNotes& notes) { return import_world(folder, source, pool, notes); };
    co_return co_await guarded(core, std::move(job));
}

} // namespace tarnwick::world
