#include "support/support.hpp"
#include "util/async.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(AsyncMutex, WaitersGetTheLockInTheOrderTheyAsked)
{
    // One io thread runs tasks in the order they were spawned, so each asks for the lock after the previous one.
    Runtime rt(1);
    AsyncLocked<std::vector<int>> state({});
    Notify release;
    asio::co_spawn(
        rt.executor(),
        [&]() -> awaitable<void> {
            auto s = co_await state.lock();
            co_await release.wait();
            s->push_back(0);
        },
        asio::detached);
    for (int i = 1; i <= 20; ++i) {
        asio::co_spawn(
            rt.executor(),
            [&, i]() -> awaitable<void> {
                auto s = co_await state.lock();
                // Yield while holding the lock: later waiters must still queue behind.
                co_await sleep_for(std::chrono::milliseconds(0));
                s->push_back(i);
            },
            asio::detached);
    }
    asio::post(rt.executor(), [&] { release.notify_one(); });
    auto size = [&] {
        return run_sync(
            rt.executor(), [&]() -> awaitable<std::size_t> { co_return (co_await state.lock())->size(); }());
    };
    ASSERT_TRUE(wait_for([&] { return size() == 21; }));
    auto order = run_sync(rt.executor(), [&]() -> awaitable<std::vector<int>> { co_return *co_await state.lock(); }());
    for (int i = 0; i <= 20; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueue)
{
    Runtime rt(2);
    AsyncMutex mutex;
    auto outcome = run_sync(rt.executor(), [&]() -> awaitable<int> {
        auto held = co_await mutex.lock();
        // Waiting for the lock loses the race against a short timer and must not take the lock later.
        auto r = co_await ([&]() -> awaitable<void> { co_await mutex.lock(); }() || sleep_for(20ms));
        held.release();
        auto again = co_await mutex.lock();
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(outcome, 1);
}

TEST(Notify, OneKeepsAPermitWaitersDoesNot)
{
    Runtime rt(2);
    Notify n;
    n.notify_one();
    // The permit lets the next wait return at once.
    auto first = run_sync(rt.executor(), [&]() -> awaitable<int> {
        auto r = co_await (n.wait() || sleep_for(hang_guard()));
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(first, 0);
    // notify_waiters with nobody waiting leaves nothing behind.
    n.notify_waiters();
    auto second = run_sync(rt.executor(), [&]() -> awaitable<int> {
        auto r = co_await (n.wait() || sleep_for(30ms));
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(second, 1);
    // notify_waiters wakes every current waiter. The waiters and the wake-up share a strand, which runs them in
    // the order they were handed to it: each waiter is parked before the wake-up comes, however slow the machine.
    std::atomic<int> woken { 0 };
    auto strand = asio::make_strand(rt.executor());
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(
            strand,
            [&]() -> awaitable<void> {
                co_await n.wait();
                ++woken;
            },
            asio::detached);
    asio::post(strand, [&] { n.notify_waiters(); });
    EXPECT_TRUE(wait_for([&] { return woken == 3; }));
}

// A ticket taken before the wake-up is woken by it even though its wait starts later; a withdrawn one is not,
// and a later wake-up leaves nothing for it.
TEST(Notify, ATicketTakenBeforeTheWakeUpIsNotMissed)
{
    Runtime rt(2);
    Notify n;
    auto early = n.enroll();
    n.notify_waiters();
    auto woken = run_sync(rt.executor(), [&]() -> awaitable<int> {
        auto r = co_await (n.wait(early) || sleep_for(hang_guard()));
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(woken, 0);

    auto withdrawn = n.enroll();
    withdrawn.withdraw();
    n.notify_waiters();
    auto late = n.enroll();
    auto missed = run_sync(rt.executor(), [&]() -> awaitable<int> {
        auto r = co_await (n.wait(late) || sleep_for(30ms));
        co_return static_cast<int>(r.index());
    }());
    EXPECT_EQ(missed, 1) << "a wake-up before the ticket was taken does not count";
}

// Many tasks on several threads taking the one lock: each holds it alone, none is lost, nothing is freed twice.
TEST(AsyncMutex, ManyConcurrentLockersHoldItOneAtATime)
{
    Runtime rt(4, 2);
    AsyncLocked<int> v(0);
    std::atomic<int> done { 0 };
    std::atomic<int> inside { 0 };
    std::atomic<int> overlaps { 0 };
    for (int i = 0; i < 2000; ++i) {
        asio::co_spawn(
            rt.executor(),
            [](AsyncLocked<int>& v, std::atomic<int>& done, std::atomic<int>& inside,
                std::atomic<int>& overlaps) -> awaitable<void> {
                for (int k = 0; k < 20; ++k) {
                    auto s = co_await v.lock();
                    if (inside.fetch_add(1) != 0)
                        ++overlaps;
                    ++*s;
                    inside.fetch_sub(1);
                }
                ++done;
            }(v, done, inside, overlaps),
            asio::detached);
    }
    ASSERT_TRUE(wait_for([&] { return done == 2000; }));
    EXPECT_EQ(overlaps.load(), 0);
    int total = run_sync(rt.executor(), [](AsyncLocked<int>& v) -> awaitable<int> { co_return *co_await v.lock(); }(v));
    EXPECT_EQ(total, 40000);
}
