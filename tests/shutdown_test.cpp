/*
 * Tests shutdown_task, which waits for a running job and a stopping server within bounded checks,
 * then starts a watchdog and asks the shell to exit, plus start_exit_watchdog itself.
 * ExitRecordingShell keeps each exit code under a mutex, so the test thread can read it while
 * runtime threads record it. ShutdownFixture sets up an App on a sandbox with a Timings scale that
 * shortens the waits. set changes core state under the state lock on the runtime's executor, and
 * start spawns a detached shutdown task whose callback counts watchdog starts. A death test shows
 * the watchdog ending a process whose loop never exits.
 */
#include "commands/shutdown.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

// Records the exit requests besides what RecordingShell keeps.
class ExitRecordingShell : public RecordingShell {
public:
    // Called from the runtime's threads, so it appends under the same mutex that exits() reads
    // with.
    void exit_loop(int code) override
    {
        std::lock_guard lk(m_mutex);
        m_exits.push_back(code);
    }
    // Returns a copy, so callers can inspect it while more exits are recorded.
    std::vector<int> exits() const
    {
        std::lock_guard lk(m_mutex);
        return m_exits;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_exits;
};

struct ShutdownFixture {
    explicit ShutdownFixture(double scale = 1.0)
        : shell(std::make_shared<ExitRecordingShell>())
        , app(shell, 2)
    {
        // A scale below 1 shortens every wait in Timings; 0.001 turns the long give-up waits into
        // short ones.
        auto status = app.setup({ sandbox.path().string(), std::string() }, {}, Timings { scale });
        EXPECT_TRUE(status.ok());
    }

    void set(std::function<void(CoreState&)> change)
    {
        // The core pointer and the function are passed as coroutine arguments, so they live in the
        // coroutine frame until it finishes.
        run_sync(app.runtime().executor(), [](CorePtr core, std::function<void(CoreState&)> change) -> awaitable<void> {
            auto s = co_await core->state.lock();
            change(*s);
        }(app.core(), std::move(change)));
    }

    void start(std::atomic<int>& watchdogs)
    {
        // watchdogs is captured by reference, so each test keeps it alive until the exit is seen.
        spawn_detached(*app.core(), shutdown_task(app.core(), [&watchdogs] { ++watchdogs; }));
    }

    Sandbox sandbox;
    std::shared_ptr<ExitRecordingShell> shell;
    App app;
};

} // namespace

TEST(Shutdown, IdleProgramExitsAtOnceWithCodeZeroAfterStartingTheWatchdog)
{
    ShutdownFixture f;
    std::atomic<int> watchdogs { 0 };
    f.start(watchdogs);
    ASSERT_TRUE(wait_for([&] { return !f.shell->exits().empty(); }));
    EXPECT_EQ(f.shell->exits(), std::vector<int> { 0 });
    EXPECT_EQ(watchdogs.load(), 1);
}

TEST(Shutdown, WaitsForARunningJobBeforeExiting)
{
    ShutdownFixture f;
    f.set([](CoreState& s) { s.busy = true; });
    std::atomic<int> watchdogs { 0 };
    f.start(watchdogs);
    // Several of the 100 ms checks pass while the job holds the flag.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(f.shell->exits().empty());
    // No watchdog has started while the job runs, so the watchdog starts only once waiting ends,
    // just before the exit request.
    EXPECT_EQ(watchdogs.load(), 0);
    f.set([](CoreState& s) { s.busy = false; });
    ASSERT_TRUE(wait_for([&] { return !f.shell->exits().empty(); }));
    EXPECT_EQ(f.shell->exits(), std::vector<int> { 0 });
}

TEST(Shutdown, GivesUpOnAServerThatNeverStopsAndAJobThatNeverEnds)
{
    // 500 + 3000 checks, shortened a thousandfold.
    ShutdownFixture f(0.001);
    // Both conditions stay set for the whole test, so exit comes only when the checks run out.
    f.set([](CoreState& s) {
        s.status = ServerStatus::Stopping;
        s.busy = true;
    });
    std::atomic<int> watchdogs { 0 };
    f.start(watchdogs);
    ASSERT_TRUE(wait_for([&] { return !f.shell->exits().empty(); }));
    EXPECT_EQ(f.shell->exits(), std::vector<int> { 0 });
    EXPECT_EQ(watchdogs.load(), 1);
}

TEST(Shutdown, TwoCloseRequestsBothEndInAnExitRequest)
{
    ShutdownFixture f;
    std::atomic<int> watchdogs { 0 };
    f.start(watchdogs);
    // Each task goes through the whole sequence on its own: two watchdogs and two exit requests
    // with code 0.
    f.start(watchdogs);
    ASSERT_TRUE(wait_for([&] { return f.shell->exits().size() == 2; }));
    EXPECT_EQ(f.shell->exits(), (std::vector<int> { 0, 0 }));
    EXPECT_EQ(watchdogs.load(), 2);
}

TEST(ShutdownDeathTest, WatchdogEndsAProcessWhoseLoopNeverExits)
{
    // The threadsafe style runs the statement in a freshly started child, which suits a process
    // with runtime threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // pause() in the loop never returns on its own, so only the watchdog, 20 ms later, can end the
    // child, and it must exit with code 0.
    EXPECT_EXIT(
        {
            start_exit_watchdog(20ms);
            for (;;)
                pause();
        },
        testing::ExitedWithCode(0), "");
}
