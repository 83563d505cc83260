#include "commands/shutdown.hpp"
#include "support/server_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

bool contains_line(std::vector<std::string> const& lines, std::string const& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Runs the shut-down to its end; the watchdog is only counted.
int shut_down(ServerFixture& f)
{
    std::atomic<int> watchdogs { 0 };
    auto core = f.app().app().core();
    run_sync(core->executor, shutdown_task(core, [&watchdogs] { ++watchdogs; }));
    return watchdogs.load();
}

} // namespace

TEST(ServerShutdown, ClosingWhileTheServerRunsStopsItAndWaitsForIdle)
{
    ServerFixture f;
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    EXPECT_EQ(shut_down(f), 1);
    // The task ended only after the exit watcher set `idle`.
    EXPECT_EQ(f.snapshot()["status"], "idle");
    EXPECT_TRUE(contains_line(f.logs(), "[Tarnwick] 서버가 꺼졌어요"));
    auto pid = f.runs().at(0)["pid"].get<pid_t>();
    EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0; }));
}

TEST(ServerShutdown, AServerIgnoringTheStopIsKilledWithinTheWait)
{
    // The 45 s kill falls inside the 50 s wait for idle, at any scale.
    ServerFixture f(json { { "mode", "ignore_stop" } }, Timings { 0.1 });
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    EXPECT_EQ(shut_down(f), 1);
    EXPECT_EQ(f.snapshot()["status"], "idle");
}
