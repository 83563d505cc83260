#include "core/server_config.hpp"
#include "support/signed_in.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

std::vector<std::string> listing(fs::path const& folder)
{
    std::vector<std::string> out;
    for (auto const& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    return out;
}

} // namespace

// Hand-made copies of a server folder hold the same id and slug as the original. Whichever the scan lists first,
// the server is the folder named by the slug: it starts on its own jar and version, and a save writes its own
// record back, never the copy's.
TEST(ServerFolders, ACopyOfTheFolderNeverTakesOverTheServer)
{
    Sandbox box;
    auto live = alpha_config();
    live.kind = "paper";
    live.launch = { "-jar", "paper.jar", "--nogui" };
    live.memory_mb = 4096;
    live.auto_backup_hours = 6;
    live.auto_backup_keep = 7;
    ASSERT_TRUE(server::save_server_config(box.path(), live).ok());
    box.write("servers/alpha/server.properties", "motd=live\n");
    box.write("servers/alpha/fake_java.json", "{}");

    // The copy was taken before an upgrade: another kind, version, jar and no automatic backups.
    auto copy = live;
    copy.kind = "vanilla";
    copy.version = "1.20.1";
    copy.launch = { "-jar", "server.jar", "nogui" };
    copy.memory_mb = 2048;
    copy.auto_backup_hours = 0;
    copy.auto_backup_keep = 5;
    auto const copy_text = server::server_config_text(copy);
    std::vector<std::string> copies = { "alpha - copy", "alpha.old", "alpha-backup" };
    auto add_copy = [&](std::string const& name) {
        box.write("servers/" + name + "/tarnwick.json", copy_text);
        box.write("servers/" + name + "/server.properties", "motd=copy\n");
    };
    for (auto const& name : copies)
        add_copy(name);
    // More copies until the system lists one before the original and one after it, so both orders are met.
    auto original_at_an_end = [&] {
        auto names = listing(box / "servers");
        return names.front() == "alpha" || names.back() == "alpha";
    };
    for (int n = 2; original_at_an_end() && n < 40; ++n) {
        copies.push_back("alpha - copy (" + std::to_string(n) + ")");
        add_copy(copies.back());
    }
    ASSERT_FALSE(original_at_an_end());

    fs::create_directories(box / "runtime/java-21/bin");
    fs::create_symlink(TARNWICK_FAKE_JAVA_PATH, box / "runtime/java-21/bin/java");

    StderrCapture capture;
    TestApp app(box.path(), std::string());
    auto const text = capture.text();
    // Each copy is named once, the original never.
    for (auto const& name : copies) {
        auto line = "[tarnwick] left the folder \"servers/" + name
            + "\" alone: it holds server 7, which is "
              "\"servers/alpha\"\n";
        auto at = text.find(line);
        EXPECT_NE(at, std::string::npos) << name << "\n" << text;
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << name;
    }
    EXPECT_EQ(text.find("left the folder \"servers/alpha\""), std::string::npos) << text;

    run_sync(app.core().executor, [&]() -> awaitable<void> {
        auto s = co_await app.core().state.lock();
        s->selected_id = 7;
    }());

    auto started = app.invoke("start_server");
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(wait_for([&] { return app.invoke("get_snapshot").value["status"] == "running"; }));
    std::ifstream runs(box / "servers/alpha/fake_java_runs.jsonl");
    std::string run_line;
    ASSERT_TRUE(std::getline(runs, run_line));
    auto args = json::parse(run_line)["args"];
    EXPECT_EQ(args.front(), "-Xms1024M");
    EXPECT_EQ(args.at(1), "-Xmx4096M");
    EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()), live.launch);
    auto logs = app.invoke("get_logs").value.get<std::vector<std::string>>();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "[Tarnwick] Alpha 서버를 켜는 중… (paper 1.21.4, 메모리 4096MB)"),
        logs.end());
    ASSERT_TRUE(app.invoke("stop_server").ok);
    ASSERT_TRUE(wait_for([&] { return app.invoke("get_snapshot").value["status"] == "idle"; }));

    // A save changes what it was asked to and keeps the rest of the live record.
    json settings = { { "name", "Alpha" }, { "difficulty", "hard" }, { "gamemode", "survival" }, { "maxPlayers", 12 },
        { "whitelist", false }, { "memoryMb", 3072 } };
    auto saved = app.invoke("save_settings", { { "settings", settings } });
    ASSERT_TRUE(saved.ok) << saved.error;
    auto expected = live;
    expected.memory_mb = 3072;
    EXPECT_EQ(text_or_missing(box / "servers/alpha/tarnwick.json"), server::server_config_text(expected));
    EXPECT_NE(text_or_missing(box / "servers/alpha/server.properties").find("difficulty=hard\n"), std::string::npos);
    // The copies are left as they were, byte for byte.
    for (auto const& name : copies) {
        EXPECT_EQ(text_or_missing(box / "servers" / name / "tarnwick.json"), copy_text) << name;
        EXPECT_EQ(text_or_missing(box / "servers" / name / "server.properties"), "motd=copy\n") << name;
    }
}
