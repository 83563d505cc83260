#include "server/props.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarnwick;
using namespace tarnwick::server;
using namespace tarnwick::test;

namespace {

std::string slurp(fs::path const& p) { return read_file(p).value(); }

} // namespace

TEST(Props, ReadingFollowsTheLineRules)
{
    Sandbox box;
    box.write("server.properties",
        "# comment=1\r\n"
        "  ! also=comment\n"
        "plain word\n"
        "motd = Hello  \n"
        "motd=second\n"
        "=empty key\n"
        "\xEF\xBB\xBF"
        "bom=1\n"
        "trail=x\\ \n"
        "uni=\\u00E9\\uD83D\\uDE00\n"
        "short=ab\\u41\n"
        "badhex=\\uZZZZrest\n"
        "plus=\\u+041\n"
        "esc=a\\=b\\:c\\\\d\\n\\t\\r\n"
        "last=no newline");
    auto p = box / "server.properties";
    EXPECT_EQ(read_property(p, "motd"), " Hello"); // spaces after '=' stay, trailing ones go, first line wins
    EXPECT_EQ(read_property(p, "MOTD"), std::nullopt);
    EXPECT_EQ(read_property(p, "# comment"), std::nullopt);
    EXPECT_EQ(read_property(p, "also"), std::nullopt);
    EXPECT_EQ(read_property(p, ""), "empty key");
    EXPECT_EQ(read_property(p, "bom"), std::nullopt);
    EXPECT_EQ(read_property(p,
                  "\xEF\xBB\xBF"
                  "bom"),
        "1");
    EXPECT_EQ(read_property(p, "trail"), "x");
    EXPECT_EQ(read_property(p, "uni"), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(read_property(p, "short"), "abA");
    EXPECT_EQ(read_property(p, "badhex"), "rest");
    EXPECT_EQ(read_property(p, "plus"), "A");
    EXPECT_EQ(read_property(p, "esc"), "a=b:c\\d\n\tr");
    EXPECT_EQ(read_property(p, "last"), "no newline");

    auto pairs = property_pairs(slurp(p));
    ASSERT_EQ(pairs.size(), 11u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>("motd", " Hello")));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>("motd", "second")));
    EXPECT_EQ(pairs[2].first, "");
}

TEST(Props, ReadingGivesNothingForMissingOrInvalidFiles)
{
    Sandbox box;
    EXPECT_EQ(read_property(box / "none.properties", "a"), std::nullopt);
    box.write("bad.properties", "a=\xFF\n");
    EXPECT_EQ(read_property(box / "bad.properties", "a"), std::nullopt);
}

TEST(Props, EscapingTable)
{
    EXPECT_EQ(escape_property_value("a\nb\rc"), "a b c");
    EXPECT_EQ(escape_property_value("c:\\x=#! \t"), "c:\\\\x=#! \t");
    EXPECT_EQ(escape_property_value("\xC3\xA9"), "\\u00E9");
    EXPECT_EQ(escape_property_value("\xF0\x9F\x98\x80"), "\\uD83D\\uDE00");
    EXPECT_EQ(escape_property_value("\xED\x95\x9C"), "\\uD55C"); // 한
    for (std::string text : { "\xC3\xA9 x", "\xF0\x9F\x98\x80", "tab\there", "back\\slash", "=:#" })
        EXPECT_EQ(unescape_property_value(escape_property_value(text)), text);
    EXPECT_EQ(unescape_property_value("\\uD83D"), "\xEF\xBF\xBD"); // an unpaired surrogate
    EXPECT_EQ(unescape_property_value("end\\"), "end");
    EXPECT_EQ(unescape_property_value("\\u"), "");
}

TEST(Props, UpdateReplacesInPlaceAndAppendsTheRest)
{
    Sandbox box;
    box.write("s/server.properties",
        "#Minecraft server properties\r\n"
        "#motd=commented\r\n"
        "motd = Old\r\n"
        "difficulty=hard\r\n"
        "motd=dup\r\n"
        "junk line\r\n"
        "max-players=20");
    auto p = box / "s/server.properties";
    ASSERT_TRUE(update_properties(p,
        { { "motd", "Caf\xC3\xA9\nnew" }, { "server-port", "25565" }, { "difficulty", "easy" }, { "new", "1" },
            { "new", "2" }, { "motd", "again" } }));
    EXPECT_EQ(slurp(p),
        "#Minecraft server properties\n"
        "#motd=commented\n"
        "motd=Caf\\u00E9 new\n"
        "difficulty=easy\n"
        "motd=Caf\\u00E9 new\n"
        "junk line\n"
        "max-players=20\n"
        "server-port=25565\n"
        "new=1\n"
        "new=2\n"
        "motd=again\n");
    EXPECT_EQ(read_property(p, "motd"), "Caf\xC3\xA9 new");
}

TEST(Props, UpdateOfAMissingFileCreatesFolderAndFile)
{
    Sandbox box;
    auto p = box / "a/b/server.properties";
    ASSERT_TRUE(update_properties(p, {}));
    EXPECT_EQ(slurp(p), "\n");
    ASSERT_TRUE(update_properties(p, { { "k", "v" } }));
    EXPECT_EQ(slurp(p), "\nk=v\n");
    // Only the file itself is left in the folder: the temporary name was renamed into place.
    EXPECT_EQ(std::distance(fs::directory_iterator(box / "a/b"), fs::directory_iterator()), 1);
}

// A server.properties kept private for its RCON password, shared between two servers through a link.
TEST(Props, UpdateOfAPrivateSharedFileKeepsItPrivateAndShared)
{
    Sandbox box;
    box.write("shared/server.properties", "enable-rcon=true\nrcon.password=hunter2\nmotd=Old\n");
    ::chmod((box / "shared/server.properties").c_str(), 0600);
    fs::create_directories(box / "servers/alpha");
    fs::create_symlink("../../shared/server.properties", box / "servers/alpha/server.properties");

    ASSERT_TRUE(update_properties(box / "servers/alpha/server.properties", { { "motd", "New" } }));
    EXPECT_TRUE(fs::is_symlink(box / "servers/alpha/server.properties"));
    EXPECT_EQ(slurp(box / "shared/server.properties"), "enable-rcon=true\nrcon.password=hunter2\nmotd=New\n");
    struct stat st { };
    ASSERT_EQ(::stat((box / "shared/server.properties").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Props, UpdateRefusesToReplaceAFileItCannotRead)
{
    Sandbox box;
    std::string const invalid = "keep=me\nbad=\xFF\xFE\n";
    box.write("server.properties", invalid);
    auto p = box / "server.properties";
    auto r = update_properties(p, { { "motd", "x" } });
    ASSERT_FALSE(r);
    EXPECT_EQ(slurp(p), invalid);
    // The user reads a sentence of ours; the technical reason stays beneath it.
    EXPECT_EQ(r.failure().message(), "server.properties 파일이 UTF-8 형식이 아니라서 바꾸지 못했어요");
    EXPECT_NE(r.failure().diagnostic().find("valid UTF-8"), std::string::npos);

    if (::geteuid() != 0) {
        box.write("locked.properties", "keep=me\n");
        ::chmod((box / "locked.properties").c_str(), 0);
        auto locked = update_properties(box / "locked.properties", { { "motd", "x" } });
        EXPECT_FALSE(locked);
        ::chmod((box / "locked.properties").c_str(), 0644);
        EXPECT_EQ(slurp(box / "locked.properties"), "keep=me\n");
    }
}
