/*
 * Provides the program's runtime and the coroutine waiting tools built on it. Runtime runs one
 * io_context on several threads beside a pool for blocking work. AsyncMutex and Notify queue
 * Parked records under their own std::mutex. park() hands a waiting coroutine's handler to its
 * record, and wake() completes it by posting the resumption to the coroutine's executor. A
 * cancelled wait takes its record out of the owner's queue and resumes with operation_aborted,
 * which makes the co_await throw.
 */
#include "util/async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <string>
#include <unistd.h>

namespace tarnwick {

// The work guard keeps run() from returning while no task is queued.
Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : m_work(asio::make_work_guard(m_io))
    , m_blocking(blocking_threads)
{
    // hardware_concurrency may answer 0, hence the floor of two.
    if (io_threads == 0)
        io_threads = std::max(2u, std::thread::hardware_concurrency());
    m_threads.reserve(io_threads);
    for (unsigned i = 0; i < io_threads; ++i)
        m_threads.emplace_back([this] { m_io.run(); });
}

Runtime::~Runtime() { shutdown(); }

// The guard is dropped and the context stopped before joining, or run() would never return. The
// pool is stopped only after the io threads are joined.
void Runtime::shutdown()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_work.reset();
    m_io.stop();
    for (auto& t : m_threads) {
        if (t.joinable())
            t.join();
    }
    m_blocking.stop();
    m_blocking.join();
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d)
{
    // The timer runs on the waiting coroutine's own executor, so the wait resumes there.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_awaitable);
}

namespace detail {

    using boost::system::error_code;

    // One parked coroutine of AsyncMutex or Notify. Every field is guarded by the owner's std::mutex.
    // `ready` set before the coroutine parks makes the park complete at once, so a wake-up that races the
    // park is never lost. A cancelled park takes itself out of the owner's queue.
    struct Parked {
        // Set by wake(), even before the coroutine has parked.
        bool ready { false };
        // Marks the handler as taken, so wake() and cancellation complete it at most once between
        // them.
        bool done { false };
        // Resumes the parked coroutine through its own executor.
        std::function<void(error_code)> handler;
        // Cleared on wake, so a later cancellation no longer reaches a handler that already ran.
        asio::cancellation_slot slot;
    };

    namespace {

        void complete(std::function<void(error_code)> handler, error_code ec) { handler(ec); }

        // std::function needs a copyable target, so the move-only handler sits behind a
        // shared_ptr. Posting to its executor means a waiter never resumes inside wake(), while
        // the owner's mutex is held.
        template <typename Handler> std::function<void(error_code)> erase_handler(Handler handler)
        {
            auto ex = asio::get_associated_executor(handler);
            auto h = std::make_shared<Handler>(std::move(handler));
            return [h, ex](error_code ec) { asio::post(ex, [h, ec]() mutable { std::move (*h)(ec); }); };
        }

        // Called with the owner's mutex held.
        void wake(Parked& p)
        {
            p.ready = true;
            if (p.handler && !p.done) {
                p.done = true;
                if (p.slot.is_connected())
                    p.slot.clear();
                complete(std::move(p.handler), {});
            }
        }

        // Arguments are taken by reference to named locals of the caller: GCC 12 can destroy a temporary that appears
        // in a co_await expression twice.
        awaitable<void> park(
            std::mutex& mutex, std::deque<std::shared_ptr<Parked>>& queue, std::shared_ptr<Parked> const& parked)
        {
            // Runs at the co_await, under the owner's mutex. A record woken between queueing and
            // parking completes at once.
            auto initiate = [&mutex, &queue, parked](auto handler) {
                std::unique_lock lk(mutex);
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto erased = erase_handler(std::move(handler));
                if (parked->ready) {
                    parked->done = true;
                    lk.unlock();
                    complete(std::move(erased), {});
                    return;
                }
                parked->handler = std::move(erased);
                if (slot.is_connected()) {
                    parked->slot = slot;
                    slot.assign([&mutex, &queue, parked](asio::cancellation_type) {
                        std::unique_lock lk(mutex);
                        // Loses the race to a wake-up that already came, so a woken waiter is
                        // never reported as cancelled.
                        if (parked->ready || parked->done || !parked->handler)
                            return;
                        parked->done = true;
                        // A cancelled waiter leaves its owner's queue.
                        if (auto it = std::find(queue.begin(), queue.end(), parked); it != queue.end())
                            queue.erase(it);
                        auto h = std::move(parked->handler);
                        parked->slot = {};
                        lk.unlock();
                        complete(std::move(h), asio::error::operation_aborted);
                    });
                }
            };
            co_await asio::async_initiate<decltype(use_awaitable), void(error_code)>(
                std::move(initiate), use_awaitable);
        }

    } // namespace
} // namespace detail

// Rethrown only to read what(). A non-standard exception keeps the default text.
void report_escaped_exception(std::exception_ptr escaped)
{
    std::string what = "an unknown exception";
    try {
        std::rethrow_exception(escaped);
    } catch (std::exception const& e) {
        what = e.what();
    } catch (...) {
    }
    auto line = "[tarnwick] a background task ended with an exception: " + what + "\n";
    // One write, so lines of concurrent tasks never interleave.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

awaitable<AsyncMutex::Guard> AsyncMutex::lock()
{
    auto parked = std::make_shared<detail::Parked>();
    {
        std::lock_guard lk(m_mutex);
        if (!m_locked) {
            m_locked = true;
            co_return Guard(this);
        }
        m_waiters.push_back(parked);
    }
    // unlock() leaves m_locked true when it wakes a waiter, so ownership passes straight to that
    // waiter and no newcomer can take the lock in between.
    co_await detail::park(m_mutex, m_waiters, parked);
    // Woken by unlock(): the lock was handed over to this waiter.
    co_return Guard(this);
}

void AsyncMutex::unlock()
{
    std::lock_guard lk(m_mutex);
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    auto next = std::move(m_waiters.front());
    m_waiters.pop_front();
    detail::wake(*next);
}

awaitable<void> Notify::wait()
{
    auto parked = std::make_shared<detail::Parked>();
    {
        std::lock_guard lk(m_mutex);
        // A kept notification is used up by exactly one wait.
        if (m_permit) {
            m_permit = false;
            co_return;
        }
        m_waiters.push_back(parked);
    }
    co_await detail::park(m_mutex, m_waiters, parked);
}

Notify::Ticket Notify::enroll()
{
    Ticket ticket;
    ticket.m_owner = this;
    ticket.m_parked = std::make_shared<detail::Parked>();
    std::lock_guard lk(m_mutex);
    if (m_permit) {
        m_permit = false;
        // The permit is spent at enrollment, so the later wait(ticket) completes at once.
        ticket.m_parked->ready = true;
    } else {
        m_waiters.push_back(ticket.m_parked);
    }
    return ticket;
}

awaitable<void> Notify::wait(Ticket& ticket)
{
    auto parked = ticket.m_parked;
    // A withdrawn or default ticket waits for nothing.
    if (!parked)
        co_return;
    co_await detail::park(m_mutex, m_waiters, parked);
}

// A ticket that was already woken has left the queue, so the find simply misses.
void Notify::Ticket::withdraw()
{
    if (!m_owner || !m_parked)
        return;
    std::lock_guard lk(m_owner->m_mutex);
    auto& queue = m_owner->m_waiters;
    if (auto it = std::find(queue.begin(), queue.end(), m_parked); it != queue.end())
        queue.erase(it);
    m_owner = nullptr;
    m_parked.reset();
}

bool Notify::Ticket::woken() const
{
    if (!m_owner || !m_parked)
        return false;
    std::lock_guard lk(m_owner->m_mutex);
    return m_parked->ready;
}

// Sets no permit, so a task that waits later waits for the next notification.
void Notify::notify_waiters()
{
    std::lock_guard lk(m_mutex);
    for (auto& w : m_waiters)
        detail::wake(*w);
    m_waiters.clear();
}

void Notify::notify_one()
{
    std::lock_guard lk(m_mutex);
    if (m_waiters.empty()) {
        m_permit = true;
        return;
    }
    auto w = std::move(m_waiters.front());
    m_waiters.pop_front();
    detail::wake(*w);
}

} // namespace tarnwick
