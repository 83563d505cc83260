#include "support/os_faults.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

unsigned mode_of(fs::path const& p)
{
    struct stat st { };
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> out;
    for (auto const& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

// Sets the process umask for one test and puts the old one back.
struct Umask {
    explicit Umask(mode_t mask)
        : m_old(::umask(mask))
    {
    }
    ~Umask() { ::umask(m_old); }
    mode_t m_old;
};

} // namespace

TEST(AtomicWrite, KeepsThePermissionBitsOfTheFileItReplaces)
{
    Sandbox box;
    Umask umask(022);
    struct Case {
        char const* what;
        std::optional<unsigned> before; // none: no file yet
        FileMode mode;
        unsigned after;
    };
    Case const cases[] = {
        { "a server.properties kept private for its RCON password", 0600, FileMode::Normal, 0600 },
        { "readable by the group", 0640, FileMode::Normal, 0640 },
        { "a start script", 0755, FileMode::Normal, 0755 },
        { "read-only", 0444, FileMode::Normal, 0444 },
        { "a new file", std::nullopt, FileMode::Normal, 0644 },
        { "a new secret", std::nullopt, FileMode::OwnerOnly, 0600 },
        { "a secret that was readable by all", 0644, FileMode::OwnerOnly, 0600 },
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = box / ("file-" + std::to_string(n++));
        if (c.before) {
            box.write(path.filename().string(), "enable-rcon=true\nrcon.password=hunter2\n");
            fs::permissions(path, static_cast<fs::perms>(*c.before));
        }
        ASSERT_TRUE(write_file_atomic(path, "motd=new\n", c.mode).ok());
        EXPECT_EQ(text_or_missing(path), "motd=new\n");
        EXPECT_EQ(mode_of(path), c.after);
    }
    // Only the files themselves: no temporary file stays.
    EXPECT_EQ(names_in(box.path()).size(), std::size(cases));
}

TEST(AtomicWrite, ALinkStaysAndTheFileItPointsToGetsTheChange)
{
    Sandbox box;
    box.write("shared/server.properties", "rcon.password=hunter2\nmotd=old\n");
    fs::permissions(box / "shared/server.properties", static_cast<fs::perms>(0600));
    fs::create_directories(box / "servers/alpha");
    fs::create_directories(box / "servers/beta");
    // A relative link, read from the link's own folder, and a chain: an absolute link to a relative one.
    fs::create_symlink("../../shared/server.properties", box / "servers/alpha/server.properties");
    fs::create_symlink(box / "servers/alpha/server.properties", box / "servers/beta/server.properties");

    ASSERT_TRUE(write_file_atomic(box / "servers/alpha/server.properties", "motd=from alpha\n").ok());
    EXPECT_TRUE(fs::is_symlink(box / "servers/alpha/server.properties"));
    EXPECT_EQ(fs::read_symlink(box / "servers/alpha/server.properties"), "../../shared/server.properties");
    EXPECT_EQ(text_or_missing(box / "shared/server.properties"), "motd=from alpha\n");
    EXPECT_EQ(mode_of(box / "shared/server.properties"), 0600u);

    ASSERT_TRUE(write_file_atomic(box / "servers/beta/server.properties", "motd=from beta\n").ok());
    EXPECT_TRUE(fs::is_symlink(box / "servers/beta/server.properties"));
    EXPECT_TRUE(fs::is_symlink(box / "servers/alpha/server.properties"));
    EXPECT_EQ(text_or_missing(box / "shared/server.properties"), "motd=from beta\n");
    // The temporary files were made beside the shared file and renamed there; none is left anywhere.
    EXPECT_EQ(names_in(box / "shared"), std::set<std::string> { "server.properties" });
    EXPECT_EQ(names_in(box / "servers/alpha"), std::set<std::string> { "server.properties" });

    // A link to a file not made yet creates that file and stays a link.
    fs::create_symlink("../shared/icon.png", box / "servers/icon.png");
    ASSERT_TRUE(write_file_atomic(box / "servers/icon.png", "PNG").ok());
    EXPECT_TRUE(fs::is_symlink(box / "servers/icon.png"));
    EXPECT_EQ(text_or_missing(box / "shared/icon.png"), "PNG");

    // Links that point at each other fail with the system's text and write nothing.
    fs::create_symlink("loop-b", box / "servers/loop-a");
    fs::create_symlink("loop-a", box / "servers/loop-b");
    auto looped = write_file_atomic(box / "servers/loop-a", "x");
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.failure().message(), "Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(fs::is_symlink(box / "servers/loop-a"));
}

// A file made whole from something else puts its own file where a link was: whatever the link led to stays
// byte for byte with its mode, and the folder it lies in gets no temporary file.
TEST(AtomicWrite, ReplacingALinkLeavesWhatItPointedTo)
{
    Umask umask(022);
    Sandbox box;
    box.write("art/logo.png", "the user's own picture");
    fs::permissions(box / "art/logo.png", static_cast<fs::perms>(0600));
    fs::create_directories(box / "art/folder");
    fs::create_directories(box / "servers/alpha");
    struct Case {
        char const* name;
        fs::path link; // what the link in the server folder says
    };
    std::vector<Case> const cases {
        { "relative link to a file", "../../art/logo.png" },
        { "absolute link to a file", box / "art/logo.png" },
        { "link to a link", "relative link to a file" },
        { "link to a file not made yet", "../../art/new.png" },
        { "link to a folder", "../../art/folder" },
        { "links that point at each other", "loop" },
    };
    fs::create_symlink("links that point at each other", box / "servers/alpha/loop");
    for (auto const& c : cases) {
        auto at = box / "servers/alpha" / c.name;
        fs::create_symlink(c.link, at);
        for (auto mode : { FileMode::Normal, FileMode::OwnerOnly }) {
            auto written = write_file_atomic(at, "made here", mode, AtLink::Replace);
            ASSERT_TRUE(written.ok()) << c.name << ": " << written.failure().diagnostic();
            EXPECT_FALSE(fs::is_symlink(at)) << c.name;
            EXPECT_EQ(text_or_missing(at), "made here") << c.name;
            // A new file: its mode is not taken from what the link led to.
            EXPECT_EQ(mode_of(at), mode == FileMode::OwnerOnly ? 0600u : 0644u) << c.name;
        }
    }
    EXPECT_EQ(text_or_missing(box / "art/logo.png"), "the user's own picture");
    EXPECT_EQ(mode_of(box / "art/logo.png"), 0600u);
    EXPECT_FALSE(fs::exists(box / "art/new.png"));
    EXPECT_EQ(names_in(box / "art"), (std::set<std::string> { "logo.png", "folder" }));
    EXPECT_TRUE(fs::is_empty(box / "art/folder"));
    // The last case's partner is still the link it was; nothing else is in the folder.
    EXPECT_TRUE(fs::is_symlink(box / "servers/alpha/loop"));
    EXPECT_EQ(names_in(box / "servers/alpha").size(), cases.size() + 1);

    // The default still writes through.
    fs::create_symlink("../../art/logo.png", box / "servers/alpha/server.properties");
    ASSERT_TRUE(write_file_atomic(box / "servers/alpha/server.properties", "motd=x\n").ok());
    EXPECT_TRUE(fs::is_symlink(box / "servers/alpha/server.properties"));
    EXPECT_EQ(text_or_missing(box / "art/logo.png"), "motd=x\n");
}

TEST(AtomicWrite, LeftoversOfADeadRunGoWhenTheFolderIsNextWritten)
{
    Sandbox box;
    auto const dead = std::to_string(dead_pid());
    auto const self = std::to_string(::getpid());
    auto folder = box / "servers/alpha";
    struct Case {
        std::string name;
        bool removed;
    };
    std::vector<Case> const cases = {
        { ".tarnwick-write-" + dead + "-3", true },
        { ".tarnwick-download-" + dead + "-2.part", true },
        { ".tarnwick-download-" + dead + "-2", true },
        { ".tarnwick-copy-" + dead + "-1", true },
        { ".tarnwick-backup-" + dead + "-12.part", true },
        { ".tarnwick-write-1-2", false }, // a process runs with that id (perhaps one that reused it)
        { ".tarnwick-write-" + self + "-9", false }, // this process's own write in flight
        { ".tarnwick-write-" + dead + "-x", false },
        { ".tarnwick-write-" + dead, false },
        { ".tarnwick-write-0-1", false },
        { ".tarnwick-write--1-1", false },
        { ".tarnwick-Download-" + dead + "-1", false },
        { ".tarnwick-" + dead + "-1", false },
        { ".tarnwick-write-" + dead + "-1-2", false },
        { ".tarnwick-write-" + dead + "-1.part.part", false },
        { "WorldEdit.jar", false },
    };
    for (auto const& c : cases) {
        box.write("servers/alpha/" + c.name, "partial");
        make_old(folder / c.name);
    }
    // Only plain files of this user: not a folder, not a link (nor what it points to), not another user's file.
    auto const link = ".tarnwick-write-" + dead + "-5";
    fs::create_directories(folder / (".tarnwick-write-" + dead + "-4"));
    box.write("elsewhere.txt", "keep");
    fs::create_symlink(box / "elsewhere.txt", folder / link);
    std::set<std::string> kept = { ".tarnwick-write-" + dead + "-4", link, "server.properties" };
    if (::geteuid() == 0) {
        auto const theirs = ".tarnwick-write-" + dead + "-6";
        box.write("servers/alpha/" + theirs, "theirs");
        ASSERT_EQ(::lchown((folder / theirs).c_str(), 4242, 4242), 0);
        make_old(folder / theirs);
        kept.insert(theirs);
    }
    // A leftover of a dead run changed a moment ago may belong to a copy of the program this one cannot see.
    box.write("servers/alpha/.tarnwick-write-" + dead + "-7", "partial");
    kept.insert(".tarnwick-write-" + dead + "-7");
    for (auto const& c : cases)
        if (!c.removed)
            kept.insert(c.name);

    ASSERT_TRUE(write_file_atomic(folder / "server.properties", "motd=x\n").ok());
    EXPECT_EQ(names_in(folder), kept);
    EXPECT_EQ(text_or_missing(box / "elsewhere.txt"), "keep");
}

// Users keep dated and numbered copies beside the originals, and other programs leave names of the same look;
// none of them is the program's, however old, whatever process id its digits happen to name.
TEST(AtomicWrite, UsersFilesNamedLikeTemporaryFilesAreNeverSwept)
{
    Sandbox box;
    auto const dead = std::to_string(dead_pid());
    auto folder = box / "servers/alpha";
    std::set<std::string> users;
    for (std::string base : { "server.properties", "notes", "ops.json", "WorldEdit.jar", "world", "", "메모.txt" })
        for (std::string mark :
            { ".tmp-", ".copy-", ".download-", ".part-", ".bak-", "-tmp-", ".tarnwick-", "tarnwick-" })
            for (std::string digits : { std::string("2023-12-25"), std::string("1999-12"), std::string("2024-1-15"),
                     dead + "-3", dead + "-4-123456", dead + "-5-77", std::string("1-2"), dead })
                for (std::string tail : { "", ".part", ".zip" })
                    users.insert(base + mark + digits + tail);
    for (auto const& name : users) {
        box.write("servers/alpha/" + name, "the user's");
        make_old(folder / name);
    }
    std::string const own = ".tarnwick-copy-" + dead + "-1";
    box.write("servers/alpha/" + own, "partial");
    make_old(folder / own);

    ASSERT_TRUE(write_file_atomic(folder / "server.properties", "motd=x\n").ok());
    auto expected = users;
    expected.insert("server.properties");
    EXPECT_EQ(names_in(folder), expected);
    // The same sweep runs at start-up and on content listings.
    EXPECT_EQ(remove_stale_temp_files(folder), 0u);
    for (auto const& name : users)
        EXPECT_EQ(text_or_missing(folder / name), "the user's") << name;
}

// A link leads to a folder of the user's choosing: writing through it, or tidying a folder that is a link, leaves
// everything there as it was, even names of the program's own form.
TEST(AtomicWrite, TheFolderALinkLeadsToIsNeverSwept)
{
    Sandbox box;
    auto const dead = std::to_string(dead_pid());
    std::string const leftover = ".tarnwick-write-" + dead + "-1";
    box.write("shared/server.properties", "motd=old\n");
    box.write("shared/" + leftover, "partial");
    make_old(box / "shared" / leftover);
    box.write("shared/plugins/" + leftover, "partial");
    make_old(box / "shared/plugins" / leftover);
    fs::create_directories(box / "servers/alpha");
    fs::create_symlink("../../shared/server.properties", box / "servers/alpha/server.properties");
    fs::create_symlink(box / "shared/plugins", box / "servers/alpha/plugins");

    ASSERT_TRUE(write_file_atomic(box / "servers/alpha/server.properties", "motd=new\n").ok());
    EXPECT_EQ(text_or_missing(box / "shared/server.properties"), "motd=new\n");
    EXPECT_EQ(names_in(box / "shared"), (std::set<std::string> { "server.properties", leftover, "plugins" }));
    EXPECT_EQ(remove_stale_temp_files(box / "servers/alpha/plugins"), 0u);
    EXPECT_EQ(names_in(box / "shared/plugins"), std::set<std::string> { leftover });
}

TEST(AtomicWrite, OwnTemporaryNamesAreShortAndRecognised)
{
    Sandbox box;
    for (auto tag : { "download", "copy", "write", "backup" }) {
        auto temp = owned_temp_path(box.path(), tag);
        EXPECT_EQ(temp.parent_path(), box.path());
        auto name = temp.filename().string();
        EXPECT_LT(name.size(), 48u) << name;
        // Never a content ending, before or after the download's ".part".
        for (auto const& n : { name, name + ".part" }) {
            EXPECT_FALSE(n.ends_with(".jar") || n.ends_with(".zip")) << n;
            EXPECT_EQ(owned_temp_pid(n), static_cast<long>(::getpid())) << n;
        }
    }
    EXPECT_NE(owned_temp_path(box.path(), "copy"), owned_temp_path(box.path(), "copy"));
}

// A rename that never replaces, with the system's own and on a file system without it: a file or a folder takes
// a free name, and whatever holds a taken name (a file, a folder, empty or not, a link to nothing) stays as it
// was, with the moved one still in its place.
TEST(RenameNoReplace, NeverReplacesWithOrWithoutTheSystemsOwn)
{
    struct Holder {
        char const* name;
        std::function<void(Sandbox const&)> make; // puts something at "to", or nothing
    };
    std::vector<Holder> const holders {
        { "free", [](Sandbox const&) {} },
        { "a file", [](Sandbox const& box) { box.write("to", "the user's"); } },
        { "an empty folder", [](Sandbox const& box) { fs::create_directories(box / "to"); } },
        { "a folder", [](Sandbox const& box) { box.write("to/notes.txt", "the user's"); } },
        { "a link to nothing", [](Sandbox const& box) { fs::create_symlink("gone", box / "to"); } },
    };
    for (bool systems_own : { true, false }) {
        OsFaultGuard guard;
        if (!systems_own)
            refuse_rename_noreplace();
        for (bool folder : { false, true }) {
            for (auto const& holder : holders) {
                Sandbox box;
                if (folder)
                    box.write("from/level.dat", "moved");
                else
                    box.write("from", "moved");
                holder.make(box);
                auto before = file_tree(box.path());
                auto where = std::string(systems_own ? "system's own, " : "without it, ")
                    + (folder ? "folder to " : "file to ") + holder.name;

                auto moved = rename_no_replace(box / "from", box / "to");
                ASSERT_TRUE(moved.ok()) << where << ": " << moved.failure().diagnostic();
                bool const free = std::string_view(holder.name) == "free";
                EXPECT_EQ(*moved, free) << where;
                if (free)
                    EXPECT_EQ(text_or_missing(box / (folder ? "to/level.dat" : "to")), "moved") << where;
                else
                    EXPECT_EQ(file_tree(box.path()), before) << where;
            }
        }
    }
}
