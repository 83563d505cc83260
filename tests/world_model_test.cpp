// A generative test of the files users keep: seeded data folders in the shapes real users have (each kind's
// world layout, custom level names and their "_" relatives, hand-made copies, renamed folders, records that
// share an id or a slug, links to worlds, to backups and inside worlds, user files named like the program's
// temporary files, non-ASCII names, empty folders, a world nested past the longest path the system accepts),
// and random sequences of the commands the page sends, many within one second. After every step the invariants
// are checked:
//   kept      every file the user had is at its path byte for byte, or in an archive of that server's backups
//             folder that holds it;
//   archives  no archive disappears or is replaced, except "auto" ones by the retention rule and one that the
//             user deleted;
//   outside   nothing outside the data folder changes except where the acted-on server's links lead, and no
//             other server folder changes;
//   made      an ok answer made its change (and an operation that must work does): a new archive holds the
//             world as the game reads it (files behind folder links inside it too) or the console names what it
//             left out, a restore leaves the archive's world in the level's folders byte for byte;
//   leftovers no temporary file of the program's own remains anywhere in the data folder once an operation
//             has ended;
//   unchanged a restore or an import from a zip that lists fine but is damaged further in fails, and leaves
//             the world folders as they were (every entry, and every file through links) with no archive
//             written, as does one refused because a world folder is a link to a folder of the user's.
// The state right after the program starts on the data folder is checked as well. Some steps act on the files
// at the moment the program opens one (a write lease, or the order of the kernel's file events): the game
// writes a world file while a backup reads the world, or something puts links to the user's files outside the
// data folder where a restore or an import writes once it has deleted the world (none may be written through).
// A failure prints the case's seed and the shortest sequence that still fails (steps dropped one by one).
//
// Knobs (environment): TARNWICK_MODEL_COUNT cases in all, TARNWICK_MODEL_SEED the base seed (0: a new one),
// TARNWICK_MODEL_CASE one case seed to replay, TARNWICK_MODEL_STEPS the longest sequence, and
// TARNWICK_MODEL_LEAVE_OUT the shapes left out (a comma list; "none" for every shape). scripts/world-model.sh
// runs it longer by hand.

#include "core/server_config.hpp"
#include "server/props.hpp"
#include "support/support.hpp"
#include "support/world_shapes.hpp"
#include "support/zip_builder.hpp"
#include "util/unicode_text.hpp"
#include "world/backups.hpp"
#include "world/online.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Knobs

std::optional<std::uint64_t> env_number(char const* name)
{
    auto const* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::strtoull(value, nullptr, 10);
}

constexpr bool sanitized_build()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Cases in all, over the shards that ctest runs side by side; fewer under the sanitizers, which run the
// whole suite several times slower.
// Steps that wait for a second of their own (same-second left out) make a case several times longer.
std::uint64_t case_count(std::set<std::string> const& left_out)
{
    bool waits = left_out.count("same-second") > 0;
    auto fallback = sanitized_build() ? (waits ? 16 : 48) : (waits ? 48 : 160);
    return env_number("TARNWICK_MODEL_COUNT").value_or(fallback);
}

constexpr int shard_count = 8;

// The shapes that can be left out by name: renamed-folder, shared-slug, hand-made-copy, server-folder-link,
// custom-level-name, level-name-spaces, level-switch, properties-link, world-link, backups-in-world,
// backups-link, file-link-in-world, folder-link-in-world, stray-copies, non-ascii-names, odd-names,
// backslash-names, empty-folders, earlier-archives, user-temp-names, import-level-name, import-copies,
// same-second (every step that writes an archive then starts in a second of its own) and same-second-auto (the
// same for the automatic backups only), hand-made-archives, windows-case-archives, linked-import-packs,
// shared-backups and deep-path. A shape is left out by default only while a fault it finds is still open; none is now.
// scripts/world-model.sh includes every shape.
constexpr char const* default_leave_out = "";

std::set<std::string> leave_out()
{
    auto const* value = std::getenv("TARNWICK_MODEL_LEAVE_OUT");
    std::string text = value ? value : default_leave_out;
    std::set<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty() && item != "none")
            out.insert(item);
    return out;
}

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// ---------------------------------------------------------------------------------------------------------
// Operations

enum class Kind {
    Select,
    Backup,
    Restore,
    Reset,
    Import,
    Auto,
    Settings,
    Properties,
    LevelSwitch,
    Play,
    Restart,
    DeleteBackup,
    Info,
    Twice,
    Content,
    GrowingBackup,
    PlantedLinks,
    DamagedArchive,
};

struct Op {
    Kind kind;
    std::uint64_t a { 0 };
    std::uint64_t b { 0 };
};

std::vector<Op> make_ops(Rng& rng, std::size_t steps)
{
    static std::vector<std::pair<Kind, int>> const weights = { { Kind::Select, 6 }, { Kind::Backup, 18 },
        { Kind::Restore, 14 }, { Kind::Reset, 7 }, { Kind::Import, 8 }, { Kind::Auto, 9 }, { Kind::Settings, 5 },
        { Kind::Properties, 5 }, { Kind::LevelSwitch, 6 }, { Kind::Play, 12 }, { Kind::Restart, 5 },
        { Kind::DeleteBackup, 3 }, { Kind::Info, 4 }, { Kind::Twice, 6 }, { Kind::Content, 4 },
        { Kind::GrowingBackup, 6 }, { Kind::PlantedLinks, 7 }, { Kind::DamagedArchive, 5 } };
    int total = 0;
    for (auto const& w : weights)
        total += w.second;
    std::vector<Op> ops;
    auto count = steps / 2 + rng.below(steps / 2 + 1);
    for (std::size_t i = 0; i < count; ++i) {
        int roll = static_cast<int>(rng.below(static_cast<std::size_t>(total)));
        Kind kind = Kind::Backup;
        for (auto const& [k, w] : weights) {
            if (roll < w) {
                kind = k;
                break;
            }
            roll -= w;
        }
        ops.push_back({ kind, rng.next(), rng.next() });
    }
    return ops;
}

struct Finding {
    std::size_t step { 0 };
    bool at_start { false }; // found right after the program started, before any step
    std::string invariant;
    std::string detail;
};

// ---------------------------------------------------------------------------------------------------------
// Acting at the moment the program opens a file

// A write lease on a file: the next open of it by anyone, the program's own threads included, waits in the
// kernel until the lease is given up, so a step can change the files at that exact moment. (An open with
// O_NONBLOCK would fail instead of waiting: only files the program opens to block on are watched so.) No process
// owns the lease's signal, so none is sent.
class OpenLease {
public:
    explicit OpenLease(fs::path const& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        static bool const quiet = [] {
            std::signal(SIGIO, SIG_IGN);
            return true;
        }();
        (void)quiet;
    }
    ~OpenLease()
    {
        give_up();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenLease(OpenLease const&) = delete;
    OpenLease& operator=(OpenLease const&) = delete;

    // Fails while anyone else has the file open.
    bool take()
    {
        if (m_held || m_fd < 0 || ::fcntl(m_fd, F_SETLEASE, F_WRLCK) != 0)
            return m_held;
        ::fcntl(m_fd, F_SETOWN, 0);
        m_held = true;
        return true;
    }
    bool held() const { return m_held; }
    // Whether someone is waiting to open the file.
    bool opening() const { return m_held && ::fcntl(m_fd, F_GETLEASE) != F_WRLCK; }
    void give_up()
    {
        if (m_held)
            ::fcntl(m_fd, F_SETLEASE, F_UNLCK);
        m_held = false;
    }

private:
    int m_fd { -1 };
    bool m_held { false };
};

// The game appends to a world file while a backup writes its archive: once the archive's temporary file appears
// (the world has been listed), one append of less than a page. The kernel's events on the file say whether the
// append came before the program opened the file, in which case the archive must hold the file with it.
class GrowthDuringBackup {
public:
    GrowthDuringBackup(fs::path const& file, fs::path const& backups, std::string tail)
        : m_file(file)
        , m_tail(std::move(tail))
    {
        m_writer = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_writer < 0 || m_inotify < 0)
            return;
        m_file_watch = ::inotify_add_watch(m_inotify, file.c_str(), IN_OPEN | IN_MODIFY);
        m_backups_watch = ::inotify_add_watch(m_inotify, backups.c_str(), IN_CREATE);
        if (m_file_watch >= 0 && m_backups_watch >= 0)
            m_thread = std::thread([this] { watch(); });
    }
    ~GrowthDuringBackup()
    {
        finish();
        for (int fd : { m_writer, m_inotify })
            if (fd >= 0)
                ::close(fd);
    }

    // Stops watching once the backup has answered; the events still queued are read first.
    void finish()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool grew() const { return m_grew; }
    // Whether the append reached the file before the program first opened it.
    bool grew_before_open() const { return m_grew_first; }

private:
    void watch()
    {
        alignas(inotify_event) char buffer[4096];
        bool stopping = false;
        for (;;) {
            pollfd p { m_inotify, POLLIN, 0 };
            ::poll(&p, 1, stopping ? 0 : 5);
            auto n = ::read(m_inotify, buffer, sizeof buffer);
            if (n <= 0) {
                if (stopping)
                    return;
                stopping = m_stop;
                continue;
            }
            for (char* at = buffer; at < buffer + n;) {
                auto const* e = reinterpret_cast<inotify_event const*>(at);
                at += sizeof(inotify_event) + e->len;
                std::string name = e->len ? e->name : "";
                if (e->wd == m_backups_watch && !m_grew && name.starts_with(".tarnwick-") && name.ends_with(".part")) {
                    m_grew = ::write(m_writer, m_tail.data(), m_tail.size()) == static_cast<ssize_t>(m_tail.size());
                } else if (e->wd == m_file_watch && !m_decided) {
                    if (e->mask & IN_OPEN) {
                        m_decided = true;
                    } else if ((e->mask & IN_MODIFY) && m_grew) {
                        m_decided = true;
                        m_grew_first = true;
                    }
                }
            }
        }
    }

    fs::path m_file;
    std::string m_tail;
    int m_writer { -1 };
    int m_inotify { -1 };
    int m_file_watch { -1 };
    int m_backups_watch { -1 };
    std::atomic<bool> m_stop { false };
    std::atomic<bool> m_grew { false };
    bool m_decided { false };
    bool m_grew_first { false };
    std::thread m_thread;
};

// ---------------------------------------------------------------------------------------------------------
// One run of a case: the data folder, the app over it and the model of what must hold

class Run {
public:
    Run(std::uint64_t seed, std::set<std::string> const& left_out)
        : m_data(m_box / "data")
        , m_disk(m_box / "disk")
        , m_apart(left_out.count("same-second") > 0)
        , m_auto_apart(left_out.count("same-second-auto") > 0)
    {
        Rng rng(seed);
        fs::create_directories(m_data / "servers");
        fs::create_directories(m_disk);
        m_shape = make_shape(rng, m_data, m_disk, left_out);
        // What the user had before the program ever ran on the folder; its start-up must keep all of it.
        for (auto const& s : m_shape.servers) {
            remember_files(s);
            m_written[s.folder].insert(s.own_archives.begin(), s.own_archives.end());
        }
        auto before = take_before(nullptr);
        m_app = std::make_unique<TestApp>(m_data);
        for (auto const& s : m_shape.servers)
            if (live(s))
                m_selected = m_selected ? m_selected : s.config.id;
        select(*m_selected);
        m_at_start = check_always(nullptr, before, Kind::Restart, true, {}, 0);
        if (!m_at_start)
            m_at_start = check_leftovers();
        for (auto const& s : m_shape.servers)
            remember_files(s);
    }

    ~Run()
    {
        m_app.reset();
        // A world nested past the path limit is more than the sandbox's own clean-up reaches.
        remove_tree(m_box.path());
    }
    Run(Run const&) = delete;
    Run& operator=(Run const&) = delete;

    Shape const& shape() const { return m_shape; }

    // Runs the steps; the first broken invariant, with each step's description in `said`.
    std::optional<Finding> play(std::vector<Op> const& ops, std::vector<std::string>& said)
    {
        if (m_at_start) {
            said.push_back("the program starts on the data folder");
            m_at_start->at_start = true;
            return m_at_start;
        }
        for (std::size_t i = 0; i < ops.size(); ++i) {
            std::string what;
            auto found = step(ops[i], what);
            said.push_back(what);
            if (found) {
                found->step = i;
                return found;
            }
        }
        return std::nullopt;
    }

private:
    // The folder the scan keeps for a record: where several hold one id, the one named like its slug, else
    // the first by name.
    bool live(ServerShape const& s) const
    {
        for (auto const& other : m_shape.servers) {
            if (&other == &s || other.config.id != s.config.id)
                continue;
            bool mine = s.folder == s.config.slug;
            bool theirs = other.folder == other.config.slug;
            if (theirs && !mine)
                return false;
            if (theirs == mine && other.folder < s.folder)
                return false;
        }
        return true;
    }

    ServerShape& server(std::int64_t id)
    {
        for (auto& s : m_shape.servers)
            if (s.config.id == id && live(s))
                return s;
        throw std::logic_error("no server");
    }

    std::vector<std::int64_t> live_ids() const
    {
        std::vector<std::int64_t> out;
        for (auto const& s : m_shape.servers)
            if (live(s))
                out.push_back(s.config.id);
        return out;
    }

    fs::path dir(ServerShape const& s) const { return m_data / "servers" / s.folder; }
    fs::path backups_place(ServerShape const& s) const { return canonical_or_self(dir(s) / "backups"); }

    void select(std::int64_t id)
    {
        m_selected = id;
        select_in(*m_app, id);
    }

    static void select_in(TestApp& app, std::int64_t id)
    {
        run_sync(app.core().executor, [](Core& core, std::int64_t id) -> awaitable<void> {
            auto s = co_await core.state.lock();
            s->selected_id = id;
        }(app.core(), id));
    }

    // Every file the server folder holds now is the user's from here on.
    // A hand-made copy's links lead where the original's do, so only the folder itself is the copy's.
    void remember_files(ServerShape const& s)
    {
        Files files;
        add_files(files, dir(s), "", backups_place(s), true, live(s));
        auto& kept = m_kept[s.folder];
        for (auto const& [path, d] : files)
            kept[path].insert(d);
        m_archives[s.folder] = archives_in(dir(s) / "backups");
    }

    // Where the acted-on server's files may change outside the data folder: where the links of its world
    // folders, its backups folder and its server.properties lead (and the server folder's own place).
    std::vector<fs::path> places_of(ServerShape const& s) const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        if (fs::is_symlink(dir(s), ec))
            out.push_back(canonical_or_self(dir(s)));
        for (auto it = fs::directory_iterator(dir(s), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            auto name = it->path().filename().string();
            bool changes = name == "backups" || name == "server.properties" || extends(name, s.level);
            if (changes && fs::is_symlink(it->symlink_status()))
                out.push_back(canonical_or_self(it->path()));
        }
        return out;
    }

    struct Before {
        std::map<std::string, Snapshot> servers; // every server folder but the acted-on one
        Snapshot disk;
        std::vector<fs::path> places; // outside the data folder, where the acted-on server's links lead
        std::size_t logs { 0 }; // the console lines so far
        std::map<std::string, std::string> archives; // the acted-on server's
        std::map<std::string, Files> held; // what each of them holds, where the step may delete archives
        std::set<WorldFile> world;
        bool had_world { false };
    };

    Before take_before(ServerShape const* acted)
    {
        Before b;
        for (auto const& s : m_shape.servers)
            if (&s != acted)
                b.servers[s.folder] = snapshot(dir(s));
        b.places = acted ? places_of(*acted) : std::vector<fs::path> {};
        b.disk = snapshot(m_disk, b.places);
        b.logs = m_app ? m_app->shell().events_named("log").size() : 0;
        if (acted) {
            b.archives = archives_in(dir(*acted) / "backups");
            for (auto const& [name, id] : b.archives)
                b.held[name] = archive_entries(dir(*acted) / "backups" / name);
            b.world = world_files(dir(*acted), acted->level, backups_place(*acted));
            b.had_world = !world_folder_names(dir(*acted), acted->level).empty();
        }
        return b;
    }

    // A path nested past the system's limit is shown by its two ends, which tell it apart.
    std::optional<Finding> found(std::string invariant, std::string detail)
    {
        constexpr std::size_t shown_end = 240;
        if (detail.size() > 4 * shown_end) {
            auto head = detail.find('/', shown_end);
            auto tail = detail.rfind('/', detail.size() - shown_end);
            if (head != std::string::npos && tail != std::string::npos && head < tail)
                detail = detail.substr(0, head) + "/\xe2\x80\xa6(" + std::to_string(tail - head) + " bytes)"
                    + detail.substr(tail);
        }
        return Finding { 0, false, std::move(invariant), std::move(detail) };
    }

    // The invariants that hold after every step, whatever it was.
    std::optional<Finding> check_always(ServerShape const* acted, Before const& before, Kind kind, bool ok,
        std::string const& deleted, std::uint32_t keep)
    {
        for (auto const& s : m_shape.servers) {
            if (&s == acted)
                continue;
            auto now = snapshot(dir(s));
            if (auto diff = first_difference(before.servers.at(s.folder), now); !diff.empty())
                return found("outside", "servers/" + s.folder + " is not the server acted on, yet " + diff);
        }
        // Where the links led before the step: a level-name switched meanwhile names other folders.
        auto disk = snapshot(m_disk, before.places);
        if (auto diff = first_difference(before.disk, disk); !diff.empty())
            return found("outside", "outside the data folder, " + diff);

        // Each record stays in its folder.
        for (auto const& s : m_shape.servers) {
            auto record = read_file(dir(s) / "tarnwick.json");
            auto config
                = record ? server::parse_server_config(*record) : Result<server::ServerConfig>(fail("unreadable"));
            if (!config || config->id != s.config.id || config->slug != s.config.slug)
                return found("kept",
                    "servers/" + s.folder + "/tarnwick.json no longer holds server " + std::to_string(s.config.id)
                        + " (slug " + s.config.slug + ")");
        }
        for (auto& s : m_shape.servers) {
            // A hand-made copy is its folder alone (its links lead where the original's do), which the
            // snapshot above holds.
            if (!live(s))
                continue;
            // Archives: gone or replaced only by the retention rule or the user's deletion.
            auto now = archives_in(dir(s) / "backups");
            auto& known = m_archives[s.folder];
            std::vector<std::string> released;
            for (auto const& [name, id] : known) {
                auto it = now.find(name);
                if (it != now.end() && it->second == id)
                    continue;
                if (it != now.end())
                    return found("archives", "servers/" + s.folder + "/backups/" + name + " was replaced");
                // The acted-on server's backups folder (shared with this one by links, or its own): the user's
                // deletion, or its retention rule on an automatic archive that no other server wrote.
                bool mine = acted && backups_place(s) == backups_place(*acted);
                bool others
                    = mine && std::any_of(m_shape.servers.begin(), m_shape.servers.end(), [&](ServerShape const& x) {
                          return live(x) && x.folder != acted->folder && backups_place(x) == backups_place(*acted)
                              && m_written[x.folder].count(name);
                      });
                if ((mine && kind == Kind::DeleteBackup && ok && name == deleted)
                    || (mine && kind == Kind::Auto && !others && prunable(name, now, keep))) {
                    released.push_back(name);
                    continue;
                }
                return found("archives", "servers/" + s.folder + "/backups/" + name + " disappeared");
            }
            // Files: at their path, or in an archive of the server's backups folder.
            Files files;
            add_files(files, dir(s), "", backups_place(s), true, live(s));
            auto holds = [&](Files const& entries, std::string const& path, std::string const& d) {
                auto e = entries.find(path);
                return e != entries.end() && e->second == d;
            };
            for (auto& [path, digests] : m_kept[s.folder]) {
                auto here = files.find(path);
                for (auto it = digests.begin(); it != digests.end();) {
                    auto const& d = *it;
                    if (here != files.end() && here->second == d) {
                        ++it;
                        continue;
                    }
                    bool archived = std::any_of(now.begin(), now.end(),
                        [&](auto const& a) { return holds(archive_entries(dir(s) / "backups" / a.first), path, d); });
                    if (archived) {
                        ++it;
                        continue;
                    }
                    // The user deleted the archive that held it, or the retention rule did.
                    if (std::any_of(released.begin(), released.end(),
                            [&](auto const& name) { return holds(before.held.at(name), path, d); })) {
                        it = digests.erase(it);
                        continue;
                    }
                    return found("kept",
                        "servers/" + s.folder + "/" + path + " (" + d + ") is neither at its path nor in an archive"
                            + " of its backups folder");
                }
            }
            // The properties the user and the program wrote.
            auto properties = dir(s) / "server.properties";
            for (auto const& [key, value] : s.properties) {
                // How the reader treats spaces around a value is not what this test is about.
                auto read = server::read_property(properties, key);
                if (!read || trim_white_space(*read) != trim_white_space(value))
                    return found("kept",
                        "servers/" + s.folder + "/server.properties: " + key + " is " + read.value_or("<missing>")
                            + ", not " + value);
            }
        }
        return std::nullopt;
    }

    // No temporary file of the program's own anywhere in the data folder, or where its links lead.
    std::optional<Finding> check_leftovers()
    {
        auto left = program_leftovers(m_data);
        if (left.empty())
            return std::nullopt;
        return found("leftovers", left.front().lexically_relative(m_data).string() + " remains after the operation");
    }

    // The console lines of the step so far, as the page shows them.
    std::vector<std::string> logs_since(TestApp& app, std::size_t mark) const
    {
        std::vector<std::string> out;
        auto events = app.shell().events_named("log");
        for (std::size_t i = mark; i < events.size(); ++i)
            out.push_back(json::parse(events[i]).get<std::string>());
        return out;
    }

    static bool prunable(std::string const& name, std::map<std::string, std::string> const& now, std::uint32_t keep)
    {
        auto parsed = world::parse_backup_name(name);
        if (!parsed || parsed->reason != "auto")
            return false;
        std::uint32_t newer = 0;
        for (auto const& [other, id] : now) {
            auto p = world::parse_backup_name(other);
            if (p && p->reason == "auto" && p->seconds >= parsed->seconds)
                ++newer;
        }
        return newer >= std::max<std::uint32_t>(keep, 1);
    }

    // Whether the console named a file (or a folder above it) as left out of a backup.
    static bool named_left_out(std::vector<std::string> const& logs, std::string const& path)
    {
        std::string const head = "[Tarnwick] 백업에 넣지 않은 파일";
        for (auto const& line : logs) {
            if (!line.starts_with(head))
                continue;
            if (line.starts_with(head + "이 ")) // "...이 N개 더 있어요": more than the console lists
                return true;
            for (auto slash = path.size(); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1))
                if (line.starts_with(head + ": " + path.substr(0, slash) + " ("))
                    return true;
        }
        return false;
    }

    // A new archive of the acted-on server that holds its world as it is now (each file behind a folder link
    // inside it too), but for what the console named as left out. `also` gives another content a file may
    // have been stored with: as it was before the game's write that the program did not wait for.
    std::optional<Finding> check_new_archive(ServerShape const& s, Before const& before, std::string const& what,
        std::optional<std::string> reason, std::vector<std::string> const& logs,
        std::map<std::string, std::string> const& also = {})
    {
        auto now = archives_in(dir(s) / "backups");
        std::optional<std::string> made;
        for (auto const& [name, id] : now)
            if (!before.archives.count(name) && world::parse_backup_name(name)->reason == reason)
                made = name;
        if (!made)
            return found("made", what + ": servers/" + s.folder + "/backups has no new archive");
        Files names;
        world_files(dir(s), s.level, backups_place(s), &names);
        auto const& entries = archive_entries(dir(s) / "backups" / *made);
        for (auto const& [path, d] : names) {
            auto e = entries.find(path);
            if (e != entries.end() && e->second == d)
                continue;
            if (auto a = also.find(path); e != entries.end() && a != also.end() && e->second == a->second)
                continue;
            if (e == entries.end() && named_left_out(logs, path))
                continue;
            return found("made",
                what + ": " + *made + (e == entries.end() ? " lacks " : " does not hold ") + path
                    + (e == entries.end() ? " and the console does not name it" : " as it is"));
        }
        return std::nullopt;
    }

    std::optional<Finding> check_world_is(
        ServerShape const& s, std::set<WorldFile> const& expected, std::string const& what)
    {
        auto now = world_files(dir(s), s.level, backups_place(s));
        if (now == expected)
            return std::nullopt;
        for (auto const& [suffix, path, d] : expected) {
            if (now.count({ suffix, path, d }))
                continue;
            std::string there = "missing";
            for (auto const& [now_suffix, now_path, now_d] : now)
                if (now_suffix == suffix && now_path == path)
                    there = now_d;
            return found(
                "made", what + " answered ok, but " + s.level + suffix + "/" + path + " is " + there + ", not " + d);
        }
        for (auto const& [suffix, path, d] : now)
            if (!expected.count({ suffix, path, d }))
                return found("made",
                    what + " answered ok, but " + s.level + suffix + "/" + path + " (" + d + ") should not be there");
        return std::nullopt;
    }

    // The world an archive holds, by world folder past its level. The level is the folder of the shallowest
    // level.dat that the most folders beside it extend with "_" (the whole archive when level.dat lies at its
    // top, as in a world's contents zipped by hand); an archive with no level.dat holds the top folder that every
    // other extends. Folder names are compared without regard to ASCII case: in the shapes, names differ so only
    // in an archive made on Windows, where they name one folder.
    static std::optional<std::set<WorldFile>> archive_world(Files const& entries)
    {
        if (entries.empty())
            return std::set<WorldFile> {};
        auto lower = [](std::string text) {
            for (auto& c : text)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            return text;
        };
        auto of_level
            = [&](std::string const& folder, std::string const& level) { return extends(lower(folder), lower(level)); };
        // The folders holding the shallowest level.dat: the path before them ("" or ending in '/') and the name.
        std::optional<std::ptrdiff_t> depth;
        std::vector<std::pair<std::string, std::string>> holders;
        for (auto const& [name, d] : entries) {
            if (name != "level.dat" && !name.ends_with("/level.dat"))
                continue;
            auto parent = name.substr(0, name.size() - std::string_view("level.dat").size());
            auto levels = std::count(parent.begin(), parent.end(), '/');
            if (depth && levels > *depth)
                continue;
            if (!depth || levels < *depth)
                holders.clear();
            depth = levels;
            if (parent.empty())
                break;
            auto before = parent.rfind('/', parent.size() - 2);
            auto prefix = before == std::string::npos ? std::string() : parent.substr(0, before + 1);
            holders.emplace_back(prefix, parent.substr(prefix.size(), parent.size() - 1 - prefix.size()));
        }
        std::set<WorldFile> out;
        if (depth == 0) {
            for (auto const& [name, d] : entries)
                out.insert({ "", name, d });
            return out;
        }
        if (holders.empty()) {
            std::set<std::string> tops;
            for (auto const& [name, d] : entries)
                if (auto slash = name.find('/'); slash != std::string::npos)
                    tops.insert(name.substr(0, slash));
            for (auto const& t : tops)
                if (std::all_of(tops.begin(), tops.end(), [&](auto const& o) { return extends(o, t); }))
                    holders = { { "", t } };
            if (holders.empty())
                return std::nullopt;
        }
        // A file of the archive as the folder below `prefix` it lies in and its path inside that folder.
        auto split = [](std::string const& name,
                         std::string const& prefix) -> std::optional<std::pair<std::string, std::string>> {
            if (!name.starts_with(prefix))
                return std::nullopt;
            auto rest = name.substr(prefix.size());
            auto slash = rest.find('/');
            if (slash == std::string::npos)
                return std::nullopt;
            return std::make_pair(rest.substr(0, slash), rest.substr(slash + 1));
        };
        auto relatives = [&](std::pair<std::string, std::string> const& holder) {
            std::set<std::string> folders;
            for (auto const& [name, d] : entries)
                if (auto in = split(name, holder.first); in && of_level(in->first, holder.second))
                    folders.insert(in->first);
            return folders.size();
        };
        auto rank = [&](auto const& holder) {
            return std::make_tuple(relatives(holder), lower(holder.second) == "world", holder.second);
        };
        auto best = holders.front();
        for (auto const& h : holders)
            if (std::get<0>(rank(h)) > std::get<0>(rank(best))
                || (std::get<0>(rank(h)) == std::get<0>(rank(best)) && std::get<1>(rank(h)) > std::get<1>(rank(best))))
                best = h;
        for (auto const& [name, d] : entries)
            if (auto in = split(name, best.first); in && of_level(in->first, best.second))
                out.insert({ in->first.substr(best.second.size()), in->second, d });
        return out;
    }

    // An ok restore left the archive's world in the level's folders, byte for byte.
    std::function<std::optional<Finding>(Before const&)> restore_check(
        ServerShape const& s, std::string const& name, std::optional<std::set<WorldFile>> const& archive)
    {
        return [this, &s, name, archive](Before const&) -> std::optional<Finding> {
            if (!archive)
                return found("made", "world_restore " + name + " answered ok, but the test cannot tell its level");
            return check_world_is(s, *archive, "world_restore " + name);
        };
    }

    // The world folders as they are: each entry below them (links as links, empty folders too) and every file
    // the game reads in them, through folder links inside them too.
    struct WorldState {
        Snapshot entries;
        std::set<WorldFile> files;
    };

    WorldState world_state(ServerShape const& s) const
    {
        WorldState out;
        for (auto const& name : world_folder_names(dir(s), s.level)) {
            auto path = dir(s) / name;
            std::error_code ec;
            if (fs::is_symlink(fs::symlink_status(path, ec)))
                out.entries[name] = "l:" + fs::read_symlink(path, ec).string();
            for (auto const& [key, what] : snapshot(canonical_or_self(path)))
                out.entries[name + "/" + key] = what;
        }
        out.files = world_files(dir(s), s.level, backups_place(s));
        return out;
    }

    bool damaged(ServerShape const& s, std::string const& archive) const
    {
        return m_damaged.count(canonical_or_self(dir(s) / "backups" / archive)) > 0;
    }

    // A zip of a world that lists fine but whose data is damaged further in (a copy cut short on a failing disk,
    // a download gone wrong): one of its later, larger entries has a run of its compressed bytes inverted. For a
    // restore it lies in the server's backups folder under a name no archive there has; for an import, outside
    // the data folder. Its world is the level's folders, or a world's contents zipped with level.dat at the top.
    fs::path put_damaged_archive(ServerShape const& s, Op const& op, bool import)
    {
        Rng rng(op.a);
        bool contents = rng.chance(30);
        std::string top = contents ? "" : s.level + "/";
        std::vector<std::pair<std::string, std::string>> entries = {
            { top + "level.dat", game_bytes(rng, 300 + rng.below(600)) },
            { top + "data/raids.dat", game_bytes(rng, 90) },
            { top + "region/r.0.0.mca", game_bytes(rng, 3000 + rng.below(20000)) },
            { top + "region/r.1.0.mca", game_bytes(rng, 3000 + rng.below(20000)) },
        };
        if (!contents && rng.chance(50))
            entries.push_back({ s.level + "_nether/DIM-1/region/r.0.0.mca", game_bytes(rng, 3000 + rng.below(9000)) });
        auto broken = entries[2 + rng.below(entries.size() - 2)].first;
        fs::path path;
        if (import) {
            path = m_disk / "damaged" / ("map " + std::to_string(op.a % 1000) + ".zip");
        } else {
            auto seconds = 1400000000 + op.a % 100000000;
            while (fs::exists(dir(s) / "backups" / world::backup_file_name(seconds, std::nullopt)))
                ++seconds;
            path = dir(s) / "backups" / world::backup_file_name(seconds, std::nullopt);
        }
        write_zip_entries(path, entries);
        if (!damage_zip_entry(path, broken))
            throw std::logic_error("no data to damage in " + broken);
        m_damaged.insert(canonical_or_self(path));
        return path;
    }

    // A command whose source is damaged answers a failure and changes nothing: the world folders are as they
    // were, every file through links too, and no archive is written, since nothing was about to change.
    std::optional<Finding> check_refused(ServerShape const& s, Before const& before, WorldState const& world,
        std::string const& what, CommandReply const& reply)
    {
        if (reply.ok)
            return found("made", what + " answered ok from a damaged archive");
        auto now = world_state(s);
        if (auto diff = first_difference(world.entries, now.entries); !diff.empty())
            return found("unchanged", what + " failed, yet in the world " + diff);
        if (now.files != world.files)
            return found("unchanged", what + " failed, yet a file the game reads in the world changed");
        for (auto const& [name, id] : archives_in(dir(s) / "backups"))
            if (!before.archives.count(name))
                return found("unchanged", what + " failed, yet it wrote " + name);
        return std::nullopt;
    }

    // Whether every world folder of the server is empty (or there is none): a restore has deleted the world.
    bool world_emptied(ServerShape const& s) const
    {
        for (auto const& name : world_folder_names(dir(s), s.level)) {
            std::error_code ec;
            if (fs::directory_iterator(dir(s) / name, ec) != fs::directory_iterator() || ec)
                return false;
        }
        return true;
    }

    std::optional<Finding> step(Op const& op, std::string& what)
    {
        auto& s = server(*m_selected);
        ServerShape* acted = &s;
        if (op.kind == Kind::Restart || op.kind == Kind::Select)
            acted = nullptr;
        std::string at = " (servers/" + s.folder + ", id " + std::to_string(s.config.id) + ")";
        auto plain = !s.backups_in_world;
        auto archives = archives_in(dir(s) / "backups");
        std::vector<std::string> archive_names;
        for (auto const& [name, id] : archives)
            archive_names.push_back(name);
        // The archives that can be read to the end: the steps that need one to work take only these.
        std::vector<std::string> sound_names;
        std::copy_if(archive_names.begin(), archive_names.end(), std::back_inserter(sound_names),
            [&](auto const& name) { return !damaged(s, name); });

        std::uint32_t keep = s.config.auto_backup_keep;
        std::string deleted;
        CommandReply reply { true, {}, {} };
        std::function<std::optional<Finding>(Before const&)> made;

        bool writes_archive = op.kind == Kind::Backup || op.kind == Kind::Restore || op.kind == Kind::Reset
            || op.kind == Kind::Import || op.kind == Kind::Auto || op.kind == Kind::Twice
            || op.kind == Kind::GrowingBackup || op.kind == Kind::PlantedLinks || op.kind == Kind::DamagedArchive;
        if ((m_apart && writes_archive) || (m_auto_apart && op.kind == Kind::Auto)) {
            auto now = std::chrono::system_clock::now();
            std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(5));
        }
        // Files the step puts outside the data folder belong to the state before it.
        auto planted = m_disk / "planted";
        auto planted_folder = m_disk / "planted-folder";
        if (op.kind == Kind::PlantedLinks && !fs::exists(planted)) {
            for (auto const* name : { "a", "b", "c" })
                put(planted / name, std::string("the user's file outside the data folder, ") + name);
            put(planted_folder / "notes.txt", "the user's notes outside the data folder");
            put(planted_folder / "r.0.0.mca", "the user's file named like a region file");
        }
        std::optional<fs::path> damaged_zip;
        if (op.kind == Kind::DamagedArchive)
            damaged_zip = put_damaged_archive(s, op, op.b % 2 == 1);
        // Before the command, the level's missing "_the_end" folder is a link to that folder of the user's.
        std::optional<fs::path> planted_world_link;
        if (op.kind == Kind::PlantedLinks && op.b % 5 == 0) {
            std::error_code ec;
            auto link = dir(s) / (s.level + "_the_end");
            if (fs::exists(fs::symlink_status(link, ec)))
                link = dir(s) / (s.level + "_elsewhere");
            if (!fs::exists(fs::symlink_status(link, ec))) {
                fs::create_directory_symlink(planted_folder, link, ec);
                if (!ec)
                    planted_world_link = link;
            }
        }
        auto before = take_before(acted);
        switch (op.kind) {
        case Kind::Select: {
            auto ids = live_ids();
            auto id = ids[op.a % ids.size()];
            what = "select server " + std::to_string(id);
            select(id);
            break;
        }
        case Kind::LevelSwitch: {
            auto next = s.levels[op.a % s.levels.size()];
            what = "the user sets level-name=" + next + at;
            s.level = next;
            auto it = std::find_if(
                s.properties.begin(), s.properties.end(), [](auto const& p) { return p.first == "level-name"; });
            if (it == s.properties.end())
                s.properties.emplace_back("level-name", next);
            else
                it->second = next;
            // A hand edit, where the game reads the file: the whole file as the user keeps it.
            put(canonical_or_self(dir(s) / "server.properties"), properties_text(s.properties));
            break;
        }
        case Kind::Play: {
            // The game runs a while: it creates the world when there is none and writes into it.
            auto place = canonical_or_self(dir(s) / s.level);
            Rng rng(op.a);
            auto level_dat = game_bytes(rng, 300 + rng.below(600));
            auto region = "region/r." + std::to_string(op.b % 5) + ".0.mca";
            auto region_bytes = game_bytes(rng, 1000 + rng.below(9000));
            put(place / "level.dat", level_dat);
            put(place / region, region_bytes);
            put(place / "session.lock", "lock");
            what = "the game writes " + s.level + "/level.dat and " + s.level + "/" + region + at;
            auto& kept = m_kept[s.folder];
            kept[s.level + "/level.dat"] = { digest(level_dat) };
            kept[s.level + "/" + region] = { digest(region_bytes) };
            break;
        }
        case Kind::Backup:
            what = "world_backup" + at;
            reply = m_app->invoke("world_backup");
            made = [&](Before const& b) {
                return check_new_archive(s, b, "world_backup", std::nullopt, logs_since(*m_app, b.logs));
            };
            if (!reply.ok && before.had_world && plain)
                return found("made", "world_backup failed on a world that can be archived: " + reply.error);
            break;
        case Kind::Restore: {
            if (archive_names.empty()) {
                what = "world_restore of a missing archive" + at;
                reply = m_app->invoke("world_restore", { { "fileName", "backup-1.zip" } });
                if (reply.ok)
                    return found("made", "world_restore of a missing archive answered ok");
                break;
            }
            auto name = archive_names[op.a % archive_names.size()];
            what = "world_restore " + name + at;
            if (damaged(s, name)) {
                what += ", an archive damaged further in";
                auto world = world_state(s);
                reply = m_app->invoke("world_restore", { { "fileName", name } });
                if (auto f = check_refused(s, before, world, what, reply))
                    return f;
                break;
            }
            auto archive = archive_world(archive_entries(dir(s) / "backups" / name));
            reply = m_app->invoke("world_restore", { { "fileName", name } });
            made = restore_check(s, name, archive);
            if (!reply.ok && plain)
                return found("made", "world_restore " + name + " failed: " + reply.error);
            break;
        }
        case Kind::Reset: {
            auto seed = std::to_string(op.a % 100000);
            bool flat = op.b % 2 == 0;
            what = "world_reset seed " + seed + (flat ? " flat" : "") + at;
            reply = m_app->invoke("world_reset", { { "seed", " " + seed + " " }, { "flat", flat } });
            if (reply.ok) {
                for (auto& [key, value] : s.properties)
                    if (key == "level-seed")
                        value = seed;
                auto type = std::find_if(
                    s.properties.begin(), s.properties.end(), [](auto const& p) { return p.first == "level-type"; });
                if (type == s.properties.end())
                    s.properties.emplace_back("level-type", flat ? "flat" : "default");
                else
                    type->second = flat ? "flat" : "default";
            }
            made = [&](Before const&) { return check_world_is(s, {}, "world_reset"); };
            if (!reply.ok && plain)
                return found("made", "world_reset failed: " + reply.error);
            break;
        }
        case Kind::Import: {
            auto const& source = m_shape.sources[op.a % m_shape.sources.size()];
            what = "world_import " + source.path.lexically_relative(m_disk).string() + at;
            reply = m_app->invoke("world_import", { { "path", source.path.string() } });
            made = [this, &s, expected = source.expected, what](
                       Before const&) { return check_world_is(s, expected, what); };
            if (!reply.ok && plain)
                return found("made", what + " failed: " + reply.error);
            break;
        }
        case Kind::Auto: {
            keep = static_cast<std::uint32_t>(1 + op.a % 3);
            what = "automatic backup on stop, keeping " + std::to_string(keep) + at;
            auto set = m_app->invoke("set_auto_backup", { { "onStop", true }, { "hours", 0 }, { "keep", keep } });
            if (!set.ok)
                return found("made", "set_auto_backup failed: " + set.error);
            s.config.auto_backup_keep = keep;
            auto record = read_file(dir(s) / "tarnwick.json");
            auto stored
                = record ? server::parse_server_config(*record) : Result<server::ServerConfig>(fail("unreadable"));
            if (!stored || stored->auto_backup_keep != keep || !stored->auto_backup_on_stop)
                return found("made",
                    "set_auto_backup answered ok, but servers/" + s.folder + "/tarnwick.json does not keep "
                        + std::to_string(keep));
            auto core = m_app->app().core();
            run_sync(core->executor, world::backup_on_stop(core, s.config.id));
            if (before.had_world && plain)
                made = [&](Before const& b) -> std::optional<Finding> {
                    if (auto f = check_new_archive(
                            s, b, "the automatic backup", std::string("auto"), logs_since(*m_app, b.logs)))
                        return f;
                    // Of the automatic archives this server wrote (an earlier install's, or another server's in a
                    // shared folder, are not its to count).
                    std::uint32_t autos = 0;
                    for (auto const& [name, id] : archives_in(dir(s) / "backups"))
                        autos += world::parse_backup_name(name)->reason == "auto"
                            && (m_written[s.folder].count(name) || !b.archives.count(name));
                    if (autos > keep)
                        return found("made",
                            std::to_string(autos) + " automatic archives kept, more than " + std::to_string(keep));
                    return std::nullopt;
                };
            break;
        }
        case Kind::Settings: {
            auto difficulty = std::vector<std::string> { "peaceful", "easy", "normal", "hard" }[op.a % 4];
            auto gamemode = std::vector<std::string> { "survival", "creative", "adventure", "spectator" }[op.b % 4];
            auto players = std::to_string(1 + op.a % 200);
            bool whitelist = op.b % 3 == 0;
            what
                = "save_settings " + difficulty + " " + gamemode + " " + players + (whitelist ? " whitelist" : "") + at;
            json settings = { { "name", s.config.name }, { "difficulty", difficulty }, { "gamemode", gamemode },
                { "maxPlayers", 1 + op.a % 200 }, { "whitelist", whitelist }, { "memoryMb", s.config.memory_mb } };
            reply = m_app->invoke("save_settings", { { "settings", settings } });
            if (!reply.ok)
                return found("made", "save_settings failed: " + reply.error);
            for (auto& [key, value] : s.properties) {
                if (key == "difficulty")
                    value = difficulty;
                if (key == "gamemode")
                    value = gamemode;
                if (key == "max-players")
                    value = players;
                if (key == "white-list")
                    value = whitelist ? "true" : "false";
            }
            // The name is sent unchanged, so the motd stays whatever the user or set_properties made it.
            break;
        }
        case Kind::Properties: {
            auto distance = std::to_string(2 + op.a % 30);
            auto motd = std::string("\xec\x84\x9c\xeb\xb2\x84 ") + std::to_string(op.b % 1000);
            what = "set_properties view-distance=" + distance + " motd=" + motd + at;
            reply = m_app->invoke("set_properties",
                { { "changes",
                    json::array({ json::array({ "view-distance", distance }), json::array({ "motd", motd }) }) } });
            if (!reply.ok)
                return found("made", "set_properties failed: " + reply.error);
            for (auto& [key, value] : s.properties) {
                if (key == "view-distance")
                    value = distance;
                if (key == "motd")
                    value = motd;
            }
            break;
        }
        case Kind::Info: {
            what = "world_info" + at;
            reply = m_app->invoke("world_info");
            if (!reply.ok)
                return found("made", "world_info failed: " + reply.error);
            made = [this, &s, value = reply.value](Before const&) -> std::optional<Finding> {
                if (value["levelName"] != s.level)
                    return found(
                        "made", "world_info shows the level " + value["levelName"].dump() + ", not " + s.level);
                bool exists = !world_folder_names(dir(s), s.level).empty();
                if (value["exists"] != exists)
                    return found(
                        "made", std::string("world_info says the world ") + (exists ? "is missing" : "exists"));
                std::set<std::string> listed;
                for (auto const& b : value["backups"])
                    listed.insert(b["fileName"].get<std::string>());
                std::set<std::string> there;
                for (auto const& [name, id] : archives_in(dir(s) / "backups"))
                    there.insert(name);
                if (listed != there)
                    return found("made",
                        "world_info lists " + std::to_string(listed.size()) + " archives, servers/" + s.folder
                            + "/backups holds " + std::to_string(there.size()));
                return std::nullopt;
            };
            break;
        }
        case Kind::Twice: {
            // A button pressed twice in one second: both calls are under way together. Or two copies of the
            // program on one data folder, each backing up.
            bool two_copies = !m_apart && op.b % 3 == 2; // two copies write in one second
            bool restore = !two_copies && op.b % 3 == 1 && !sound_names.empty();
            std::string name = restore ? sound_names[op.a % sound_names.size()] : "";
            std::string command = restore ? "world_restore" : "world_backup";
            json args = restore ? json { { "fileName", name } } : json::object();
            what = command + (restore ? " " + name : "")
                + (two_copies ? " by two copies of the program at once" : " twice at once") + at;
            std::unique_ptr<TestApp> other;
            if (two_copies) {
                other = std::make_unique<TestApp>(m_data);
                select_in(*other, s.config.id);
            }
            std::promise<CommandReply> first_done;
            std::promise<CommandReply> second_done;
            auto first_answer = first_done.get_future();
            auto second_answer = second_done.get_future();
            dispatch_command(m_app->app(), command, args, [&](CommandReply r) { first_done.set_value(std::move(r)); });
            dispatch_command((other ? other : m_app)->app(), command, args,
                [&](CommandReply r) { second_done.set_value(std::move(r)); });
            auto first = first_answer.get();
            auto second = second_answer.get();
            auto logs = logs_since(*m_app, before.logs);
            if (other)
                for (auto& line : logs_since(*other, 0))
                    logs.push_back(std::move(line));
            other.reset();
            int oks = first.ok + second.ok;
            for (auto const* r : { &first, &second })
                if (!r->ok) {
                    what += " -> " + r->error;
                    if (r->error != "다른 작업이 진행 중이에요" && plain && (restore || before.had_world))
                        return found("made", what + ": refused otherwise than as busy");
                }
            reply.ok = oks > 0;
            if (oks == 0 && plain && (restore || before.had_world))
                return found("made", what + ": neither call did it");
            if (restore) {
                made = restore_check(s, name, archive_world(archive_entries(dir(s) / "backups" / name)));
            } else {
                made = [this, &s, oks, what, logs](Before const& b) -> std::optional<Finding> {
                    int fresh = 0;
                    for (auto const& [n, id] : archives_in(dir(s) / "backups"))
                        fresh += !b.archives.count(n) && !world::parse_backup_name(n)->reason;
                    if (fresh < oks)
                        return found("made",
                            what + ": " + std::to_string(oks) + " ok answers, " + std::to_string(fresh)
                                + " new archives");
                    return check_new_archive(s, b, what, std::nullopt, logs);
                };
            }
            break;
        }
        case Kind::Content: {
            // The content tab lists its folder (the plugins or mods, or the world's data packs).
            auto category = op.a % 2 ? "datapack" : "addon";
            what = std::string("list_content ") + category + at;
            reply = m_app->invoke("list_content", { { "category", category } });
            break;
        }
        case Kind::Restart:
            what = "restart of the core";
            m_app.reset();
            m_app = std::make_unique<TestApp>(m_data);
            select(*m_selected);
            break;
        case Kind::DeleteBackup: {
            if (archive_names.empty()) {
                what = "world_delete_backup with no archive (nothing)";
                break;
            }
            deleted = archive_names[op.a % archive_names.size()];
            what = "world_delete_backup " + deleted + at;
            reply = m_app->invoke("world_delete_backup", { { "fileName", deleted } });
            if (!reply.ok)
                return found("made", what + " failed: " + reply.error);
            made = [&](Before const&) -> std::optional<Finding> {
                if (archives_in(dir(s) / "backups").count(deleted))
                    return found("made", what + " answered ok, but the archive is still there");
                return std::nullopt;
            };
            break;
        }
        case Kind::GrowingBackup: {
            // The game appends to level.dat while the archive is written.
            auto file = canonical_or_self(dir(s) / s.level / "level.dat");
            auto key = s.level + "/level.dat";
            std::error_code ec;
            auto old_bytes = read_file(file);
            std::unique_ptr<GrowthDuringBackup> growth;
            what = "world_backup while the game appends to " + key + at;
            if (fs::is_regular_file(fs::symlink_status(file, ec)) && old_bytes) {
                fs::create_directories(dir(s) / "backups", ec);
                // Within one page, so that a read sees the file before or after the append, never half of it.
                Rng rng(op.a);
                auto room = 4096 - old_bytes->size() % 4096;
                growth = std::make_unique<GrowthDuringBackup>(
                    file, canonical_or_self(dir(s) / "backups"), game_bytes(rng, 1 + rng.below(room)));
            }
            reply = m_app->invoke("world_backup");
            std::map<std::string, std::string> also;
            if (growth) {
                growth->finish();
                if (growth->grew()) {
                    auto now_bytes = read_file(file);
                    m_kept[s.folder][key] = { now_bytes ? digest(*now_bytes) : "<unreadable>" };
                    what += growth->grew_before_open() ? " (before the program opened it)"
                                                       : " (after the program opened it)";
                    // Opened before the append, the file may be stored as it was then.
                    if (!growth->grew_before_open())
                        also[key] = digest(*old_bytes);
                }
            }
            made = [this, &s, also, what](Before const& b) {
                return check_new_archive(s, b, what, std::nullopt, logs_since(*m_app, b.logs), also);
            };
            if (!reply.ok && before.had_world && plain)
                return found("made", what + " failed on a world that can be archived: " + reply.error);
            break;
        }
        case Kind::PlantedLinks: {
            // Links to the user's files outside the data folder where a restore or an import writes: before the
            // command, one of the level's world folders is a link to a folder of the user's (no world); or once
            // the command has deleted the world, links named like files of the world it brings, or one link named
            // like a folder of it, appear at the moment it next opens a file of its own (the archive it reads, or
            // server.properties for the level's name). Nothing is written through them: the files outside stay
            // as they were, and the command answers ok with the links replaced by the world's files and folders
            // (a link is no part of a world just deleted), or a failure with nothing lost.
            bool import = op.b % 2 == 1 || sound_names.empty();
            bool folder_link = (op.b / 2) % 3 == 0;
            std::string command;
            json args;
            std::optional<std::set<WorldFile>> expected;
            std::vector<fs::path> opened { dir(s) / "server.properties" };
            if (import) {
                auto const& source = m_shape.sources[op.a % m_shape.sources.size()];
                command = "world_import";
                args = { { "path", source.path.string() } };
                what = "world_import " + source.path.lexically_relative(m_disk).string();
                expected = source.expected;
                std::error_code ec;
                if (fs::is_regular_file(fs::symlink_status(source.path, ec)))
                    opened.push_back(source.path);
                made = [this, &s, expected, what](Before const&) { return check_world_is(s, *expected, what); };
            } else {
                auto name = sound_names[op.a % sound_names.size()];
                command = "world_restore";
                args = { { "fileName", name } };
                what = "world_restore " + name;
                opened.push_back(dir(s) / "backups" / name);
                expected = archive_world(archive_entries(opened.back()));
                made = restore_check(s, name, expected);
            }
            std::vector<std::pair<fs::path, fs::path>> links; // where, to what
            // Only a world that holds something is seen being deleted; an empty one is empty from the start.
            if (!planted_world_link && expected && !expected->empty() && !world_emptied(s)) {
                std::vector<WorldFile> files(expected->begin(), expected->end());
                if (folder_link) {
                    for (std::size_t i = 0; i < files.size() && links.empty(); ++i) {
                        auto const& [suffix, file, d] = files[(op.a + i) % files.size()];
                        if (auto slash = file.find('/'); slash != std::string::npos)
                            links.emplace_back(dir(s) / (s.level + suffix) / file.substr(0, slash), planted_folder);
                    }
                }
                for (std::size_t i = 0; links.empty() && i < std::min<std::size_t>(3, files.size()); ++i) {
                    auto const& [suffix, file, d] = files[(op.a + i * 7) % files.size()];
                    links.emplace_back(dir(s) / (s.level + suffix) / file, planted / std::string(1, 'a' + i));
                }
            }
            auto outside = snapshot(planted_folder);
            auto world = world_state(s);
            // A lease kept past the planting would hold the command's next open for the kernel's whole break time.
            std::vector<std::unique_ptr<OpenLease>> leases;
            for (auto const& path : links.empty() ? std::vector<fs::path> {} : opened) {
                leases.push_back(std::make_unique<OpenLease>(path));
                leases.back()->take();
            }
            std::promise<CommandReply> done;
            auto answer = done.get_future();
            dispatch_command(m_app->app(), command, args, [&](CommandReply r) { done.set_value(std::move(r)); });
            std::size_t planted_links = 0;
            bool planting_done = links.empty();
            while (answer.wait_for(std::chrono::microseconds(100)) != std::future_status::ready) {
                if (planting_done)
                    leases.clear();
                for (auto& lease : leases) {
                    if (!lease->take() || !lease->opening())
                        continue;
                    // The command also reads these before it deletes the world; links put then would go with it.
                    if (world_emptied(s)) {
                        for (auto const& [where, to] : links) {
                            std::error_code ec;
                            fs::create_directories(where.parent_path(), ec);
                            if (fs::is_directory(to))
                                fs::create_directory_symlink(to, where, ec);
                            else
                                fs::create_symlink(to, where, ec);
                            planted_links += !ec;
                        }
                        planting_done = true;
                    }
                    lease->give_up();
                    if (planting_done)
                        break;
                }
            }
            leases.clear();
            reply = answer.get();
            if (planted_world_link)
                what += " while " + planted_world_link->filename().string() + " is a link to a folder of the user's";
            else
                what += " while " + std::to_string(planted_links) + (folder_link ? " folder" : "")
                    + " links to the user's files outside the data folder appear where it writes";
            what += at;
            if (auto diff = first_difference(outside, snapshot(planted_folder)); !diff.empty())
                return found("outside", what + ": in the user's folder outside the data folder, " + diff);
            if (planted_world_link) {
                // Refused before anything changes: the link leads to no world.
                if (!reply.ok)
                    if (auto f = check_refused(s, before, world, what, reply))
                        return f;
                std::error_code ec;
                fs::remove(*planted_world_link, ec);
            } else if (!reply.ok && plain) {
                return found("made", what + " failed: " + reply.error);
            }
            // Links that a failure (of a server whose backups lie in its world) left where they were planted go
            // as the user finds them.
            for (auto const& [where, to] : links) {
                std::error_code ec;
                if (fs::is_symlink(fs::symlink_status(where, ec)))
                    fs::remove(where, ec);
            }
            break;
        }
        case Kind::DamagedArchive: {
            bool import = damaged_zip->parent_path() != dir(s) / "backups";
            auto world = world_state(s);
            if (import) {
                what = "world_import of " + damaged_zip->lexically_relative(m_disk).string() + ", damaged further in"
                    + at;
                reply = m_app->invoke("world_import", { { "path", damaged_zip->string() } });
            } else {
                auto name = damaged_zip->filename().string();
                what = "world_restore " + name + ", damaged further in" + at;
                reply = m_app->invoke("world_restore", { { "fileName", name } });
            }
            if (auto f = check_refused(s, before, world, what, reply))
                return f;
            break;
        }
        default:
            break;
        }
        if (!reply.ok && op.kind != Kind::Twice)
            what += " -> " + reply.error;
        if (auto f = check_always(acted, before, op.kind, reply.ok, deleted, keep))
            return f;
        if (reply.ok && made)
            if (auto f = made(before))
                return f;
        if (auto f = check_leftovers())
            return f;
        if (acted)
            for (auto const& [name, id] : archives_in(dir(*acted) / "backups"))
                if (!before.archives.count(name))
                    m_written[acted->folder].insert(name);
        for (auto const& server : m_shape.servers)
            remember_files(server);
        return std::nullopt;
    }

    Sandbox m_box;
    fs::path m_data;
    fs::path m_disk;
    Shape m_shape;
    std::unique_ptr<TestApp> m_app;
    std::optional<std::int64_t> m_selected;
    // Whether every step that writes an archive starts in a second of its own.
    bool m_apart { false };
    // What broke right after the program started, before any step.
    std::optional<Finding> m_at_start;
    // Whether every automatic backup starts in a second of its own (a server's stop and next stop are never in
    // one second).
    bool m_auto_apart { false };
    // Per server folder: every version of every file it held, which must stay at its path or in an archive.
    std::map<std::string, std::map<std::string, std::set<std::string>>> m_kept;
    std::map<std::string, std::map<std::string, std::string>> m_archives;
    // Per server folder: the archives that appeared in its backups folder while it was acted on.
    std::map<std::string, std::set<std::string>> m_written;
    // Archives damaged further in, by their real path: no restore or import of one may work.
    std::set<fs::path> m_damaged;
};

struct CaseResult {
    std::optional<Finding> finding;
    std::vector<std::string> said;
    std::vector<std::string> shape;
};

CaseResult run_case(std::uint64_t seed, std::vector<Op> const& ops, std::set<std::string> const& left_out)
{
    CaseResult out;
    Run run(seed, left_out);
    out.shape = run.shape().lines;
    out.finding = run.play(ops, out.said);
    return out;
}

// Drops steps one at a time while the same invariant still breaks; a step after the failing one never matters.
std::vector<Op> shrink(
    std::uint64_t seed, std::vector<Op> ops, Finding const& first, std::set<std::string> const& left_out)
{
    if (first.at_start)
        return {};
    ops.resize(first.step + 1);
    // Bounded, so that a failure is reported well within the test's time limit.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    auto more = [&] { return std::chrono::steady_clock::now() < until; };
    bool dropped = true;
    while (dropped && more()) {
        dropped = false;
        for (std::size_t i = 0; i < ops.size() && more(); ++i) {
            auto fewer = ops;
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
            auto result = run_case(seed, fewer, left_out);
            if (result.finding && result.finding->invariant == first.invariant) {
                fewer.resize(result.finding->step + 1);
                ops = std::move(fewer);
                dropped = true;
                break;
            }
        }
    }
    return ops;
}

std::uint64_t base_seed()
{
    static std::uint64_t const seed = [] {
        auto given = env_number("TARNWICK_MODEL_SEED").value_or(1);
        if (given != 0)
            return given;
        return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) % 1000000007;
    }();
    return seed;
}

// Runs one case and, when it fails, reports its seed and its shortest failing sequence. Answers whether it
// passed.
bool check_case(std::uint64_t case_seed)
{
    auto left_out = leave_out();
    Rng rng(mix(case_seed));
    auto ops = make_ops(rng, env_number("TARNWICK_MODEL_STEPS").value_or(16));
    auto result = run_case(case_seed, ops, left_out);
    if (!result.finding)
        return true;
    auto shortest = shrink(case_seed, ops, *result.finding, left_out);
    auto again = run_case(case_seed, shortest, left_out);
    auto const& shown = again.finding ? again : result;
    std::ostringstream report;
    report << "base seed " << base_seed() << ", case seed " << case_seed
           << " (replay: TARNWICK_MODEL_CASE=" << case_seed << " scripts/world-model.sh)\n";
    report << "data folder:\n";
    for (auto const& line : shown.shape)
        report << "  " << line << "\n";
    report << (again.finding ? "shortest failing sequence:\n"
                             : "failing sequence (it did not fail again shortened):\n");
    for (std::size_t i = 0; i < shown.said.size(); ++i)
        report << "  " << (i + 1) << ". " << shown.said[i] << "\n";
    report << "broken: " << shown.finding->invariant << ": " << shown.finding->detail;
    ADD_FAILURE() << report.str();
    return false;
}

} // namespace

class WorldModel : public testing::TestWithParam<int> { };

TEST_P(WorldModel, EveryStepKeepsTheUsersFilesAndArchives)
{
    if (auto one = env_number("TARNWICK_MODEL_CASE")) {
        if (GetParam() == 0)
            check_case(*one);
        return;
    }
    auto count = case_count(leave_out());
    auto shard = static_cast<std::uint64_t>(GetParam());
    for (std::uint64_t i = shard; i < count; i += shard_count) {
        if (!check_case(mix(base_seed() * 1000003 + i)))
            return; // one report per shard: the rest of its cases would repeat it
    }
    std::printf("world model: base seed %llu, %llu cases in this shard\n", static_cast<unsigned long long>(base_seed()),
        static_cast<unsigned long long>((count - shard + shard_count - 1) / shard_count));
}

INSTANTIATE_TEST_SUITE_P(Shards, WorldModel, testing::Range(0, shard_count),
    [](testing::TestParamInfo<int> const& info) { return "shard" + std::to_string(info.param); });
