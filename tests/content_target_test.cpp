/*
 * Tests how `content_target_for` turns a server configuration and a category name into a content
 * target (project type, loaders, folder, extension, game version and server id), and how the data
 * pack folder follows `level-name`. It also checks the order of refusals in the content commands
 * and the rules of `check_content_file_name`. The configurations are built in memory by
 * `config_of`, and only the data pack cases write a properties file.
 */
#include "content/files.hpp"
#include "content/target.hpp"
#include "support/server_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace tarnwick;
using namespace tarnwick::content;
using namespace tarnwick::test;

namespace {

// The configuration is built only in memory with id 3 and version 1.21.4, which every accepted
// target must carry through.
server::ServerConfig config_of(std::string kind)
{
    server::ServerConfig c;
    c.id = 3;
    c.slug = "beta";
    c.kind = std::move(kind);
    c.version = "1.21.4";
    return c;
}

} // namespace

TEST(ContentTarget, CategoriesByKind)
{
    Sandbox sandbox;
    auto server = sandbox / "servers/beta";
    struct Case {
        char const* category;
        char const* kind;
        char const* project_type; // nullptr: refused with `error`
        std::vector<std::string> loaders;
        std::optional<fs::path> folder;
        char const* extension;
        char const* error;
    };
    std::vector<std::string> plugin_loaders { "paper", "purpur", "spigot", "bukkit" };
    // Kinds and categories are matched exactly. "Paper" with a capital letter and "spigot", which
    // is a loader but not a kind here, both get the vanilla refusal. A category with different
    // case or a leading space is unknown. A resource pack has no folder.
    Case cases[] = {
        { "addon", "paper", "plugin", plugin_loaders, server / "plugins", ".jar", nullptr },
        { "addon", "purpur", "plugin", plugin_loaders, server / "plugins", ".jar", nullptr },
        { "addon", "fabric", "mod", { "fabric" }, server / "mods", ".jar", nullptr },
        { "addon", "forge", "mod", { "forge" }, server / "mods", ".jar", nullptr },
        { "addon", "neoforge", "mod", { "neoforge" }, server / "mods", ".jar", nullptr },
        { "datapack", "vanilla", "datapack", { "datapack" }, server / "world/datapacks", ".zip", nullptr },
        { "resourcepack", "vanilla", "resourcepack", { "minecraft" }, std::nullopt, ".zip", nullptr },
        { "addon", "vanilla", nullptr, {}, {}, "", "바닐라 서버는 플러그인이나 모드를 쓸 수 없어요" },
        { "addon", "Paper", nullptr, {}, {}, "", "바닐라 서버는 플러그인이나 모드를 쓸 수 없어요" },
        { "addon", "spigot", nullptr, {}, {}, "", "바닐라 서버는 플러그인이나 모드를 쓸 수 없어요" },
        { "Addon", "paper", nullptr, {}, {}, "", "알 수 없는 종류예요" },
        { "ADDON", "paper", nullptr, {}, {}, "", "알 수 없는 종류예요" },
        { " addon", "paper", nullptr, {}, {}, "", "알 수 없는 종류예요" },
        { "", "paper", nullptr, {}, {}, "", "알 수 없는 종류예요" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.category) + " on " + c.kind);
        auto target = content_target_for(sandbox.path(), config_of(c.kind), c.category);
        if (!c.project_type) {
            ASSERT_FALSE(target);
            EXPECT_EQ(target.failure().message(), c.error);
            continue;
        }
        ASSERT_TRUE(target) << target.failure().diagnostic();
        EXPECT_EQ(target->project_type, c.project_type);
        EXPECT_EQ(target->loaders, c.loaders);
        EXPECT_EQ(target->folder, c.folder);
        EXPECT_EQ(target->extension, c.extension);
        EXPECT_EQ(target->game_version, "1.21.4");
        EXPECT_EQ(target->server_id, 3);
    }
    // Resolution creates nothing.
    EXPECT_FALSE(fs::exists(server));
}

TEST(ContentTarget, DataPackLevel)
{
    Sandbox sandbox;
    auto server = sandbox / "servers/beta";
    struct Case {
        std::optional<std::string> properties; // none: no server.properties at all
        char const* level;
    };
    Case cases[] = {
        { std::nullopt, "world" },
        { "motd=x\n", "world" },
        { "level-name=\n", "world" },
        { "level-name=my.world\n", "world" },
        { "level-name=../up\n", "world" },
        { "level-name=a/b\n", "world" },
        { "level-name=C:x\n", "world" },
        { "level-name=a\\\\b\n", "world" },
        { "level-name=survival\n", "survival" },
        { "level-name=  spaced  \n", "spaced  " }, // white space before the value is skipped, as the game does
        { "level-name=\\uC138\\uACC4\n", "세계" },
        { "level-name=세계\n", "세계" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.properties.value_or("<no file>"));
        // Each case starts from an empty server folder, so the previous case's file cannot carry
        // over.
        fs::remove_all(server);
        if (c.properties) {
            fs::create_directories(server);
            std::ofstream(server / "server.properties") << *c.properties;
        }
        auto target = content_target_for(sandbox.path(), config_of("paper"), "datapack");
        ASSERT_TRUE(target);
        EXPECT_EQ(*target->folder, server / c.level / "datapacks");
    }
}

TEST(ContentTarget, SelectedServerRefusalsComeFirst)
{
    Sandbox sandbox;
    TestApp app(sandbox.path());
    // With no server selected, every command fails on the selection even though the category is
    // nonsense, so selection is checked before the arguments.
    for (auto const* command : { "search_content", "install_content", "add_content_file", "remove_content" }) {
        SCOPED_TRACE(command);
        auto reply = app.invoke(command,
            { { "category", "nonsense" }, { "query", "" }, { "projectId", "x" }, { "path", "/x.jar" },
                { "fileName", "x.jar" } });
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "서버를 먼저 골라 주세요");
    }
    // A selected server that is not installed here.
    run_sync(app.core().executor, [](Core& core) -> awaitable<void> {
        auto s = co_await core.state.lock();
        s->selected_id = 99;
    }(app.core()));
    EXPECT_EQ(app.invoke("install_content", { { "category", "addon" }, { "projectId", "x" } }).error,
        "이 PC에 설치되지 않은 서버예요");
}

TEST(ContentFiles, FileNameCheck)
{
    struct Case {
        std::string name;
        char const* extension;
        bool ok;
    };
    // The extension matches regardless of case, and ".jar" alone is a valid name. Path separators,
    // colons, NUL, newline, DEL and U+0085 are refused, and an accepted name comes back unchanged.
    Case cases[] = {
        { "Plugin.jar", ".jar", true },
        { "Plugin.JAR", ".jar", true },
        { ".jar", ".jar", true },
        { "한글 팩.ZIP", ".zip", true },
        { "with space.jar", ".jar", true },
        { "x.jar", ".zip", false },
        { "x.txt", ".jar", false },
        { "", ".jar", false },
        { "sub/x.jar", ".jar", false },
        { "..\\x.jar", ".jar", false },
        { "../x.jar", ".jar", false },
        { "ab:c.jar", ".jar", false },
        { "C:x.jar", ".jar", false },
        { "x.jar/", ".jar", false },
        { "..", ".jar", false },
        { std::string("a\0b.jar", 7), ".jar", false },
        { "a\nb.jar", ".jar", false },
        { "a\x7f.jar", ".jar", false },
        { "a\u0085.jar", ".jar", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_content_file_name(c.name, c.extension);
        EXPECT_EQ(checked.ok(), c.ok);
        if (checked)
            EXPECT_EQ(*checked, c.name);
        else
            EXPECT_EQ(checked.failure().message(), "파일 이름이 올바르지 않아요");
    }
}
