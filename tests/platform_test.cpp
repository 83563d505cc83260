#include "platform/platform.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

// The restart after a self-update starts the new program this way: it must not inherit what this run holds.
TEST(StartDetached, StartsAProgramInItsOwnSessionWithNothingInherited)
{
    Sandbox box;
    // What a running program has: a descriptor without close-on-exec, an ignored SIGPIPE, a blocked signal.
    int leak[2];
    ASSERT_EQ(::pipe(leak), 0);
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);

    std::error_code ec;
    auto pipe_name = fs::read_symlink("/proc/self/fd/" + std::to_string(leak[1]), ec).string();
    ASSERT_TRUE(pipe_name.starts_with("pipe:")) << pipe_name;

    auto out = (box / "report").string();
    // The shell's signal masks, its descriptors, its session and process ids. The masks are read first and by
    // the shell's own built-ins: while the shell starts a command it blocks every signal for a moment, and a
    // command of its own would be started with a cleared mask, whatever the shell was given.
    auto script = "while read -r l; do case $l in SigBlk*|SigIgn*) echo \"$l\";; esac; done < /proc/$$/status > " + out
        + ".sig; ls -l /proc/$$/fd > " + out + ".fds; cut -d' ' -f1,6 /proc/$$/stat > " + out + ".ids; mv " + out
        + ".fds " + out;
    auto started = platform::start_detached("/bin/sh", { "-c", script });

    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::signal(SIGPIPE, old_pipe);
    ::close(leak[0]);
    ::close(leak[1]);
    ASSERT_TRUE(started.ok()) << started.failure().diagnostic();
    ASSERT_TRUE(wait_for([&] { return fs::exists(box / "report"); }));

    auto fds = read_file(box / "report").value();
    EXPECT_EQ(fds.find(pipe_name), std::string::npos) << fds;
    auto ids = read_file(box / "report.ids").value();
    auto space = ids.find(' ');
    EXPECT_EQ(ids.substr(0, space), ids.substr(space + 1, ids.size() - space - 2)) << "pid and session: " << ids;
    // Signals 1 to 31; the C library keeps its own two real-time signals ignored across a spawn.
    auto masks = read_file(box / "report.sig").value();
    auto standard = [&](char const* name) {
        auto at = masks.find(name);
        return at == std::string::npos ? ~0ull : std::stoull(masks.substr(at + 8, 16), nullptr, 16) & 0x7fffffffull;
    };
    EXPECT_EQ(standard("SigBlk:\t"), 0u) << masks;
    EXPECT_EQ(standard("SigIgn:\t"), 0u) << masks;

    EXPECT_FALSE(platform::start_detached(box / "missing-program").ok());
}
