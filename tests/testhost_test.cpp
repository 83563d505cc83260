#include "fakes/raw_server.hpp"
#include "support/support.hpp"
#include "support/testhost_process.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace tarnwick;
using namespace tarnwick::test;

TEST(TestHost, AnswersCommandsOverHttpAndEndsOnSigterm)
{
    Sandbox sandbox;
    TestHostOptions options;
    options.data_dir = sandbox / "data";
    options.api_base = "http://127.0.0.1:9/";
    TestHostProcess host(options);
    ASSERT_TRUE(host.started()) << host.error();
    EXPECT_TRUE(host.base_url().starts_with("http://127.0.0.1:"));

    auto snapshot = host.invoke("get_snapshot");
    ASSERT_TRUE(snapshot.ok);
    EXPECT_EQ(snapshot.value["session"], "signedOut");
    EXPECT_EQ(snapshot.value["status"], "idle");
    EXPECT_TRUE(fs::is_directory(sandbox / "data"));

    // The envelope as the contract gives it.
    auto logs = host.request("POST", "/invoke", R"({"cmd":"get_logs","args":{}})");
    EXPECT_EQ(logs.status, 200);
    EXPECT_EQ(logs.body, R"({"ok":true,"value":[]})");
    auto unknown = host.request("POST", "/invoke", R"({"cmd":"no_such_command","args":{}})");
    EXPECT_EQ(unknown.body, R"({"ok":false,"error":"command no_such_command not found"})");

    // The token is required on every request.
    EXPECT_EQ(host.request("POST", "/invoke", R"({"cmd":"get_logs","args":{}})", false).status, 401);
    EXPECT_EQ(host.request("GET", "/shell/calls?token=wrong", {}, false).status, 401);
    EXPECT_EQ(host.request("GET", "/shell/calls?token=" + host.token(), {}, false).status, 200);

    // The page comes with the content security policy, and its own files then load with the cookie it sets.
    auto page = host.request("GET", "/?token=" + host.token(), {}, false);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    // The cookie opens the page's files only: any page on another port of 127.0.0.1 would send it too.
    std::vector<std::pair<std::string, std::string>> cookie { { "Cookie", "tarnwick_token=" + host.token() } };
    EXPECT_EQ(host.request("GET", "/", {}, false, cookie).status, 200);
    EXPECT_EQ(host.request("POST", "/invoke", R"({"cmd":"get_logs","args":{}})", false, cookie).status, 401);
    EXPECT_EQ(host.request("GET", "/shell/calls", {}, false, cookie).status, 401);
    auto upgrade = cookie;
    upgrade.insert(upgrade.end(),
        { { "Connection", "Upgrade" }, { "Upgrade", "websocket" }, { "Sec-WebSocket-Version", "13" },
            { "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==" } });
    EXPECT_EQ(host.request("GET", "/events", {}, false, upgrade).status, 401);
    EXPECT_EQ(host.request("GET", "/bridge", {}, false, upgrade).status, 401);

    // The shell's opener is answered by the host and recorded.
    EXPECT_TRUE(host.invoke("open_data_folder").ok);
    auto calls = json::parse(host.request("GET", "/shell/calls").body);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["shell"], "revealFolder");

    int status = host.terminate();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TestHost, MakesAndPrintsATokenWhenNoneIsGiven)
{
    Sandbox sandbox;
    TestHostOptions options;
    options.data_dir = sandbox / "data";
    options.api_base = "http://127.0.0.1:9/";
    options.token = "";
    TestHostProcess host(options);
    ASSERT_TRUE(host.started()) << host.error();
    EXPECT_EQ(host.token().size(), 32u);
    EXPECT_TRUE(host.invoke("get_logs").ok);
    EXPECT_EQ(host.request("POST", "/invoke", R"({"cmd":"get_logs","args":{}})", false).status, 401);
}

// SIGTERM ends the host promptly even while its core waits on requests that a silent relay never answers: well
// within the two minutes of silence that would end those requests (the client's idle time), however loaded the
// machine. A clean end takes well under a second.
TEST(TestHost, EndsPromptlyOnSigtermWhileRequestsHang)
{
    constexpr auto prompt = std::chrono::seconds(30);
    RawServer silent(RawServer::silent);
    Sandbox sandbox;
    TestHostOptions options;
    options.data_dir = sandbox / "data";
    options.api_base = silent.base();
    TestHostProcess host(options);
    ASSERT_TRUE(host.started()) << host.error();
    std::vector<std::thread> callers;
    for (int i = 0; i < 20; ++i)
        callers.emplace_back([&host] {
            host.invoke("login", { { "username", "alice" }, { "password", "secret-pw" } });
        });
    EXPECT_TRUE(wait_for([&] { return silent.accepted() == 20; })) << silent.accepted();

    int status = host.terminate(prompt);
    EXPECT_TRUE(WIFEXITED(status)) << "still running " << prompt.count() << " s after SIGTERM";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (auto& c : callers)
        c.join();
}
