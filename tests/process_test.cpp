#include "platform/process.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

platform::SpawnOptions installer(fs::path const& folder)
{
    return { TARNWICK_FAKE_JAVA_PATH, { "-jar", "forge-1.20.1-47.2.0-installer.jar", "--installServer" }, folder };
}

} // namespace

TEST(ChildProcess, RunsInItsFolderWithThreePipesAndItsOwnGroup)
{
    Sandbox sandbox;
    Runtime runtime(2, 2);
    auto spawned = platform::spawn_child(installer(sandbox.path()));
    ASSERT_TRUE(spawned.ok()) << spawned.failure().diagnostic();
    ::close(spawned->stdin_fd);
    ::close(spawned->stderr_fd);
    auto output = read_all(spawned->stdout_fd);
    platform::ChildProcess child(runtime.executor(), *spawned);
    run_sync(runtime.executor(), child.wait_exit());
    EXPECT_NE(output.find("The server installed successfully"), std::string::npos) << output;
    EXPECT_TRUE(fs::is_regular_file(sandbox / "libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt"));

    // A child that hangs is in its own process group and ends when killed.
    std::ofstream(sandbox / "fake_installer.json") << R"({"mode": "hang"})";
    auto hanging = platform::spawn_child(installer(sandbox.path()));
    ASSERT_TRUE(hanging.ok());
    EXPECT_EQ(::getpgid(hanging->pid), hanging->pid);
    for (int fd : { hanging->stdin_fd, hanging->stdout_fd, hanging->stderr_fd })
        ::close(fd);
    platform::ChildProcess hung(runtime.executor(), *hanging);
    EXPECT_TRUE(hung.kill());
    run_sync(runtime.executor(), hung.wait_exit());
    EXPECT_NE(::kill(hanging->pid, 0), 0);
}

TEST(ChildProcess, SpawnFailuresCarryTheSystemText)
{
    Sandbox sandbox;
    auto missing = platform::spawn_child({ sandbox / "no-such-java", {}, sandbox.path() });
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure().message(), "No such file or directory (os error 2)");
    auto no_folder = platform::spawn_child({ TARNWICK_FAKE_JAVA_PATH, {}, sandbox / "missing" });
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.failure().message(), "No such file or directory (os error 2)");
}

namespace {

// The state letter of /proc/PID/stat ('Z' for a child that has ended but not been reaped), or 0 without one.
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

} // namespace

// With a pidfd or with the waiter thread of kernels that lack one, the exit code reaches the owner, and until the
// owner reaps the child its pid stays its own, so a kill in between cannot reach a process that took the number.
TEST(ChildProcess, ExitCodesArriveWithOrWithoutAPidfd)
{
    Sandbox sandbox;
    Runtime runtime(2, 2);
    for (bool pidfd : { true, false }) {
        for (int code : { 0, 3 }) {
            SCOPED_TRACE(std::string(pidfd ? "pidfd" : "waiter thread") + ", exit code " + std::to_string(code));
            std::ofstream(sandbox / "fake_installer.json")
                << (code == 0 ? R"({"mode": "ok"})" : R"({"mode": "fail", "exitCode": 3})");
            auto options = installer(sandbox.path());
            options.use_pidfd = pidfd;
            auto spawned = platform::spawn_child(options);
            ASSERT_TRUE(spawned.ok()) << spawned.failure().diagnostic();
            for (int fd : { spawned->stdin_fd, spawned->stdout_fd, spawned->stderr_fd })
                ::close(fd);
            platform::ChildProcess child(runtime.executor(), *spawned);
            EXPECT_TRUE(wait_for([&] { return process_state(spawned->pid) == 'Z'; }));
            child.kill();
            run_sync(runtime.executor(), child.wait_exit());
            EXPECT_EQ(child.exit_code(), code);
            EXPECT_EQ(process_state(spawned->pid), 0);
        }
    }
}
