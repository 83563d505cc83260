#include "support/host_process.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace tarnwick;
using namespace tarnwick::test;

TEST(TestHost, AnswersCommandsOverHttpAndEndsOnSigterm)
{
    Sandbox sandbox;
    HostProcess host({ (sandbox / "data").string(), std::nullopt, std::nullopt,
        { { "TARNWICK_API_BASE", "http://127.0.0.1:9/" } } });
    EXPECT_TRUE(host.base().starts_with("http://127.0.0.1:"));
    EXPECT_EQ(host.token().size(), 32u);

    auto snapshot = host.invoke("get_snapshot");
    ASSERT_EQ(snapshot["ok"], true);
    EXPECT_EQ(snapshot["value"]["session"], "signedOut");
    EXPECT_EQ(snapshot["value"]["status"], "idle");
    EXPECT_TRUE(fs::is_directory(sandbox / "data"));

    auto logs = host.invoke("get_logs");
    EXPECT_EQ(dump_compact(logs), R"({"ok":true,"value":[]})");

    auto unknown = host.invoke("no_such_command");
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["error"], "command no_such_command not found");

    // The token is required on every request.
    EXPECT_EQ(host.request("POST", "/invoke", R"({"cmd":"get_logs","args":{}})", false).status, 401);
    EXPECT_EQ(host.request("GET", "/shell/calls?token=wrong", std::nullopt, false).status, 401);
    EXPECT_EQ(host.request("GET", "/shell/calls?token=" + host.token(), std::nullopt, false).status, 200);

    // The shell's opener is answered by the host and recorded.
    EXPECT_EQ(host.invoke("open_data_folder")["ok"], true);
    auto calls = json::parse(host.request("GET", "/shell/calls").body);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["shell"], "revealFolder");

    int status = host.terminate();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
