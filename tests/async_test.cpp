#include "support/support.hpp"
#include <gtest/gtest.h>
using namespace tarnwick;
// Many tasks on several threads taking the one lock: each holds it alone, none is lost, nothing is freed twice.
TEST(AsyncMutex, ManyConcurrentLockersHoldItOneAtATime)
{
    Runtime rt(4, 2);
    AsyncLocked<int> v(0);
    std::atomic<int> done { 0 };
    std::atomic<int> inside { 0 };
    std::atomic<int> overlaps { 0 };
    for (int i = 0; i < 2000; ++i) {
        asio::co_spawn(rt.executor(), [](AsyncLocked<int>& v, std::atomic<int>& done, std::atomic<int>& inside, std::atomic<int>& overlaps) -> awaitable<void> {
            for (int k = 0; k < 20; ++k) {
                auto s = co_await v.lock();
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                ++*s;
                inside.fetch_sub(1);
            }
            ++done;
        }(v, done, inside, overlaps), asio::detached);
    }
    ASSERT_TRUE(test::wait_for([&] { return done == 2000; }, std::chrono::seconds(60)));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(done.load(), 2000);
    int total = test::run_sync(rt.executor(), [](AsyncLocked<int>& v) -> awaitable<int> { auto s = co_await v.lock(); co_return *s; }(v));
    EXPECT_EQ(total, 40000);
}
