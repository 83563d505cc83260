/*
 * Tests that unpacking a tar.gz or zip archive with its leading folder stripped lets no symbolic
 * link resolve outside the destination, while relative runtime links still reach their files. Each
 * case builds an archive in a sandbox, runs extract_tree_stripped, then inspects the written tree.
 * The first test resolves every link with followed_links and checks each target with inside. The
 * second reads files through the links and compares their contents.
 */
#include "support/archive_builder.hpp"
#include "support/support.hpp"
#include "util/archive.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

using K = ArchiveEntry::Kind;

// Each symbolic link below `root`, with where the file system takes it when followed (as far as it exists).
std::vector<std::pair<std::string, fs::path>> followed_links(fs::path const& root)
{
    std::vector<std::pair<std::string, fs::path>> out;
    for (auto const& e : fs::recursive_directory_iterator(root)) {
        if (e.is_symlink())
            out.emplace_back(e.path().lexically_relative(root).string(), fs::weakly_canonical(e.path()));
    }
    // Directory iteration order is unspecified, so the list is sorted to compare it with each
    // case's sorted expected names.
    std::sort(out.begin(), out.end());
    return out;
}

bool inside(fs::path const& path, fs::path const& root)
{
    auto rel = path.lexically_relative(root);
    // An empty result means the paths share no common base. A leading ".." means the target sits
    // above root: with root sandbox/out/dest, a target of sandbox/out gives "..", which is
    // outside. The root itself gives ".", which is inside.
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

// Links are judged as the file system follows them: through the links the same archive made before (or after).
TEST(Unpack, NoLinkLeadsOutOfTheDestination)
{
    struct Case {
        char const* what;
        std::vector<ArchiveEntry> entries;
        // Only these links may exist after unpacking; any other link entry must not appear.
        std::vector<std::string> links; // the links written, sorted
        bool zip_too;
    };
    std::vector<Case> cases = {
        { "a link climbing through an earlier link",
            { { "top/d/", "", K::Folder, 0755 }, { "top/d/x", "..", K::Symlink }, { "top/d/y", "x/..", K::Symlink } },
            { "d/x" }, true },
        { "the same link before the one it climbs through",
            { { "top/d/", "", K::Folder, 0755 }, { "top/d/y", "x/..", K::Symlink }, { "top/d/x", "..", K::Symlink } },
            { "d/x" }, true },
        { "a hard link taking a link's text to a shallower folder",
            { { "top/a/b/", "", K::Folder, 0755 }, { "top/a/b/up", "../..", K::Symlink },
                { "top/up", "top/a/b/up", K::Hardlink } },
            { "a/b/up" }, false },
    };
    for (auto const& c : cases) {
        for (bool zip : { false, true }) {
            // The hard link case runs for tar.gz only.
            if (zip && !c.zip_too)
                continue;
            SCOPED_TRACE(std::string(c.what) + (zip ? " (zip)" : " (tar.gz)"));
            Sandbox sandbox;
            auto archive = sandbox / (zip ? "a.zip" : "a.tar.gz");
            zip ? write_zip(archive, c.entries) : write_tar_gz(archive, c.entries);
            // With dest nested inside out, top/d/y ("x/..") resolves through d/x (".." = dest) to
            // out, which is outside root and still inside the sandbox.
            auto root = sandbox / "out/dest";
            // ASSERT returns from the whole test, so the remaining cases are skipped too.
            ASSERT_TRUE(extract_tree_stripped(archive, root).ok());
            std::vector<std::string> names;
            for (auto const& [name, target] : followed_links(root)) {
                names.push_back(name);
                EXPECT_TRUE(inside(target, root)) << name << " -> " << target;
            }
            EXPECT_EQ(names, c.links);
        }
    }
}

// The links a Java runtime carries: climbing at their start, and into a folder that is itself a link.
TEST(Unpack, RuntimeLinksStayUsable)
{
    std::vector<ArchiveEntry> entries = {
        { "jdk-21.0.5+11-jre/legal/java.base/LICENSE", "license", K::File },
        { "jdk-21.0.5+11-jre/legal/java.xml/LICENSE", "../java.base/LICENSE", K::Symlink },
        { "jdk-21.0.5+11-jre/lib/libjsig.so", "jsig", K::File },
        { "jdk-21.0.5+11-jre/lib/server/libjsig.so", "../libjsig.so", K::Symlink },
        { "jdk-21.0.5+11-jre/lib/server/deep/libjsig.so", "../../libjsig.so", K::Symlink },
        { "jdk-21.0.5+11-jre/current", "./lib", K::Symlink },
        { "jdk-21.0.5+11-jre/bin/jsig", "../current/server/libjsig.so", K::Symlink },
    };
    for (bool zip : { false, true }) {
        SCOPED_TRACE(zip ? "zip" : "tar.gz");
        Sandbox sandbox;
        auto archive = sandbox / (zip ? "a.zip" : "a.tar.gz");
        zip ? write_zip(archive, entries) : write_tar_gz(archive, entries);
        auto root = sandbox / "runtime";
        ASSERT_TRUE(extract_tree_stripped(archive, root).ok());
        // bin/jsig goes through current (./lib) to lib/server/libjsig.so, then ../libjsig.so, so
        // its text must be "jsig".
        for (auto const& [link, text] : std::vector<std::pair<char const*, char const*>> {
                 { "legal/java.xml/LICENSE", "license" }, { "lib/server/libjsig.so", "jsig" },
                 { "lib/server/deep/libjsig.so", "jsig" }, { "bin/jsig", "jsig" } }) {
            EXPECT_TRUE(fs::is_symlink(root / link)) << link;
            auto bytes = read_file(root / link);
            // The placeholder keeps a failed read from dereferencing an empty optional and reports
            // it as a mismatch.
            EXPECT_EQ(bytes ? *bytes : std::string("<unreadable>"), text) << link;
        }
    }
}
