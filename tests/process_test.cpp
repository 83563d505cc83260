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
