#include "support/server_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

json list(ServerFixture& f, char const* category)
{
    auto reply = f.invoke("list_content", { { "category", category } });
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.value;
}

std::vector<std::string> names(json const& items)
{
    std::vector<std::string> out;
    for (auto const& item : items)
        out.push_back(item["fileName"].get<std::string>());
    return out;
}

} // namespace

TEST(ContentFiles, ListsPlainFilesWithTheEndingByName)
{
    ServerFixture f(json::object(), {}, {}, false);
    EXPECT_EQ(list(f, "addon"), json::array()); // no plugins folder yet

    auto plugins = f.folder() / "plugins";
    fs::create_directories(plugins / "old.jar");
    f.sandbox().write("servers/alpha/plugins/b.jar", "bb");
    f.sandbox().write("servers/alpha/plugins/A.jar", "a");
    f.sandbox().write("servers/alpha/plugins/c.JAR", "ccc");
    f.sandbox().write("servers/alpha/plugins/readme.txt", "r");
    // Unicode lower case decides the order: "äa" before "äb", though "Ä" comes before "ä" as bytes.
    f.sandbox().write("servers/alpha/plugins/Äb.jar", "u");
    f.sandbox().write("servers/alpha/plugins/äa.jar", "u");
    f.sandbox().write("servers/alpha/plugins/\xff.jar", "x"); // not UTF-8: listed under the replaced name
    fs::create_symlink(plugins / "A.jar", plugins / "link.jar");
    EXPECT_EQ(list(f, "addon"),
        json::parse(R"([{"fileName":"A.jar","size":1},{"fileName":"b.jar","size":2},{"fileName":"c.JAR","size":3},
            {"fileName":"äa.jar","size":1},{"fileName":"Äb.jar","size":1},{"fileName":"�.jar","size":1}])"));

    // Everything that cannot be listed is an empty list, never a failure.
    EXPECT_EQ(list(f, "resourcepack"), json::array());
    EXPECT_EQ(list(f, "plugins"), json::array());
    auto vanilla = f.config();
    vanilla.kind = "vanilla";
    f.set_config(vanilla);
    EXPECT_EQ(list(f, "addon"), json::array());
    f.with_state([](CoreState& s) { s.selected_id.reset(); });
    EXPECT_EQ(list(f, "datapack"), json::array());
}

TEST(ContentFiles, AddCopiesIntoTheCategoryFolder)
{
    ServerFixture f(json::object(), {}, {}, false);
    Sandbox picked;
    picked.write("Plugin.JAR", "v1");
    picked.write("pack.zip", "zip");
    auto add = [&](char const* category, fs::path const& path) {
        return f.invoke("add_content_file", { { "category", category }, { "path", path.string() } });
    };

    auto added = add("addon", picked / "Plugin.JAR");
    ASSERT_TRUE(added.ok) << added.error;
    EXPECT_EQ(added.value, "Plugin.JAR");
    EXPECT_EQ(names(list(f, "addon")), std::vector<std::string> { "Plugin.JAR" });
    // The same name again replaces the file.
    picked.write("Plugin.JAR", "v2");
    ASSERT_TRUE(add("addon", picked / "Plugin.JAR").ok);
    EXPECT_EQ(text_or_missing(f.folder() / "plugins/Plugin.JAR"), "v2");
    EXPECT_EQ(names(list(f, "addon")), std::vector<std::string> { "Plugin.JAR" });

    // A data pack goes into the level's folder, made when missing.
    ASSERT_TRUE(add("datapack", picked / "pack.zip").ok);
    EXPECT_EQ(text_or_missing(f.folder() / "world/datapacks/pack.zip"), "zip");

    struct Case {
        char const* category;
        fs::path path;
        char const* error;
    };
    Case cases[] = {
        { "addon", picked / "pack.zip", ".jar 파일을 골라 주세요" },
        { "datapack", picked / "Plugin.JAR", ".zip 파일을 골라 주세요" },
        { "resourcepack", picked / "pack.zip", "리소스팩은 파일로 넣을 수 없어요" },
        { "addon", picked / "..", "파일 이름을 읽지 못했어요" },
        { "addon", "", "파일 이름을 읽지 못했어요" },
        { "addon", "/", "파일 이름을 읽지 못했어요" },
        { "addon", picked / "missing.jar", "파일을 복사하지 못했어요" },
        { "addon", picked / "back\\slash.jar", ".jar 파일을 골라 주세요" },
    };
    fs::create_directories(picked / "folder.jar");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(add(c.category, c.path).error, c.error);
    }
    EXPECT_EQ(add("addon", picked / "folder.jar").error, "파일을 복사하지 못했어요");
    // Failed copies leave no temporary files behind.
    EXPECT_EQ(names(list(f, "addon")), std::vector<std::string> { "Plugin.JAR" });
    EXPECT_EQ(std::distance(fs::directory_iterator(f.folder() / "plugins"), fs::directory_iterator()), 1);
}

TEST(ContentFiles, ALongNameCopiesAndAListingTidiesLeftovers)
{
    ServerFixture f(json::object(), {}, {}, false);
    Sandbox picked;
    // 244 bytes, legal on disk, with no room for anything added to it.
    auto const name = std::string(240, 'p') + ".jar";
    picked.write(name, "v1");
    auto added = f.invoke("add_content_file", { { "category", "addon" }, { "path", (picked / name).string() } });
    ASSERT_TRUE(added.ok) << added.error;
    EXPECT_EQ(text_or_missing(f.folder() / "plugins" / name), "v1");

    // A copy cut short by a crash goes when the folder is next listed; a recent one may be another copy's, and a
    // name of another form is the user's.
    auto const dead = std::to_string(dead_pid());
    auto plugins = f.folder() / "plugins";
    for (auto const& leftover : { ".tarnwick-copy-" + dead + "-3", "Old.jar.copy-" + dead + "-4-5" }) {
        f.sandbox().write("servers/alpha/plugins/" + leftover, "partial");
        make_old(plugins / leftover);
    }
    f.sandbox().write("servers/alpha/plugins/.tarnwick-copy-" + dead + "-6", "partial");
    EXPECT_EQ(names(list(f, "addon")), std::vector<std::string> { name });
    std::set<std::string> left;
    for (auto const& e : fs::directory_iterator(plugins))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string> { name, ".tarnwick-copy-" + dead + "-6", "Old.jar.copy-" + dead + "-4-5" }));
}

TEST(ContentFiles, RemoveOnlyWhileTheServerIsOff)
{
    ServerFixture f(json::object(), {}, {}, false);
    f.sandbox().write("servers/alpha/plugins/x.jar", "x");
    auto remove = [&](char const* category, char const* name) {
        return f.invoke("remove_content", { { "category", category }, { "fileName", name } });
    };

    for (auto status : { ServerStatus::Starting, ServerStatus::Running, ServerStatus::Stopping }) {
        f.with_state([status](CoreState& s) { s.status = status; });
        EXPECT_EQ(remove("addon", "x.jar").error, "서버를 끈 뒤에 삭제할 수 있어요");
        // A bad name is refused before the status is looked at.
        for (auto const* bad : { "sub/x.jar", "..\\x.jar", "ab:c.jar", "x.txt", "" })
            EXPECT_EQ(remove("addon", bad).error, "파일 이름이 올바르지 않아요") << bad;
    }
    EXPECT_TRUE(fs::exists(f.folder() / "plugins/x.jar"));

    f.with_state([](CoreState& s) { s.status = ServerStatus::Idle; });
    EXPECT_EQ(remove("resourcepack", "x.zip").error, "지울 파일이 없어요");
    auto removed = remove("addon", "x.jar");
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_EQ(removed.value, nullptr);
    EXPECT_FALSE(fs::exists(f.folder() / "plugins/x.jar"));
    EXPECT_EQ(remove("addon", "x.jar").error, "파일을 지우지 못했어요");
    // A folder that happens to carry the ending is not deleted.
    fs::create_directories(f.folder() / "plugins/dir.jar");
    EXPECT_EQ(remove("addon", "dir.jar").error, "파일을 지우지 못했어요");
    EXPECT_TRUE(fs::is_directory(f.folder() / "plugins/dir.jar"));
}
