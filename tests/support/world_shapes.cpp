/*
 * Builds test server folders on disk and describes folders so that runs can be compared. A
 * Generator driven by an Rng lays out server folders, worlds, links, zip archives and import
 * sources under a data folder and a second "disk" folder. It records what it made as description
 * lines and as expected world files with their digests. The inspection helpers walk folders
 * through open handles (openat and fstatat with no-follow flags), so nesting deeper than the
 * system's path limit still works. They record snapshots, collect world files, find leftover
 * temporary names and remove trees, and first_difference compares two snapshots.
 */
#include "support/world_shapes.hpp"

#include "support/support.hpp"
#include "support/zip_builder.hpp"
#include "world/archive.hpp"
#include "world/archive_io.hpp"
#include "world/backups.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace tarnwick::test {

using world::archive_io::Fd;

// Not a cryptographic hash: the byte count, a colon, then std::hash in hex. Equal digests only
// suggest equal bytes, and the hash part depends on the standard library build, so digests are
// comparable only within one build.
std::string digest(std::string const& bytes)
{
    std::ostringstream out;
    out << bytes.size() << ":" << std::hex << std::hash<std::string> {}(bytes);
    return out.str();
}

// Bytes that look like game data of a given size: runs of repeated sectors between random ones.
std::string game_bytes(Rng& rng, std::size_t size)
{
    // Every result starts with the same three bytes. When size is under three, the resize below
    // cuts into them; size 0 gives an empty string.
    std::string out = "\x1f\x8b\x08";
    while (out.size() < size) {
        // Each run of up to 512 bytes is either random bytes or the word "sector" repeated, so the
        // data is partly repetitive and partly noise.
        bool random = rng.chance(40);
        for (int i = 0; i < 512 && out.size() < size; ++i)
            out.push_back(random ? static_cast<char>(rng.next()) : static_cast<char>("sector"[i % 6]));
    }
    // A no-op when size is at least three, since the loop stops exactly at size. It only trims the
    // fixed start for smaller sizes.
    out.resize(size);
    return out;
}

// Creates missing parent folders and truncates any existing file. Write failures are not reported
// to the caller.
void put(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Falls back to the path as given when it does not exist or cannot be resolved, so comparisons
// through inside() still work on missing or broken paths.
fs::path canonical_or_self(fs::path const& path)
{
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    return ec ? path : out;
}

// An empty outer means "no place", so nothing lies inside it. This lets callers pass {} as
// backups_place to turn the backups exclusion off.
bool inside(fs::path const& inner, fs::path const& outer) { return !outer.empty() && path_within(inner, outer); }

namespace {

    // O_NOFOLLOW with O_DIRECTORY makes opening a link fail, so walks descend only through real
    // folders unless they deliberately open a link's resolved target.
    constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

    // The walks below go from folder to folder by handles, so a world nested past the longest path the system
    // accepts is read like any other; a path is used only to follow a link, and links lie near the top.
    Fd open_below(int folder, std::string const& name) { return Fd(::openat(folder, name.c_str(), folder_flags)); }

    // Sorted so that snapshot keys, walk order and removal order are the same on every run. A
    // folder that cannot be listed yields no names rather than an error.
    std::vector<std::string> names_in(int folder)
    {
        auto listing = list_open_folder(folder, "");
        if (!listing)
            return {};
        std::sort(listing->names.begin(), listing->names.end());
        return std::move(listing->names);
    }

    // AT_SYMLINK_NOFOLLOW reports a link as a link rather than its target. An entry removed
    // between listing and this call gives nullopt, and every caller then skips it.
    std::optional<struct stat> entry_status(int folder, std::string const& name)
    {
        struct stat st { };
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::nullopt;
        return st;
    }

    std::string digest_at(int folder, std::string const& name)
    {
        // O_NONBLOCK keeps opening a pipe from hanging, and O_NOFOLLOW turns a link into
        // "<unreadable>". The read loop stops at end of file or at the first error, so a mid-read
        // error digests the bytes read so far.
        Fd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file)
            return "<unreadable>";
        std::string bytes;
        char buffer[16384];
        for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(n));
        return digest(bytes);
    }

    // Reads the link itself, not its target. On error the text is empty rather than an exception.
    std::string link_text(fs::path const& path)
    {
        std::error_code ec;
        return fs::read_symlink(path, ec).string();
    }

    // Records every entry under its relative key: "d" for a folder, "l:" plus the link text for a
    // link (never followed), and "f:" plus a digest for anything else, including pipes. Files
    // named tarnwick.json are left out at every depth, so rewriting one never shows as a
    // difference.
    void snap(
        Snapshot& out, int folder, fs::path const& path, std::string const& prefix, std::vector<fs::path> const& skip)
    {
        for (auto const& name : names_in(folder)) {
            auto entry = path / name;
            auto key = prefix + name;
            // skip entries are compared with the path as the walk spells it (folder joined with
            // names), not with resolved paths, so a skip path must be spelled the same way.
            if (std::any_of(skip.begin(), skip.end(), [&](auto const& s) { return inside(entry, s); }))
                continue;
            auto st = entry_status(folder, name);
            if (!st)
                continue;
            if (S_ISLNK(st->st_mode)) {
                out[key] = "l:" + link_text(entry);
            } else if (S_ISDIR(st->st_mode)) {
                out[key] = "d";
                // A folder that cannot be opened is still recorded as "d", just without its
                // contents.
                if (auto below = open_below(folder, name))
                    snap(out, below.get(), entry, key + "/", skip);
            } else if (name != "tarnwick.json") {
                out[key] = "f:" + digest_at(folder, name);
            }
        }
    }

} // namespace

// The root is opened without O_NOFOLLOW, so a link passed as the folder itself is followed once.
// An unopenable root gives an empty snapshot.
Snapshot snapshot(fs::path const& folder, std::vector<fs::path> const& skip)
{
    Snapshot out;
    if (Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root)
        snap(out, root.get(), folder, "", skip);
    return out;
}

// Reports only the first difference, in key order: missing and changed keys first, then new keys.
// An empty result means equal. Example: before {"a":"d","a/b":"f:…"}, after {"a":"d"} gives "a/b
// is gone".
std::string first_difference(Snapshot const& before, Snapshot const& after)
{
    for (auto const& [path, what] : before) {
        auto it = after.find(path);
        if (it == after.end())
            return path + " is gone";
        if (it->second != what)
            return path + " changed (" + what + " -> " + it->second + ")";
    }
    for (auto const& [path, what] : after)
        if (!before.count(path))
            return path + " appeared";
    return {};
}

namespace {

    // `folder` is open; `real` is where it lies with every link resolved, `path` the way the walk reached it.
    void walk_files(Files& out, int folder, fs::path const& real, fs::path const& path, std::string const& prefix,
        fs::path const& backups_place, bool top, bool enter_links, InnerLinks inner, std::vector<fs::path>& walking);

} // namespace

// Starts a walk at the folder's resolved path with an empty stack of folders in progress. Results
// are added to out under prefix plus each relative path, with digests as values.
void add_files(Files& out, fs::path const& folder, std::string const& prefix, fs::path const& backups_place, bool top,
    bool enter_links, InnerLinks inner)
{
    // Holds the resolved path of each folder on the current descent. walk_files uses it to refuse
    // links that lead back into the walk.
    std::vector<fs::path> walking;
    if (Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root)
        walk_files(out, root.get(), canonical_or_self(folder), folder, prefix, backups_place, top, enter_links, inner,
            walking);
}

namespace {

    // Pushes its own resolved path on entry and pops it on exit, so walking always mirrors the
    // current chain of folders. top marks the first level, where the backups folder and config
    // files get special treatment.
    void walk_files(Files& out, int folder, fs::path const& real, fs::path const& path, std::string const& prefix,
        fs::path const& backups_place, bool top, bool enter_links, InnerLinks inner, std::vector<fs::path>& walking)
    {
        walking.push_back(real);
        std::error_code ec;
        for (auto const& name : names_in(folder)) {
            auto entry = path / name;
            // Only at the first level: backups is scanned by path, without descending. Only the
            // user's regular files are kept: links, archive names that parse_backup_name accepts,
            // ".part" files and ".tarnwick-" temporaries are all skipped.
            if (top && name == "backups") {
                // The user's own files among the archives.
                for (auto b = fs::directory_iterator(entry, ec); !ec && b != fs::directory_iterator();
                     b.increment(ec)) {
                    auto file = b->path().filename().string();
                    if (!fs::is_regular_file(b->symlink_status()) || world::parse_backup_name(file)
                        || file.ends_with(".part") || file.rfind(".tarnwick-", 0) == 0)
                        continue;
                    auto bytes = read_file(b->path());
                    // The key keeps the "backups/" part, so a user file there is told apart from a
                    // world file of the same name.
                    out[prefix + "backups/" + file] = bytes ? digest(*bytes) : "<unreadable>";
                }
                ec.clear();
                continue;
            }
            // Server config, properties and the own-backups record are not world files, but only
            // at the first level; a file of the same name deeper down is kept.
            if (top && (name == "tarnwick.json" || name == "server.properties" || name == world::own_backups_record))
                continue;
            // The lock file and the program's temporaries are skipped at every depth, so a running
            // server or an interrupted write does not change the result.
            if (name == "session.lock" || name.rfind(".tarnwick-", 0) == 0)
                continue;
            auto st = entry_status(folder, name);
            if (!st)
                continue;
            if (S_ISLNK(st->st_mode)) {
                // Links at the first level follow enter_links, while deeper links follow the inner
                // policy.
                bool enter = top ? enter_links : inner == InnerLinks::Follow;
                auto target = canonical_or_self(entry);
                // Past the top, a link that holds the backups folder or leads back into the walk is passed over.
                bool loops = !top
                    && (inside(backups_place, target)
                        || std::any_of(walking.begin(), walking.end(),
                            [&](auto const& w) { return inside(w, target) || inside(target, w); }));
                // A link into the backups place is never entered, even at the first level. Its
                // target is opened by path, the one place a walk leaves handles.
                if (enter && fs::is_directory(entry, ec) && !inside(target, backups_place) && !loops)
                    if (Fd below(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); below)
                        walk_files(out, below.get(), target, entry, prefix + name + "/", backups_place, false,
                            enter_links, inner, walking);
                ec.clear();
                continue;
            }
            if (S_ISDIR(st->st_mode)) {
                // The resolved path is compared with backups_place, so a backups folder is
                // excluded even when the walk reached it through a linked parent.
                if (!inside(real / name, backups_place))
                    if (auto below = open_below(folder, name))
                        walk_files(out, below.get(), real / name, entry, prefix + name + "/", backups_place, false,
                            enter_links, inner, walking);
            } else if (S_ISREG(st->st_mode)) {
                // Only regular files are recorded; pipes, sockets and devices are ignored, unlike
                // in snap.
                out[prefix + name] = digest_at(folder, name);
            }
        }
        // Because of this pop, a folder outside the walk that is reached through two sibling links
        // is walked under each link's name.
        walking.pop_back();
    }

    // Collects every entry named ".tarnwick-*" or "*.part" at any depth, folders included, and
    // also descends through links to folders. seen stops the search from revisiting a folder, so
    // cycles of links end.
    void find_leftovers(
        std::vector<fs::path>& out, int folder, fs::path const& real, fs::path const& path, std::set<fs::path>& seen)
    {
        // insert reports false for a resolved path already visited. A link back to the root
        // therefore stops at once.
        if (!seen.insert(real).second)
            return;
        for (auto const& name : names_in(folder)) {
            auto entry = path / name;
            // Recorded before the status check, so a leftover name is reported even if it vanishes
            // or cannot be checked afterwards.
            if (name.starts_with(".tarnwick-") || name.ends_with(".part"))
                out.push_back(entry);
            auto st = entry_status(folder, name);
            if (!st)
                continue;
            if (S_ISDIR(st->st_mode)) {
                if (auto below = open_below(folder, name))
                    find_leftovers(out, below.get(), real / name, entry, seen);
            } else if (S_ISLNK(st->st_mode)) {
                // The link's resolved target is opened with O_DIRECTORY, so links to files or to
                // missing places fail here and are skipped.
                auto target = canonical_or_self(entry);
                if (Fd below(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); below)
                    find_leftovers(out, below.get(), target, entry, seen);
            }
        }
    }

    // Depth-first through handles, so trees deeper than the path limit can be removed. Links are
    // removed as entries and never followed, because entry_status does not follow them. Every
    // failure is ignored.
    void remove_below(int folder)
    {
        for (auto const& name : names_in(folder)) {
            auto st = entry_status(folder, name);
            if (st && S_ISDIR(st->st_mode)) {
                if (auto below = open_below(folder, name))
                    remove_below(below.get());
                ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
            } else {
                ::unlinkat(folder, name.c_str(), 0);
            }
        }
    }

} // namespace

std::vector<fs::path> program_leftovers(fs::path const& folder)
{
    std::vector<fs::path> out;
    std::set<fs::path> seen;
    if (Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root)
        find_leftovers(out, root.get(), canonical_or_self(folder), folder, seen);
    return out;
}

// The root is opened with O_NOFOLLOW, so when the folder is itself a link the target's contents
// stay and only the link is removed by fs::remove. Errors are swallowed.
void remove_tree(fs::path const& folder)
{
    if (Fd root(::open(folder.c_str(), folder_flags)); root)
        remove_below(root.get());
    std::error_code ec;
    fs::remove(folder, ec);
}

// True for the base name itself or the base followed by '_' and more. For base "world": "world"
// and "world_nether" match, while "world2", "worlds" and "World" do not.
bool extends(std::string const& name, std::string const& base)
{
    return name == base
        || (name.size() > base.size() && name.compare(0, base.size(), base) == 0 && name[base.size()] == '_');
}

// The world folders of a level (the level's folder and its "_" relatives, links to folders included).
std::vector<std::string> world_folder_names(fs::path const& folder, std::string const& level)
{
    // fs::is_directory follows links, so a link to a folder counts as a world folder. The results
    // are sorted for a stable order.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (extends(name, level) && fs::is_directory(it->path(), ec))
            out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Each file is tagged with its folder's suffix after the level name (level "world", folder
// "world_nether" gives "_nether"), its path inside that folder, and its digest. When names is
// given, it also gets "folder/path" keys. top is false, so the backups and config rules do not
// apply, but link-loop checks do from the start.
std::set<WorldFile> world_files(
    fs::path const& folder, std::string const& level, fs::path const& backups_place, Files* names)
{
    std::set<WorldFile> out;
    for (auto const& name : world_folder_names(folder, level)) {
        Files files;
        add_files(files, canonical_or_self(folder / name), "", backups_place, false, true, InnerLinks::Follow);
        for (auto const& [path, d] : files) {
            out.insert({ name.substr(level.size()), path, d });
            if (names)
                (*names)[name + "/" + path] = d;
        }
    }
    return out;
}

// An archive's entries, name to digest; read once per file version (archives never change once named).
Files const& archive_entries(fs::path const& path)
{
    // The cache key is the path plus inode, size and modification time to the nanosecond, so a
    // file replaced at the same path is read again. When stat fails, the bare path is the key.
    static std::mutex mutex;
    static std::map<std::string, Files> cache;
    struct stat st { };
    std::string key = path.string();
    if (::stat(path.c_str(), &st) == 0)
        key += "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|"
            + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // The lock is taken after stat and held for the whole read, so concurrent callers read
    // archives one at a time.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    Files entries;
    int code = 0;
    // An archive that cannot be opened gives an empty entry map, and that empty result is cached
    // as well.
    if (zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code)) {
        auto count = zip_get_num_entries(z, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t zs;
            if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &zs) != 0)
                continue;
            std::string name = zs.name;
            // Names ending in '/' are folder entries and hold no data.
            if (!name.empty() && name.back() == '/')
                continue;
            std::string bytes(zs.size, '\0');
            zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
            if (!f)
                continue;
            auto n = zip_fread(f, bytes.data(), zs.size);
            zip_fclose(f);
            // An entry that reads short is left out rather than recorded with the digest of
            // partial bytes.
            if (n == static_cast<zip_int64_t>(zs.size))
                entries[name] = digest(bytes);
        }
        // zip_discard closes the archive without writing anything back.
        zip_discard(z);
    }
    // Keeps the cache bounded by emptying it entirely once it holds more than 4096 keys.
    if (cache.size() > 4096)
        cache.clear();
    return cache[key] = std::move(entries);
}

// The archives of a backups folder by name, each with what identifies the file (a replaced file differs).
std::map<std::string, std::string> archives_in(fs::path const& backups)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(backups, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!world::parse_backup_name(name))
            continue;
        struct stat st { };
        if (::stat(it->path().c_str(), &st) != 0)
            continue;
        out[name] = std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|"
            + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
}

// One key=value line per pair after a header comment line, in the given order. Nothing is escaped,
// so a value holding '=' or a newline is written raw.
std::string properties_text(std::vector<std::pair<std::string, std::string>> const& entries)
{
    std::string out = "#Minecraft server properties\n";
    for (auto const& [key, value] : entries)
        out += key + "=" + value + "\n";
    return out;
}

namespace {

    // Holds references to the Rng and to the set of left-out shapes, so both must outlive the
    // Generator; make_shape keeps it alive only for one call.
    class Generator {
    public:
        Generator(Rng& rng, fs::path data, fs::path disk, std::set<std::string> const& left_out)
            : m_rng(rng)
            , m_data(std::move(data))
            , m_disk(std::move(disk))
            , m_left_out(left_out)
        {
        }

        // A left-out shape returns false without drawing from the Rng, so leaving one shape out
        // shifts every later random choice.
        bool use(std::string const& shape, int percent)
        {
            if (m_left_out.count(shape))
                return false;
            return m_rng.chance(percent);
        }

        // Builds the servers first, then an optional deep path, then the import sources. Every
        // step appends its own description to shape.lines.
        Shape make()
        {
            Shape shape;
            auto add = [&](std::string folder, std::int64_t id, std::string slug) {
                shape.servers.push_back(make_server(std::move(folder), id, std::move(slug), shape.lines));
            };
            // alpha is always created first, which is why the hand-made copy below can take
            // shape.servers.front().
            add("alpha", 7, "alpha");
            if (use("renamed-folder", 30))
                add(m_rng.chance(50) ? "delta-2024" : "delta \xec\x98\x9b\xeb\x82\xa0", 11, "delta");
            // Two folders share a slug but have different ids.
            if (use("shared-slug", 30)) {
                add("gamma", 9, "gamma");
                add("gamma-old", 10, "gamma");
            }
            bool copied = use("hand-made-copy", 30);
            if (copied) {
                // The copy keeps alpha's config, id and slug, but not its folder. The source is
                // resolved so a server folder behind a link is copied from its real place, and
                // copy_symlinks keeps links inside as links.
                auto copy = shape.servers.front();
                copy.folder = m_rng.chance(50) ? "alpha - copy" : "alpha.old";
                fs::copy(canonical_or_self(m_data / "servers/alpha"), m_data / "servers" / copy.folder,
                    fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                shape.servers.push_back(copy);
                shape.lines.push_back(copy.folder + ": a hand-made copy of alpha (id 7, slug alpha)");
            }
            if (use("deep-path", 20)) {
                // One server's world nests folders until a file lies past the longest path the system accepts
                // (made after the hand-made copy, which is copied by paths).
                auto& s = shape.servers[m_rng.below(shape.servers.size() - (copied ? 1 : 0))];
                // Resolved so a world behind a link is nested in its real place. When the server
                // got no world, or the world is not a folder, nothing is nested and no line is
                // added.
                auto place = canonical_or_self(m_data / "servers" / s.folder / s.level);
                std::error_code ec;
                if (fs::is_directory(place, ec))
                    if (auto bytes = nest_deep(place))
                        shape.lines.push_back(s.folder + ": " + s.level + "/data holds a file past "
                            + std::to_string(*bytes) + " bytes of path");
            }
            make_sources(shape);
            return shape;
        }

    private:
        // Folders of 100-byte names below `place`/data, made by handles, with a file of game data at the bottom
        // and one halfway down; answers how long the bottom file's full path is. Nothing when `place` is no folder.
        std::optional<std::size_t> nest_deep(fs::path const& place)
        {
            // O_NOFOLLOW on the starting folder means a place that is a link fails with nothing
            // made; callers pass a resolved path.
            Fd current(::open(place.c_str(), folder_flags));
            if (!current)
                return std::nullopt;
            std::size_t length = place.string().size();
            std::vector<std::string> names { "data" };
            // Each deep name joins a number from 10 to 49 with 93 copies of one letter. The
            // numbers keep names distinct, and the letter cycles through the alphabet.
            for (int i = 0; i < 40; ++i)
                names.push_back(
                    "deep-" + std::to_string(10 + i) + "-" + std::string(93, static_cast<char>('a' + i % 26)));
            for (std::size_t i = 0; i < names.size(); ++i) {
                ::mkdirat(current.get(), names[i].c_str(), 0755);
                current = open_below(current.get(), names[i]);
                if (!current)
                    return std::nullopt;
                length += names[i].size() + 1;
                // With 41 names, the halfway file goes in the folder at index 20 and the bottom
                // file in the folder at index 40.
                if (i == names.size() / 2 || i + 1 == names.size()) {
                    auto name = i + 1 == names.size() ? "r.0.0.mca" : "halfway.dat";
                    auto bytes = game_bytes(m_rng, 200 + m_rng.below(3000));
                    Fd file(::openat(current.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                    // A failed open or a short write abandons the nest; folders already made stay
                    // on disk.
                    if (!file || ::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
                        return std::nullopt;
                }
            }
            // Counts place, each "/name" step, and the bottom file's "/r.0.0.mca".
            return length + std::string_view("/r.0.0.mca").size();
        }

        // One world folder's files as the game writes them; `dimensions` adds the Nether and the End inside it.
        void world(fs::path const& place, bool dimensions, std::string& said)
        {
            put(place / "level.dat", game_bytes(m_rng, 200 + m_rng.below(900)));
            put(place / "level.dat_old", game_bytes(m_rng, 200 + m_rng.below(900)));
            put(place / "session.lock", "\xe2\x98\x83");
            put(place / "region/r.0.0.mca", game_bytes(m_rng, 2000 + m_rng.below(30000)));
            // The size can be zero, giving an empty region file.
            put(place / "region/r.-1.0.mca", game_bytes(m_rng, m_rng.below(5000)));
            put(place / "playerdata/0f3c9a1e-4d2b-4c8e-9a77-2b1c5d6e7f80.dat", game_bytes(m_rng, 300));
            put(place / "data/raids.dat", game_bytes(m_rng, 90));
            if (dimensions) {
                put(place / "DIM-1/region/r.0.0.mca", game_bytes(m_rng, 1000 + m_rng.below(8000)));
                put(place / "DIM1/region/r.0.0.mca", game_bytes(m_rng, 1000 + m_rng.below(8000)));
                // A lock file inside a dimension folder; walk_files skips such files at every
                // depth.
                put(place / "DIM-1/session.lock", "x");
            }
            if (use("non-ascii-names", 40)) {
                put(place / "data/\xec\xa7\x80\xeb\x8f\x84_0.dat", game_bytes(m_rng, 120));
                // The search strings are prefixes of the appended tags, so a tag found once is not
                // added again.
                if (said.find(", non-ASCII names") == std::string::npos)
                    said += ", non-ASCII names";
            }
            if (use("odd-names", 20)) {
                for (auto const* name :
                    { "data/-dash.dat", "data/colon:name.dat", "data/ spaced .dat", "data/#%&.dat" })
                    put(place / name, game_bytes(m_rng, 50));
                if (said.find(", odd names") == std::string::npos)
                    said += ", odd names";
            }
            if (use("backslash-names", 10)) {
                put(place / "data/a\\b.dat", game_bytes(m_rng, 50));
                if (said.find(", a backslash") == std::string::npos)
                    said += ", a backslash in a name";
            }
            // Adds an empty folder and a zero-byte file.
            if (use("empty-folders", 40)) {
                fs::create_directories(place / "poi");
                put(place / "data/empty.dat", "");
                if (said.find(", empty folders") == std::string::npos)
                    said += ", empty folders";
            }
        }

        // Writes a whole server folder under m_data/servers and returns its shape. Exactly one
        // description line per server is appended to lines at the end.
        ServerShape make_server(std::string folder, std::int64_t id, std::string slug, std::vector<std::string>& lines)
        {
            ServerShape s;
            s.folder = folder;
            auto dir = m_data / "servers" / folder;
            std::string moved;
            // The whole server folder becomes a link to a folder on m_disk, so every later path
            // under dir goes through that link.
            if (use("server-folder-link", 10)) {
                // The whole server moved to another disk, a link left in its place.
                fs::create_directories(m_disk / ("server-" + folder));
                fs::create_directory_symlink(m_disk / ("server-" + folder), dir);
                moved = ", the server folder behind a link";
            } else {
                fs::create_directories(dir);
            }
            auto kind
                = m_rng.pick<std::string>({ "vanilla", "fabric", "paper", "purpur", "spigot", "forge", "neoforge" });
            s.config.id = id;
            s.config.slug = slug;
            s.config.name = "Server " + std::to_string(id);
            s.config.kind = kind;
            s.config.version = "1.21.4";
            s.config.java_major = 21;
            s.config.memory_mb = 2048;
            s.config.launch = { "-jar", kind + ".jar", "--nogui" };
            // The config is written before anything else. snap leaves tarnwick.json out, so its
            // content never shows in snapshots.
            put(dir / "tarnwick.json", server::server_config_text(s.config));
            std::string said = folder + ": " + kind + ", id " + std::to_string(id) + ", slug " + slug + moved;

            std::vector<std::string> names
                = { "world", "world", "world_2", "Survival Island", "\xec\x9b\x94\xeb\x93\x9c" };
            s.level = use("custom-level-name", 40) ? m_rng.pick(names) : "world";
            s.levels = { s.level };
            if (use("level-switch", 40)) {
                // The second level is "world_2" when the current level is "world", and "world"
                // otherwise.
                auto other = s.level == "world" ? "world_2" : "world";
                s.levels.push_back(other);
            }
            said += ", level-name " + s.level;
            s.properties = { { "motd", s.config.name }, { "level-seed", "" }, { "difficulty", "easy" },
                { "gamemode", "survival" }, { "max-players", "20" }, { "white-list", "false" },
                { "view-distance", "10" } };
            // A level other than "world" always gets a level-name line. A "world" level gets one
            // only half the time, so some servers have no level-name line at all. The line goes at
            // index 1, after motd.
            if (s.level != "world" || m_rng.chance(50)) {
                // Spaces around the value are the game's to trim.
                auto value = use("level-name-spaces", 20) ? "  " + s.level + " " : s.level;
                s.properties.insert(s.properties.begin() + 1, { "level-name", value });
            }
            // server.properties becomes a file link to a user folder on m_disk, which also holds
            // the user's dated files aged by make_old.
            if (use("properties-link", 15)) {
                auto place = m_disk / ("config-" + folder);
                put(place / "server.properties", properties_text(s.properties));
                put(place / "server.properties.copy-2023-12-25", "motd=old\n");
                put(place / "notes.tmp-1999-12", "my notes");
                make_old(place / "server.properties.copy-2023-12-25");
                make_old(place / "notes.tmp-1999-12");
                fs::create_symlink(place / "server.properties", dir / "server.properties");
                said += ", server.properties links to a folder of the user's";
            } else {
                put(dir / "server.properties", properties_text(s.properties));
            }
            put(dir / "eula.txt", "eula=true\n");
            put(dir / (kind + ".jar"), game_bytes(m_rng, 3000));
            // These three kinds keep the Nether and the End in separate folders beside the level;
            // the other kinds keep them inside it, as the world call below shows.
            bool paper_like = kind == "paper" || kind == "purpur" || kind == "spigot";
            if (paper_like) {
                put(dir / "plugins/tool.jar", game_bytes(m_rng, 1500));
                put(dir / "plugins/tool/config.yml", "a: 1\n");
            }
            if (kind == "forge" || kind == "neoforge") {
                put(dir / "mods/example.jar", game_bytes(m_rng, 1500));
                put(dir / "config/forge-common.toml", "[general]\n");
                put(dir / ("libraries/net/" + kind + "/installer.jar"), game_bytes(m_rng, 800));
                put(dir / "run.sh", "#!/bin/sh\njava @user_jvm_args.txt\n");
                put(dir / "run.bat", "java @user_jvm_args.txt\r\n");
                put(dir / "user_jvm_args.txt", "-Xmx2G\n");
            }

            // The world, unless the server was never started.
            if (m_rng.chance(85)) {
                auto place = dir / s.level;
                if (use("world-link", 25)) {
                    s.world_link = true;
                    place = m_disk / ("mc-" + folder);
                    fs::create_directories(place);
                    // The link is absolute or relative at random. The relative form is computed
                    // against the resolved dir, so it still resolves when dir itself is a link.
                    if (m_rng.chance(50))
                        fs::create_directory_symlink(place, dir / s.level);
                    else
                        fs::create_directory_symlink(fs::relative(place, canonical_or_self(dir)), dir / s.level);
                    said += ", the world behind a link on another disk";
                }
                world(place, !paper_like, said);
                if (paper_like) {
                    // The side folders get empty dimension subfolders as well as their own world
                    // files.
                    world(dir / (s.level + "_nether"), false, said);
                    fs::create_directories(dir / (s.level + "_nether/DIM-1/region"));
                    world(dir / (s.level + "_the_end"), false, said);
                    fs::create_directories(dir / (s.level + "_the_end/DIM1/region"));
                }
                if (use("file-link-in-world", 30)) {
                    // A relative link to a file inside the world and an absolute link to a file
                    // outside it.
                    fs::create_symlink("../level.dat", place / "data/level-copy.dat");
                    put(m_disk / "private.txt", "not the world's");
                    fs::create_symlink(m_disk / "private.txt", place / "data/private.txt");
                    said += ", file links inside the world";
                }
                // Only for a world not behind a link: "../shared-packs" resolves against the
                // world's own folder, which is only dir when the world is not linked.
                if (!s.world_link && use("folder-link-in-world", 25)) {
                    put(dir / "shared-packs/pack-one/pack.mcmeta", "{\"pack\":{}}");
                    put(dir / "shared-packs/pack-one/data/x.json", "{}");
                    fs::create_directory_symlink("../shared-packs", place / "datapacks");
                    said += ", " + s.level + "/datapacks links to ../shared-packs";
                }
                // Of the three stray names, only "<level>_old" passes extends, so
                // world_folder_names counts it as a level folder with suffix "_old"; the other two
                // do not.
                if (use("stray-copies", 40)) {
                    auto stray = m_rng.pick<std::string>({ s.level + "_old", s.level + " - copy", s.level + ".old" });
                    put(dir / stray / "level.dat", game_bytes(m_rng, 300));
                    put(dir / stray / "region/r.0.0.mca", game_bytes(m_rng, 2000));
                    said += ", a copy " + stray;
                }
                // Backups inside the world's linked place; walk_files passes over a link that
                // holds the backups folder.
                if (s.world_link && use("backups-in-world", 30)) {
                    fs::create_directories(place / "backups");
                    fs::create_directory_symlink(place / "backups", dir / "backups");
                    s.backups_in_world = true;
                    said += ", backups link into the world's place";
                } else if (use("backups-link", 15)) {
                    fs::create_directories(m_disk / ("backups-" + folder));
                    fs::create_directory_symlink(m_disk / ("backups-" + folder), dir / "backups");
                    said += ", backups behind a link";
                } else if (use("shared-backups", 40)) {
                    // Every server's backups kept together on a backup disk.
                    fs::create_directories(m_disk / "all-backups");
                    fs::create_directory_symlink(m_disk / "all-backups", dir / "backups");
                    // An automatic archive it wrote there before.
                    auto name
                        = world::backup_file_name(1600000300 + static_cast<std::uint64_t>(id), std::string("auto"));
                    write_zip_entries(m_disk / "all-backups" / name,
                        { { s.level + "/level.dat", game_bytes(m_rng, 300) },
                            { s.level + "/region/r.0.0.mca", game_bytes(m_rng, 900) } });
                    // Written by the program, so marked as this server's own as the program marks it.
                    if (auto token = server::ensure_backup_token(dir))
                        (void)world::set_zip_comment(
                            m_disk / "all-backups" / name, world::own_archive_comment(*token, dir, name));
                    s.own_archives.push_back(name);
                    said += ", backups in a folder shared with other servers";
                }
            }
            // The other level's folders, left from before a switch of level-name.
            for (auto const& other : s.levels) {
                if (other == s.level || fs::exists(dir / other))
                    continue;
                put(dir / other / "level.dat", game_bytes(m_rng, 400));
                put(dir / other / "region/r.0.0.mca", game_bytes(m_rng, 3000));
                if (m_rng.chance(50))
                    put(dir / (other + "_nether/level.dat"), game_bytes(m_rng, 300));
                said += ", " + other + " from an earlier level-name";
            }
            // fs::exists follows links, so this also holds for a world behind a link. It fails
            // when the server got no world.
            if (fs::exists(dir / s.level) && use("earlier-archives", 25)) {
                // Archives of an earlier install, some automatic (the retention rule may delete those), and the
                // user's notes among them.
                auto backups = dir / "backups";
                fs::create_directories(backups);
                // Two names carry "-auto" and one does not, so the retention rule has automatic
                // and manual archives to tell apart.
                for (auto const* name :
                    { "backup-1600000000-auto.zip", "backup-1600000100.zip", "backup-1600000200-auto.zip" })
                    write_zip_entries(backups / name,
                        { { s.level + "/level.dat", game_bytes(m_rng, 300) },
                            { s.level + "/region/r.0.0.mca", game_bytes(m_rng, 900) } });
                put(backups / "\xeb\xb0\xb1\xec\x97\x85 \xeb\xa9\x94\xeb\xaa\xa8.txt", "which archive is which");
                said += ", archives of an earlier install and notes among them";
            }
            if (fs::exists(dir / s.level) && use("hand-made-archives", 20)) {
                // Zips the user made: a world's contents with level.dat at the top, and a whole server folder.
                auto backups = dir / "backups";
                fs::create_directories(backups);
                // The first zip has the world's contents at its top, with no level folder. The
                // second wraps a whole server folder in one top folder.
                write_zip_entries(backups / "backup-1500000000.zip",
                    { { "level.dat", game_bytes(m_rng, 300) }, { "region/r.0.0.mca", game_bytes(m_rng, 2000) },
                        { "data/raids.dat", game_bytes(m_rng, 90) } });
                write_zip_entries(backups / "backup-1500000100.zip",
                    { { "MyServer/server.properties", "motd=x\nlevel-name=world\n" },
                        { "MyServer/plugins/p.jar", game_bytes(m_rng, 500) },
                        { "MyServer/world/level.dat", game_bytes(m_rng, 300) },
                        { "MyServer/world/region/r.0.0.mca", game_bytes(m_rng, 2000) },
                        { "MyServer/world_nether/level.dat", game_bytes(m_rng, 300) },
                        { "MyServer/world_nether/DIM-1/region/r.0.0.mca", game_bytes(m_rng, 900) } });
                said += ", zips made by hand in backups";
            }
            if (fs::exists(dir / s.level) && use("windows-case-archives", 20)) {
                std::set<WorldFile> ignored;
                fs::create_directories(dir / "backups");
                // The expected set is discarded here; only the archive file itself matters for
                // this server.
                write_zip_entries(dir / "backups/backup-1500000200.zip", windows_world(ignored), true);
                said += ", a backup made on Windows (World beside world_nether)";
            }
            if (use("user-temp-names", 50)) {
                // Picks the plugins or mods folder by kind; other kinds get an empty path and no
                // files there.
                auto content = paper_like                   ? dir / "plugins"
                    : kind == "forge" || kind == "neoforge" ? dir / "mods"
                                                            : fs::path();
                if (!content.empty()) {
                    put(content / "tool.jar.download-2024-1-15", "the user's own download");
                    make_old(content / "tool.jar.download-2024-1-15");
                }
                if (fs::exists(dir / "shared-packs")) {
                    put(dir / "shared-packs/pack.zip.copy-2023-12-25", "the user's copy");
                    make_old(dir / "shared-packs/pack.zip.copy-2023-12-25");
                }
                // Names like the temporary files other programs make, with a process id in them: one of this
                // process (alive), one of the first process (alive, another user's or not) and one that no
                // system gives (never alive). None is the program's, alive or not.
                auto const self = std::to_string(::getpid());
                std::vector<std::string> names = { "server.properties.copy-2023-12-25", "notes.tmp-1999-12",
                    "ops.json.download-2024-1-15", "notes.tmp-" + self + "-1", "ops.json.tmp-2147483646-3",
                    "whitelist.json.tmp-1-2", "banned-ips.json.copy-" + self + "-1-2" };
                // Every name is written at the server's top level and aged with make_old.
                for (auto const& name : names) {
                    put(dir / name, "the user's own " + name);
                    make_old(dir / name);
                }
                if (!content.empty()) {
                    put(content / ("tool.jar.tmp-" + self + "-4"), "the user's own download");
                    make_old(content / ("tool.jar.tmp-" + self + "-4"));
                    put(content / "tool.jar.download-2147483646-1-1", "the user's own download");
                    make_old(content / "tool.jar.download-2147483646-1-1");
                }
                if (fs::is_directory(dir / "backups")) {
                    for (auto const& name :
                        { "world.zip.tmp-" + self + "-1", std::string("world.zip.tmp-2147483646-1") }) {
                        put(dir / "backups" / name, "the user's own copy");
                        make_old(dir / "backups" / name);
                    }
                }
                said += ", dated copies named like temporary files (of live and dead process ids)";
            }
            // A non-ASCII file at the server's top level, outside any world.
            put(dir / "\xeb\xa9\x94\xeb\xaa\xa8 2024.txt", "non-ASCII notes");
            // An empty logs folder.
            fs::create_directories(dir / "logs");
            lines.push_back(said);
            return s;
        }

        // Each source carries the world files expected from importing it, tagged by folder suffix.
        // A folder and its zip share the same expected set.
        void make_sources(Shape& shape)
        {
            auto imports = m_disk / "imports";
            auto expect_folder = [&](fs::path const& root, std::string const& suffix, std::set<WorldFile>& out) {
                Files files;
                // Passes an empty backups place, so nothing is excluded as backups, and top is
                // false, so first-level rules do not apply.
                add_files(files, root, "", {}, false);
                for (auto const& [path, d] : files)
                    out.insert({ suffix, path, d });
            };
            auto zip_of = [&](fs::path const& folder, fs::path const& zip) {
                std::vector<std::pair<std::string, std::string>> entries;
                for (auto const& [path, bytes] : folder_files(folder))
                    entries.emplace_back(path, bytes);
                write_zip_entries(zip, entries);
            };

            // A downloaded map: one folder with the world.
            {
                auto root = imports / "map/Island Map";
                std::string said;
                world(root, true, said);
                // The zip is made from imports/map, the parent of the world folder, so the world
                // sits one folder down inside the zip.
                ImportSource zip { imports / "Island Map.zip", {} };
                expect_folder(root, "", zip.expected);
                zip_of(imports / "map", zip.path);
                shape.sources.push_back(zip);
                shape.sources.push_back({ root, zip.expected });
            }
            // The same map chosen through a link to it.
            fs::create_directory_symlink("map/Island Map", imports / "link to map");
            // back() is the map folder source pushed just above, so the link gets the same
            // expected files.
            shape.sources.push_back({ imports / "link to map", shape.sources.back().expected });
            // Another Paper server's folder, and a zip of it.
            {
                auto root = imports / "paper-server";
                std::string said;
                world(root / "world", false, said);
                world(root / "world_nether", false, said);
                world(root / "world_the_end", false, said);
                put(root / "server.properties", "motd=x\n");
                put(root / "plugins/p.jar", "jar");
                ImportSource folder { root, {} };
                expect_folder(root / "world", "", folder.expected);
                expect_folder(root / "world_nether", "_nether", folder.expected);
                expect_folder(root / "world_the_end", "_the_end", folder.expected);
                shape.sources.push_back(folder);
                shape.sources.push_back({ imports / "paper-server.zip", folder.expected });
                // The zip also holds server.properties and plugins, but only the three world
                // folders are expected.
                zip_of(root, imports / "paper-server.zip");
            }
            // A server folder whose level-name is not "world", with a stale "world" beside it.
            if (!m_left_out.count("import-level-name")) {
                auto root = imports / "survival-server";
                std::string said;
                world(root / "world", false, said);
                world(root / "world_nether", false, said);
                world(root / "survival", false, said);
                world(root / "survival_nether", false, said);
                put(root / "server.properties", "motd=x\nlevel-name=survival\n");
                ImportSource folder { root, {} };
                expect_folder(root / "survival", "", folder.expected);
                expect_folder(root / "survival_nether", "_nether", folder.expected);
                shape.sources.push_back(folder);
                shape.sources.push_back({ imports / "survival-server.zip", folder.expected });
                zip_of(root, imports / "survival-server.zip");
            }
            // Copies of a world side by side: the exact "world" is the world.
            if (!m_left_out.count("import-copies")) {
                auto root = imports / "copies";
                std::string said;
                // Three folders with full worlds, of which only the one named exactly "world" is
                // expected.
                for (auto const* name : { "old world", "world - \xeb\xb3\xb5\xec\x82\xac\xeb\xb3\xb8", "world" })
                    world(root / name, true, said);
                ImportSource folder { root, {} };
                expect_folder(root / "world", "", folder.expected);
                shape.sources.push_back(folder);
                shape.sources.push_back({ imports / "copies.zip", folder.expected });
                zip_of(root, imports / "copies.zip");
            }
            // A single-player save whose data packs are a link to a folder beside it.
            if (!m_left_out.count("linked-import-packs")) {
                auto root = imports / "linked-packs";
                std::string said;
                world(root / "save", false, said);
                put(root / "shared-packs/pack-one/pack.mcmeta", "{\"pack\":{}}");
                put(root / "shared-packs/pack-one/data/y.json", "{}");
                // Expected files are taken with inner links followed, so the pack files count as
                // world files under datapacks/.
                fs::create_directory_symlink("../shared-packs", root / "save/datapacks");
                ImportSource folder { root / "save", {} };
                Files files;
                add_files(files, root / "save", "", {}, false, true, InnerLinks::Follow);
                for (auto const& [path, d] : files)
                    folder.expected.insert({ "", path, d });
                shape.sources.push_back(folder);
            }
            // A world made on Windows, where "World" and "world_nether" are one level's folders.
            if (!m_left_out.count("windows-case-archives")) {
                ImportSource zip { imports / "windows-world.zip", {} };
                // windows_world fills zip.expected as it makes the entries.
                write_zip_entries(zip.path, windows_world(zip.expected), true);
                shape.sources.push_back(zip);
            }
        }

        // A Windows server's world with its level folder in another case, as its zip entries, and the world it
        // gives by folder suffix.
        std::vector<std::pair<std::string, std::string>> windows_world(std::set<WorldFile>& expected)
        {
            std::vector<std::tuple<std::string, std::string, std::string>> files = {
                { "World", "", "level.dat" },
                { "World", "", "region/r.0.0.mca" },
                { "world_nether", "_nether", "level.dat" },
                { "world_nether", "_nether", "DIM-1/region/r.0.0.mca" },
                { "world_the_end", "_the_end", "DIM1/region/r.0.0.mca" },
            };
            std::vector<std::pair<std::string, std::string>> entries;
            for (auto const& [folder, suffix, path] : files) {
                auto bytes = game_bytes(m_rng, 200 + m_rng.below(3000));
                entries.emplace_back(folder + "/" + path, bytes);
                expected.insert({ suffix, path, digest(bytes) });
            }
            return entries;
        }

        // References, not copies: the Rng's state advances for the caller as well.
        Rng& m_rng;
        fs::path m_data;
        fs::path m_disk;
        std::set<std::string> const& m_left_out;
    };

} // namespace

// The Generator lives only for this call, so the references it holds to rng and left_out stay
// valid throughout.
Shape make_shape(Rng& rng, fs::path const& data, fs::path const& disk, std::set<std::string> const& left_out)
{
    return Generator(rng, data, disk, left_out).make();
}

} // namespace tarnwick::test
