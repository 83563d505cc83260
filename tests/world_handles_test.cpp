// Worlds nested deeper than the longest path the system accepts, and deletions that take only what the archive
// written just before them holds. The deep folders are made and read here by handles, as no path reaches them.

#include "support/server_fixture.hpp"
#include "world/archive.hpp"
#include "world/backups.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;
using world::archive_io::Fd;

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Fifty folders of 100 bytes each: the file at the bottom lies past 5,000 bytes of path.
std::vector<std::string> deep_names()
{
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i)
        names.push_back("level-" + std::to_string(100 + i) + "-" + std::string(90, 'a' + i % 26));
    return names;
}

// Opens (making where missing) the folders `names` below `root`, one from the other.
Fd open_deep(fs::path const& root, std::vector<std::string> const& names, std::size_t count)
{
    Fd current(::open(root.c_str(), folder_flags));
    for (std::size_t i = 0; current && i < count; ++i) {
        ::mkdirat(current.get(), names[i].c_str(), 0755);
        current = Fd(::openat(current.get(), names[i].c_str(), folder_flags));
    }
    EXPECT_TRUE(current) << root;
    return current;
}

void put_at(int folder, std::string const& name, std::string const& bytes)
{
    Fd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file) << name;
    ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Path to content of everything below an open folder, read by handles: a file's digest, a link's "-> TARGET",
// a pipe "<pipe>", an empty folder "<folder>". The game's lock files are left out (no archive holds them).
using Tree = std::map<std::string, std::string>;

void read_tree(int folder, std::string const& prefix, Tree& out)
{
    auto listing = list_open_folder(folder, prefix);
    ASSERT_TRUE(listing) << prefix;
    if (listing->names.empty() && !prefix.empty())
        out[prefix] = "<folder>";
    for (auto const& name : listing->names) {
        auto key = prefix.empty() ? name : prefix + "/" + name;
        struct stat st { };
        ASSERT_EQ(::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << key;
        if (S_ISDIR(st.st_mode)) {
            Fd below(::openat(folder, name.c_str(), folder_flags));
            ASSERT_TRUE(below) << key;
            read_tree(below.get(), key, out);
        } else if (S_ISLNK(st.st_mode)) {
            std::string target(PATH_MAX, '\0');
            auto n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
            out[key] = "-> " + target.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISFIFO(st.st_mode)) {
            out[key] = "<pipe>";
        } else if (name != "session.lock") {
            Fd file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC));
            std::string bytes;
            char buffer[8192];
            for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0;)
                bytes.append(buffer, static_cast<std::size_t>(n));
            // A digest keeps a failure's report readable: the deep files are megabytes.
            out[key] = std::to_string(bytes.size()) + " bytes, " + std::to_string(std::hash<std::string> {}(bytes));
        }
    }
}

// The world folders' tree: what a world operation changes, and nothing else of the server folder.
Tree tree(fs::path const& server)
{
    Tree out;
    for (auto const* name : { "world", "world_nether" }) {
        Fd root(::open((server / name).c_str(), folder_flags));
        if (root)
            read_tree(root.get(), name, out);
    }
    return out;
}

// Removes what a test nested too deep for the sandbox's own clean-up, by handles.
void remove_below(int folder)
{
    auto listing = list_open_folder(folder, "");
    if (!listing)
        return;
    for (auto const& name : listing->names) {
        struct stat st { };
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            Fd below(::openat(folder, name.c_str(), folder_flags));
            if (below)
                remove_below(below.get());
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
}

struct DeepCleanup {
    fs::path folder;
    ~DeepCleanup()
    {
        Fd root(::open(folder.c_str(), folder_flags));
        if (root)
            remove_below(root.get());
    }
};

std::string name_with_reason(fs::path const& server, std::string const& reason)
{
    for (auto const& b : world::list_backups(server))
        if (b.reason == reason)
            return b.file_name;
    return {};
}

bool logged(ServerFixture& f, std::string const& start)
{
    auto logs = f.logs();
    return std::any_of(logs.begin(), logs.end(), [&](auto const& line) { return line.starts_with(start); });
}

void put_file(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

// A world nested past the system's path limit is backed up whole, deleted by a reset, and comes back byte for
// byte from both the hand backup and the reset's own archive.
TEST(WorldDeep, AWorldDeeperThanThePathLimitComesBackWhole)
{
    ServerFixture f;
    DeepCleanup cleanup { f.folder() / "world" };
    auto const server = f.folder();
    put_file(server / "world/level.dat", "level");
    put_file(server / "world/region/r.0.0.mca", std::string(300'000, 'r'));
    auto const names = deep_names();
    {
        auto middle = open_deep(server / "world", names, 20);
        put_at(middle.get(), "middle.dat", "halfway down");
        auto bottom = open_deep(server / "world", names, names.size());
        // More than one piece of the archive writer, so the file is reopened by handles in the reader too.
        put_at(bottom.get(), "chunk.dat", std::string(3 << 20, 'c') + "end");
        put_at(bottom.get(), "session.lock", "lock");
    }
    std::size_t depth_bytes = server.string().size();
    for (auto const& n : names)
        depth_bytes += n.size() + 1;
    ASSERT_GT(depth_bytes, 4096u);
    auto const original = tree(server);
    ASSERT_EQ(
        std::count_if(original.begin(), original.end(), [](auto const& e) { return e.first.starts_with("world/"); }),
        4);

    ASSERT_TRUE(f.invoke("world_backup").ok);
    EXPECT_FALSE(logged(f, "[Tarnwick] 백업에 넣지 않은 파일")) << "nothing of the world is left out";
    auto const hand = world::list_backups(server).front().file_name;
    {
        auto bottom = open_deep(server / "world", names, names.size());
        put_at(bottom.get(), "chunk.dat", "changed at the bottom");
    }
    auto const changed = tree(server);

    auto reset = f.invoke("world_reset", { { "seed", "1" }, { "flat", false } });
    ASSERT_TRUE(reset.ok) << reset.error;
    EXPECT_FALSE(fs::exists(server / "world"));

    auto restored = f.invoke("world_restore", { { "fileName", name_with_reason(server, "before-reset") } });
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(tree(server), changed);
    restored = f.invoke("world_restore", { { "fileName", hand } });
    ASSERT_TRUE(restored.ok) << restored.error;
    EXPECT_EQ(tree(server), original);
    EXPECT_FALSE(f.busy());
}

// The world tab's size counts the files past the path limit too, in the main world and in a dimension folder
// beside it, and a link at the bottom as its own size.
TEST(WorldDeep, TheWorldsSizeCountsFilesPastThePathLimit)
{
    ServerFixture f;
    auto const server = f.folder();
    DeepCleanup cleanup { server / "world" };
    DeepCleanup nether_cleanup { server / "world_nether" };
    put_file(server / "world/level.dat", "level");
    put_file(server / "world_nether/DIM-1/r.0.0.mca", "nether");
    auto const names = deep_names();
    std::size_t depth_bytes = server.string().size() + 6;
    for (auto const& n : names)
        depth_bytes += n.size() + 1;
    ASSERT_GT(depth_bytes, 4096u);
    {
        auto bottom = open_deep(server / "world", names, names.size());
        put_at(bottom.get(), "chunk.dat", std::string(70'000, 'c'));
        ASSERT_EQ(::symlinkat("chunk.dat", bottom.get(), "link"), 0);
        auto nether_bottom = open_deep(server / "world_nether", names, names.size());
        put_at(nether_bottom.get(), "deep.dat", std::string(900, 'n'));
    }
    auto info = f.invoke("world_info");
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.value["size"], 5 + 6 + 70'000 + std::string("chunk.dat").size() + 900);
}

// A file that the archive written just before could not hold stops the deletion before anything is deleted, in
// each operation that replaces the world: a pipe, which no archive stores and which root meets like anyone.
TEST(WorldDeletion, AFileTheArchiveDoesNotHoldStopsEveryReplacementBeforeAnyChange)
{
    struct Case {
        std::string command;
        std::string reason;
    };
    for (auto const& c : std::vector<Case> { { "world_reset", "before-reset" }, { "world_restore", "before-restore" },
             { "world_import", "before-import" } }) {
        SCOPED_TRACE(c.command);
        ServerFixture f;
        Sandbox elsewhere;
        auto const server = f.folder();
        put_file(server / "world/level.dat", "level");
        put_file(server / "world/region/r.0.0.mca", "region");
        put_file(server / "world_nether/DIM-1/region/r.0.0.mca", "nether");
        put_file(server / "server.properties", "level-seed=7\n");
        ASSERT_TRUE(f.invoke("world_backup").ok);
        auto const archive = world::list_backups(server).front().file_name;
        elsewhere.write("map/level.dat", "a map");
        ASSERT_EQ(::mkfifo((server / "world_nether/DIM-1/pipe").c_str(), 0644), 0);
        auto const before = tree(server);

        json args = c.command == "world_reset" ? json { { "seed", "" }, { "flat", true } }
            : c.command == "world_restore"     ? json { { "fileName", archive } }
                                               : json { { "path", (elsewhere / "map").string() } };
        auto reply = f.invoke(c.command, args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error,
            "백업에 담기지 않은 파일(world_nether/DIM-1/pipe)이 있어서 월드를 지우지 않았어요. 이 파일을 월드 폴더 "
            "밖으로 옮긴 뒤에 다시 해 주세요");
        EXPECT_EQ(tree(server), before);
        EXPECT_EQ(text_or_missing(server / "server.properties"), "level-seed=7\n");
        EXPECT_FALSE(name_with_reason(server, c.reason).empty()) << "the archive was written first";
        EXPECT_FALSE(f.busy());
    }
}

// A link that the archive leaves out (it leads out of the server folder) is removed as a link: what it leads to
// stays as it was, and the console says so.
TEST(WorldDeletion, ALinkLeftOutOfTheArchiveIsRemovedAsALinkOnly)
{
    ServerFixture f;
    Sandbox outside;
    outside.write("packs/shared.zip", "shared pack");
    auto const server = f.folder();
    put_file(server / "world/level.dat", "level");
    fs::create_directory_symlink(outside / "packs", server / "world/datapacks");
    fs::create_symlink(outside / "packs/shared.zip", server / "world/pack.zip");

    auto reset = f.invoke("world_reset", { { "seed", "" }, { "flat", false } });
    ASSERT_TRUE(reset.ok) << reset.error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(server / "world")));
    EXPECT_EQ(text_or_missing(outside / "packs/shared.zip"), "shared pack");
    for (auto const* name : { "world/datapacks", "world/pack.zip" })
        EXPECT_TRUE(logged(
            f, std::string("[Tarnwick] 백업에 넣지 않은 링크는 링크만 지웠어요(가리키던 곳은 그대로예요): ") + name))
            << name;
}
