#include "tunnel/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnwick::tunnel {

using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

    // A concrete executor: handlers are dispatched without the allocation and indirection of a type-erased one.
    using PumpExecutor = asio::io_context::executor_type;
    template <typename T> using pump_awaitable = asio::awaitable<T, PumpExecutor>;
    using PumpSocket = asio::basic_stream_socket<tcp, PumpExecutor>;
    constexpr asio::use_awaitable_t<PumpExecutor> use_pump;

    // Single-threaded loops for the bridges, each started with the first bridge that is given to it and stopped
    // when the program ends. Bridges are dealt out in turn, so up to `max_loops` players each get a thread of
    // their own: the scheduler shares the processor between threads, and a loop serving many busy players would
    // get no more of it than one serving a single player. A bridge stays on its loop for its whole life.
    class PumpThreads {
    public:
        static constexpr std::size_t max_loops = 64;

        static PumpThreads& get()
        {
            static PumpThreads threads;
            return threads;
        }

        asio::io_context& next()
        {
            auto const index = m_next.fetch_add(1, std::memory_order_relaxed) % max_loops;
            std::lock_guard lock(m_mutex);
            auto& loop = m_loops[index];
            if (!loop) {
                // Concurrency hint 1: only this loop's thread touches its sockets, so the scheduler can skip
                // the locking a shared loop needs.
                loop = std::make_unique<asio::io_context>(1);
                m_guards.push_back(asio::make_work_guard(*loop));
                m_threads.emplace_back([&context = *loop] { context.run(); });
            }
            return *loop;
        }

        ~PumpThreads()
        {
            std::lock_guard lock(m_mutex);
            for (auto& loop : m_loops) {
                if (loop)
                    loop->stop();
            }
            for (auto& thread : m_threads)
                thread.join();
        }

        PumpThreads(PumpThreads const&) = delete;
        PumpThreads& operator=(PumpThreads const&) = delete;

    private:
        PumpThreads() = default;

        std::mutex m_mutex;
        std::array<std::unique_ptr<asio::io_context>, max_loops> m_loops;
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_guards;
        std::vector<std::thread> m_threads;
        std::atomic<std::size_t> m_next { 0 };
    };

    // One direction. Reads and writes are tried at once and only wait for readiness when the socket has
    // nothing to give or no room: far fewer trips through the scheduler than one completion per operation.
    pump_awaitable<void> copy_stream(PumpSocket& from, PumpSocket& to, char* buffer)
    {
        int chunks_since_yield = 0;
        for (;;) {
            error_code ec;
            std::size_t n = from.read_some(asio::buffer(buffer, bridge_copy_bytes), ec);
            if (ec == asio::error::would_block) {
                chunks_since_yield = 0;
                co_await from.async_wait(tcp::socket::wait_read, use_pump);
                continue;
            }
            if (ec == asio::error::eof) {
                to.shutdown(tcp::socket::shutdown_send, ec);
                co_return;
            }
            if (ec)
                throw boost::system::system_error(ec);
            for (std::size_t done = 0; done < n;) {
                auto written = to.write_some(asio::buffer(buffer + done, n - done), ec);
                if (ec == asio::error::would_block) {
                    co_await to.async_wait(tcp::socket::wait_write, use_pump);
                    continue;
                }
                if (ec)
                    throw boost::system::system_error(ec);
                done += written;
            }
            // A steady stream must not starve the other direction, or the other bridges on this loop.
            if (++chunks_since_yield == 16) {
                chunks_since_yield = 0;
                co_await asio::post(co_await asio::this_coro::executor, use_pump);
            }
        }
    }

    // A pipe between the two sockets of one direction: splice() moves the bytes through it inside the kernel,
    // never copying them into this process.
    struct Pipe {
        int read_end { -1 };
        int write_end { -1 };

        Pipe()
        {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
                read_end = ends[0];
                write_end = ends[1];
            }
        }
        ~Pipe()
        {
            if (read_end >= 0)
                ::close(read_end);
            if (write_end >= 0)
                ::close(write_end);
        }
        Pipe(Pipe const&) = delete;
        Pipe& operator=(Pipe const&) = delete;

        explicit operator bool() const { return read_end >= 0; }
    };

    [[noreturn]] void throw_errno() { throw boost::system::system_error(errno, boost::system::system_category()); }

    // One direction through a pipe, with the same rules as `copy_stream`.
    pump_awaitable<void> splice_stream(PumpSocket& from, PumpSocket& to, Pipe& pipe)
    {
        constexpr unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
        std::size_t held = 0; // bytes read into the pipe and not yet written
        int chunks_since_yield = 0;
        for (;;) {
            if (held == 0) {
                auto n = ::splice(from.native_handle(), nullptr, pipe.write_end, nullptr, bridge_copy_bytes, flags);
                if (n < 0 && errno == EAGAIN) {
                    chunks_since_yield = 0;
                    co_await from.async_wait(tcp::socket::wait_read, use_pump);
                    continue;
                }
                if (n < 0)
                    throw_errno();
                if (n == 0) {
                    error_code ignored;
                    to.shutdown(tcp::socket::shutdown_send, ignored);
                    co_return;
                }
                held = static_cast<std::size_t>(n);
            }
            auto written = ::splice(pipe.read_end, nullptr, to.native_handle(), nullptr, held, flags);
            if (written < 0 && errno == EAGAIN) {
                co_await to.async_wait(tcp::socket::wait_write, use_pump);
                continue;
            }
            if (written < 0)
                throw_errno();
            held -= static_cast<std::size_t>(written);
            if (held == 0 && ++chunks_since_yield == 16) {
                chunks_since_yield = 0;
                co_await asio::post(co_await asio::this_coro::executor, use_pump);
            }
        }
    }

    // Owns the two sockets and the buffers for the life of the copy; either direction failing ends both (the
    // other copy is cancelled) and the sockets close when the frame goes.
    pump_awaitable<void> run_pump(PumpSocket relay, PumpSocket local)
    {
        try {
            Pipe upstream, downstream;
            if (upstream && downstream) {
                co_await (splice_stream(relay, local, upstream) && splice_stream(local, relay, downstream));
                co_return;
            }
            // Out of descriptors for the pipes: copy through buffers of our own instead.
            auto buffers = std::make_unique<char[]>(2 * bridge_copy_bytes);
            co_await (copy_stream(relay, local, buffers.get())
                && copy_stream(local, relay, buffers.get() + bridge_copy_bytes));
        } catch (std::exception const&) {
        }
    }

    // Moves a connected socket onto a pump loop. Releasing it from the runtime's loop and assigning it afresh
    // also drops the write interest that the asynchronous connect left registered, which would otherwise wake
    // the loop for every acknowledgement the peer sends.
    PumpSocket adopt(asio::io_context& loop, tcp::socket& socket)
    {
        auto const protocol = socket.local_endpoint().protocol();
        PumpSocket adopted(loop);
        adopted.assign(protocol, socket.release());
        adopted.non_blocking(true);
        return adopted;
    }

} // namespace

awaitable<void> pump_bridge(tcp::socket relay, tcp::socket local)
{
    try {
        auto& loop = PumpThreads::get().next();
        auto relay_side = adopt(loop, relay);
        auto local_side = adopt(loop, local);
        auto pump = run_pump(std::move(relay_side), std::move(local_side));
        auto done = asio::co_spawn(loop, std::move(pump), asio::use_awaitable);
        co_await std::move(done);
    } catch (std::exception const&) {
    }
}

} // namespace tarnwick::tunnel
