#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwick {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
// Completion as a tuple (error first) instead of an exception: for operations where failure is normal.
inline constexpr auto use_tuple = asio::as_tuple(use_awaitable);

// The program's asynchronous runtime: one multi-threaded io_context for every task, and a pool for
// blocking file and archive work. HTTP transfers use neither: the HTTP client drives them on its own thread.
class Runtime {
public:
    explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 16);
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    asio::io_context& io() { return m_io; }
    asio::any_io_executor executor() { return m_io.get_executor(); }
    asio::thread_pool& blocking() { return m_blocking; }

    // Stops the io threads and the pool and joins them. Safe to call twice.
    void shutdown();

private:
    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::vector<std::thread> m_threads;
    asio::thread_pool m_blocking;
    bool m_stopped { false };
};

// Runs a blocking function on the blocking pool and resumes the calling coroutine on its own executor
// with the function's result.
template <typename F> auto run_blocking(asio::thread_pool& pool, F fn) -> awaitable<decltype(fn())>
{
    using R = decltype(fn());
    auto job = [fn = std::move(fn)]() mutable -> awaitable<R> { co_return fn(); };
    co_return co_await asio::co_spawn(pool, std::move(job), use_awaitable);
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Writes an exception that escaped a detached task to standard error as one line ("[tarnwick] ...").
void report_escaped_exception(std::exception_ptr escaped);

// The completion handler of every detached task, used where `asio::detached` would drop an escaped
// exception without a trace: `asio::co_spawn(executor, task(), report_escape)`.
inline constexpr auto report_escape = [](std::exception_ptr escaped) {
    if (escaped)
        report_escaped_exception(escaped);
};

namespace detail {
    struct Parked;
}

// A first-in-first-out asynchronous lock. A waiting task yields to the runtime; the lock is handed to
// waiters in the order they asked. The guard may be held across co_await (an asynchronous write).
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m)
            : m_mutex(m)
        {
        }
        Guard(Guard&& o) noexcept
            : m_mutex(std::exchange(o.m_mutex, nullptr))
        {
        }
        Guard& operator=(Guard&& o) noexcept
        {
            if (this != &o) {
                release();
                m_mutex = std::exchange(o.m_mutex, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release()
        {
            if (m_mutex)
                std::exchange(m_mutex, nullptr)->unlock();
        }
        explicit operator bool() const { return m_mutex != nullptr; }

    private:
        AsyncMutex* m_mutex { nullptr };
    };

    awaitable<Guard> lock();

private:
    void unlock();

    std::mutex m_mutex;
    bool m_locked { false };
    std::deque<std::shared_ptr<detail::Parked>> m_waiters;
};

// A value behind an AsyncMutex: `auto s = co_await state.lock(); s->field = ...;`
template <typename T> class AsyncLocked {
public:
    class Access {
    public:
        Access(AsyncMutex::Guard guard, T* value)
            : m_guard(std::move(guard))
            , m_value(value)
        {
        }
        T* operator->() const { return m_value; }
        T& operator*() const { return *m_value; }
        void release()
        {
            m_guard.release();
            m_value = nullptr;
        }

    private:
        AsyncMutex::Guard m_guard;
        T* m_value;
    };

    explicit AsyncLocked(T value)
        : m_value(std::move(value))
    {
    }

    awaitable<Access> lock()
    {
        auto guard = co_await m_mutex.lock();
        co_return Access(std::move(guard), &m_value);
    }

private:
    AsyncMutex m_mutex;
    T m_value;
};

// A notifier without payload.
// - notify_waiters() wakes every task waiting at that moment and leaves nothing behind for later waiters.
// - notify_one() wakes one waiter, or, when none waits, keeps the notification so that the next wait()
//   returns at once.
// wait() can be cancelled (for example by racing it with `||`).
class Notify {
public:
    // A place in the queue of waiters taken before the wait itself, so that a wake-up caused by what the
    // holder does next (a line sent to the game) cannot be missed. Leaving the scope gives the place up.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) noexcept = default;
        ~Ticket() { withdraw(); }
        void withdraw();
        // Whether a wake-up has reached this place since it was taken (false once given up).
        bool woken() const;

    private:
        friend class Notify;
        Notify* m_owner { nullptr };
        std::shared_ptr<detail::Parked> m_parked;
    };

    Notify() = default;
    awaitable<void> wait();
    // Registers a waiter now; `wait(ticket)` later completes at once if it was woken meanwhile.
    Ticket enroll();
    awaitable<void> wait(Ticket& ticket);
    void notify_waiters();
    void notify_one();

private:
    std::mutex m_mutex;
    std::deque<std::shared_ptr<detail::Parked>> m_waiters;
    bool m_permit { false };
};

} // namespace tarnwick
