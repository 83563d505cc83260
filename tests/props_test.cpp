#include "server/props.hpp"
#include "server/settings.hpp"
#include "support/properties_corpus.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarnwick;
using namespace tarnwick::server;
using namespace tarnwick::test;

namespace {

std::string slurp(fs::path const& p) { return read_file(p).value(); }

using Pairs = std::vector<std::pair<std::string, std::string>>;

} // namespace

// Every file of the corpus, and every file the program wrote from it, reads as the game's own reader read it.
TEST(Props, ReadsEveryFileAsTheGame)
{
    Sandbox box;
    auto p = box / "server.properties";
    auto check = [&](std::string const& bytes, GameReading const& game) {
        auto text = properties_text(bytes);
        if (game.refused) {
            EXPECT_FALSE(parse_properties(text));
            EXPECT_TRUE(property_pairs(text).empty());
            return;
        }
        EXPECT_EQ(text == bytes, game.charset == "UTF-8");
        ASSERT_EQ(property_pairs(text), game.pairs);
        box.write("server.properties", bytes);
        for (auto const& [key, value] : game.pairs)
            EXPECT_EQ(read_property(p, key), game_value(game, key)) << key;
    };
    for (auto const& file : properties_corpus()) {
        SCOPED_TRACE(file.name);
        check(file.bytes, file.read);
        for (auto const* written : { &file.after_settings, &file.after_editor }) {
            if (*written)
                check((*written)->bytes, (*written)->read);
        }
    }
    EXPECT_EQ(read_property(box / "none.properties", "a"), std::nullopt);
    EXPECT_EQ(read_property(p, "WHITE-LIST"), std::nullopt);
}

// The program's writes of each corpus file are the bytes the game's reader was given, and the game read in
// them the set keys with their new values and every other line as before. A file the game refuses is refused
// and left as it was; no other is.
TEST(Props, WritesEveryFileSoThatTheGameReadsTheChange)
{
    Sandbox box;
    auto p = box / "server.properties";
    for (auto const& file : properties_corpus()) {
        SCOPED_TRACE(file.name);
        box.write("server.properties", file.bytes);
        // A settings save writes only the properties whose value it changes.
        auto const settings_entries = settings_property_changes(p, corpus_settings_edit(), false);
        for (auto const& [entries, written] : { std::pair { settings_entries, &file.after_settings },
                 std::pair { corpus_editor_edit(), &file.after_editor } }) {
            box.write("server.properties", file.bytes);
            auto r = entries.empty() ? Status() : update_properties(p, entries);
            EXPECT_EQ(written->has_value(), !file.read.refused);
            if (!*written) {
                EXPECT_FALSE(r);
                EXPECT_EQ(slurp(p), file.bytes);
                continue;
            }
            ASSERT_TRUE(r) << r.failure().diagnostic();
            EXPECT_EQ(slurp(p), (*written)->bytes);
            EXPECT_EQ(check_update_reading(file.read.pairs, entries, (*written)->read.pairs), "");
        }
    }
}

TEST(Props, EscapingReadsBackExactly)
{
    EXPECT_EQ(escape_property_value("a\nb\rc\td\fe"), "a\\nb\\rc\\td\\fe");
    EXPECT_EQ(escape_property_value("c:\\x=#! y"), "c\\:\\\\x\\=\\#\\! y");
    EXPECT_EQ(escape_property_value("  two"), "\\  two");
    EXPECT_EQ(escape_property_value("\xC3\xA9"), "\\u00E9");
    EXPECT_EQ(escape_property_value("\xF0\x9F\x98\x80"), "\\uD83D\\uDE00");
    EXPECT_EQ(escape_property_value(std::string("\x01\x7F", 2)), "\\u0001\\u007F");
    EXPECT_EQ(escape_property_key("a b:c"), "a\\ b\\:c");
    for (std::string text : { "\xC3\xA9 x", "\xF0\x9F\x98\x80", "tab\there", "back\\slash", "=:#!", "  lead", "trail  ",
             "\\", "line\nbreak\r", "\xED\x95\x9C\xEA\xB8\x80", "" }) {
        EXPECT_EQ(unescape_property(escape_property_value(text)), text);
        auto line = escape_property_key("k " + text) + "=" + escape_property_value(text);
        EXPECT_EQ(property_pairs(line), (Pairs { { "k " + text, text } })) << line;
        EXPECT_EQ(property_pairs(line + "\\"), (Pairs { { "k " + text, text } })) << line;
    }
}

// Every byte but the set keys' lines stays: comments, other keys, continued lines, the file's own line ends.
TEST(Props, UpdateReplacesOnlyTheKeysLines)
{
    struct Case {
        std::string before;
        Pairs set;
        std::string after;
    };
    Case const cases[] = {
        { "#Minecraft server properties\r\n#motd=commented\r\n  motd = Old\r\nmotd\\\r\n  =dup\r\njunk line\r\n"
          "max-players=20",
            { { "motd", "Caf\xC3\xA9 new" }, { "server-port", "25565" } },
            "#Minecraft server properties\r\n#motd=commented\r\n  motd=Caf\\u00E9 new\r\nmotd=Caf\\u00E9 new\r\n"
            "junk line\r\nmax-players=20\r\nserver-port=25565\r\n" },
        { "a=1\rmo\\td: x\r", { { "mo\td", "y" }, { "b", "2" } }, "a=1\rmo\\td=y\rb=2\r" },
        { "motd=Hello \\\n   World\npvp=true\n", { { "motd", "new" } }, "motd=new\npvp=true\n" },
        // Appending after a last line that has no line end, or still goes on, must not join it.
        { "pvp=true", { { "b", "2" } }, "pvp=true\nb=2\n" },
        { "motd=x\\", { { "b", "2" } }, "motd=x\\\n\nb=2\n" },
        { "motd=x\\\n  ", { { "b", "2" } }, "motd=x\\\n  \nb=2\n" },
        { "# no end\\", { { "b", "2" } }, "# no end\\\nb=2\n" },
        { "a=1\nmotd=x\\\r", { { "b", "2" } }, "a=1\nmotd=x\\\r\n\nb=2\n" },
        { "motd=x\\", { { "motd", "y" } }, "motd=y" },
        // Of a key given twice, the later value.
        { "new=0\n", { { "new", "1" }, { "other", "x" }, { "new", "2" } }, "new=2\nother=x\n" },
        { "", {}, "\n" },
        { "a=1\n", {}, "a=1\n" },
    };
    Sandbox box;
    auto p = box / "s/server.properties";
    for (auto const& c : cases) {
        box.write("s/server.properties", c.before);
        ASSERT_TRUE(update_properties(p, c.set)) << c.before;
        EXPECT_EQ(slurp(p), c.after) << c.before;
        for (auto const& [key, value] : c.set) {
            auto last = std::find_if(c.set.rbegin(), c.set.rend(), [&](auto const& e) { return e.first == key; });
            EXPECT_EQ(read_property(p, key), last->second) << c.before;
        }
    }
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

// A file that is not UTF-8 (an old editor's ISO 8859-1) is read as the game reads it then, one character per
// byte, and keeps its encoding and every other byte through an update; where the bytes left would read as
// UTF-8 with other characters, the file is written as UTF-8 instead.
TEST(Props, AFileInLatin1ReadsAndStaysAsTheGameReadsIt)
{
    struct Case {
        char const* name;
        std::string file;
        std::string set; // motd's new value
        std::string written;
        Pairs read; // as the game reads the written file
    };
    std::vector<Case> const cases = {
        { "other lines keep their bytes", "keep=me\nbad=\xFF\xFE\r\nmotd=Caf\xE9\n", "Café",
            "keep=me\nbad=\xFF\xFE\r\nmotd=Caf\\u00E9\n", { { "keep", "me" }, { "bad", "ÿþ" }, { "motd", "Café" } } },
        { "an appended key", "note=\xAB-\xBB", "새 서버", "note=\xAB-\xBB\nmotd=\\uC0C8 \\uC11C\\uBC84\n",
            { { "note", "«-»" }, { "motd", "새 서버" } } },
        { "the only bad byte goes", "note=\xC3\xA9t\xC3\xA9\nmotd=Caf\xE9\n", "x",
            "note=\xC3\x83\xC2\xA9t\xC3\x83\xC2\xA9\nmotd=x\n", { { "note", "Ã©tÃ©" }, { "motd", "x" } } },
        { "nothing but ASCII left", "motd=Caf\xE9\npvp=true\n", "x", "motd=x\npvp=true\n",
            { { "motd", "x" }, { "pvp", "true" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.write("server.properties", c.file);
        auto p = box / "server.properties";
        ASSERT_TRUE(update_properties(p, { { "motd", c.set } }));
        EXPECT_EQ(slurp(p), c.written);
        EXPECT_EQ(property_pairs(properties_text(slurp(p))), c.read);
        for (auto const& [key, value] : c.read)
            EXPECT_EQ(read_property(p, key), value) << key;
    }
}

TEST(Props, UpdateRefusesToReplaceAFileItCannotRead)
{
    Sandbox box;
    auto p = box / "server.properties";
    // A file the game refuses for a broken escape is not rewritten: the change would never be read.
    std::string const broken = "keep=me\nmotd=\\u00\n";
    box.write("server.properties", broken);
    auto r = update_properties(p, { { "motd", "x" } });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.failure().message(), "server.properties 파일에 잘못된 \\u 표기가 있어서 바꾸지 못했어요");
    EXPECT_EQ(slurp(p), broken);

    if (::geteuid() != 0) {
        box.write("locked.properties", "keep=me\n");
        ::chmod((box / "locked.properties").c_str(), 0);
        auto locked = update_properties(box / "locked.properties", { { "motd", "x" } });
        EXPECT_FALSE(locked);
        ::chmod((box / "locked.properties").c_str(), 0644);
        EXPECT_EQ(slurp(box / "locked.properties"), "keep=me\n");
    }
}
