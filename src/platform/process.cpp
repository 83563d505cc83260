#include "platform/process.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tarnwick::platform {

namespace {

    std::string errno_text(int e) { return error_text({ e, std::system_category() }); }

    // Every fork happens on this one thread. PR_SET_PDEATHSIG fires when the thread that forked the child ends,
    // not the process, so that thread must live as long as the program: it is started once and never joined
    // (the object is leaked on purpose so nothing is destroyed under it at exit).
    class Spawner {
    public:
        static Spawner& instance()
        {
            static Spawner* spawner = new Spawner();
            return *spawner;
        }

        Result<SpawnedChild> run(SpawnOptions const& options)
        {
            std::packaged_task<Result<SpawnedChild>()> task([&options] { return spawn_here(options); });
            auto future = task.get_future();
            {
                std::lock_guard lk(m_mutex);
                m_jobs.push_back(std::move(task));
            }
            m_ready.notify_one();
            return future.get();
        }

    private:
        Spawner()
        {
            // A write to the stdin pipe of a server that has just died must fail with EPIPE, not end the program.
            std::signal(SIGPIPE, SIG_IGN);
            std::thread([this] { loop(); }).detach();
        }

        void loop()
        {
            for (;;) {
                std::packaged_task<Result<SpawnedChild>()> job;
                {
                    std::unique_lock lk(m_mutex);
                    m_ready.wait(lk, [this] { return !m_jobs.empty(); });
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                }
                job();
            }
        }

        static Result<SpawnedChild> spawn_here(SpawnOptions const& options);

        std::mutex m_mutex;
        std::condition_variable m_ready;
        std::deque<std::packaged_task<Result<SpawnedChild>()>> m_jobs;
    };

    void close_fd(int& fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // The child's side between fork and exec: async-signal-safe calls only.
    [[noreturn]] void exec_child(
        pid_t parent, int in, int out, int err, int report, char const* dir, char const* program, char* const* argv)
    {
        auto die = [report](int e) {
            [[maybe_unused]] auto n = ::write(report, &e, sizeof e);
            ::_exit(127);
        };
        ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            die(errno);
        // The parent may have ended between fork and prctl: then nobody would kill us later.
        if (::getppid() != parent)
            ::_exit(127);
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            die(errno);
        if (::chdir(dir) != 0)
            die(errno);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Descriptors of the program that lack close-on-exec must not leak into the server.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(program, argv);
        die(errno);
    }

    Result<SpawnedChild> Spawner::spawn_here(SpawnOptions const& options)
    {
        int in[2] = { -1, -1 }, out[2] = { -1, -1 }, err[2] = { -1, -1 }, report[2] = { -1, -1 };
        auto cleanup = [&] {
            for (int* p : { in, out, err, report }) {
                close_fd(p[0]);
                close_fd(p[1]);
            }
        };
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0
            || ::pipe2(report, O_CLOEXEC) != 0) {
            int e = errno;
            cleanup();
            return fail(errno_text(e));
        }

        std::string program = options.program.string();
        std::string dir = options.working_dir.string();
        std::vector<std::string> args;
        args.push_back(program);
        args.insert(args.end(), options.args.begin(), options.args.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) {
            int e = errno;
            cleanup();
            return fail(errno_text(e));
        }
        if (pid == 0)
            exec_child(parent, in[0], out[1], err[1], report[1], dir.c_str(), program.c_str(), argv.data());

        close_fd(in[0]);
        close_fd(out[1]);
        close_fd(err[1]);
        close_fd(report[1]);
        int child_errno = 0;
        ssize_t n;
        do {
            n = ::read(report[0], &child_errno, sizeof child_errno);
        } while (n < 0 && errno == EINTR);
        close_fd(report[0]);
        if (n > 0) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            cleanup();
            return fail(errno_text(child_errno));
        }

        SpawnedChild child;
        child.pid = pid;
        child.stdin_fd = std::exchange(in[1], -1);
        child.stdout_fd = std::exchange(out[0], -1);
        child.stderr_fd = std::exchange(err[0], -1);
        int pidfd = options.use_pidfd ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
        if (pidfd >= 0) {
            ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
            child.exit_fd = pidfd;
        } else {
            // No pidfd on this kernel: a waiter thread sees the child end and closes a pipe's write end. It does
            // not reap the child: the exit status stays for the owner's waitpid, and the pid cannot be given to
            // another process before that, so a late kill never reaches a stranger.
            int done[2];
            if (::pipe2(done, O_CLOEXEC) != 0) {
                int e = errno;
                ::kill(-pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                close_fd(child.stdin_fd);
                close_fd(child.stdout_fd);
                close_fd(child.stderr_fd);
                return fail(errno_text(e));
            }
            auto orphaned = std::make_shared<std::atomic<bool>>(false);
            std::thread([pid, w = done[1], orphaned] {
                siginfo_t info {};
                while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
                ::close(w);
                // The owner went away before it could reap the child: nobody else will.
                if (orphaned->load())
                    ::waitpid(pid, nullptr, WNOHANG);
            }).detach();
            child.exit_fd = done[0];
            child.orphaned = std::move(orphaned);
        }
        return child;
    }

} // namespace

Result<SpawnedChild> spawn_child(SpawnOptions const& options) { return Spawner::instance().run(options); }

ChildProcess::ChildProcess(asio::any_io_executor executor, SpawnedChild child)
    : m_pid(child.pid)
    , m_exit(executor, child.exit_fd)
    , m_orphaned(std::move(child.orphaned))
{
}

ChildProcess::~ChildProcess()
{
    // A child whose end was never seen is reaped without blocking when possible; a live one is left to the
    // death signal of the program's exit.
    if (m_orphaned)
        m_orphaned->store(true);
    if (!m_reaped)
        ::waitpid(m_pid, nullptr, WNOHANG);
}

awaitable<void> ChildProcess::wait_exit()
{
    if (m_reaped)
        co_return;
    auto [ec] = co_await m_exit.async_wait(asio::posix::stream_descriptor::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted)
        co_return;
    int status = 0;
    // Once the descriptor is readable the child has ended and waitpid returns at once; on any other error
    // never block an io thread.
    pid_t reaped;
    while ((reaped = ::waitpid(m_pid, &status, ec ? WNOHANG : 0)) < 0 && errno == EINTR) { }
    m_reaped = true;
    m_wait_status = reaped == m_pid ? status : -1;
}

std::optional<int> ChildProcess::exit_code() const
{
    if (!m_reaped || m_wait_status < 0 || !WIFEXITED(m_wait_status))
        return std::nullopt;
    return WEXITSTATUS(m_wait_status);
}

bool ChildProcess::kill()
{
    if (m_reaped)
        return false;
    bool group = ::kill(-m_pid, SIGKILL) == 0;
    bool self = ::kill(m_pid, SIGKILL) == 0;
    return group || self;
}

} // namespace tarnwick::platform
