// Two copies of the program on one data folder (two sessions, or two PCs on one network folder): a running
// server holds its folder's lock for the life of its game process, so neither copy starts the game on a world
// the other is changing, nor changes the world under the other's game. The other copy is a forked process that
// takes the lock with its own open of the file, as a second program does.

#include "server/folder_lock.hpp"
#include "support/server_fixture.hpp"
#include "world/backups.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

void make_world(fs::path const& server)
{
    fs::create_directories(server / "world/region");
    std::ofstream(server / "world/level.dat") << "level";
    std::ofstream(server / "world/region/r.0.0.mca") << "region";
}

// Whether another process could take the folder's lock now, as the guard of its world operations and its
// start do.
bool another_copy_can_lock(fs::path const& folder)
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(server::lock_server_folder(folder).ok() ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another process that holds the folder's lock from its construction until release().
class AnotherCopy {
public:
    explicit AnotherCopy(fs::path const& folder)
    {
        int held[2];
        EXPECT_EQ(::pipe(held), 0);
        EXPECT_EQ(::pipe(m_done), 0);
        m_child = ::fork();
        if (m_child == 0) {
            auto lock = server::lock_server_folder(folder);
            char byte = lock.ok() ? 'y' : 'n';
            [[maybe_unused]] auto w = ::write(held[1], &byte, 1);
            [[maybe_unused]] auto r = ::read(m_done[0], &byte, 1);
            ::_exit(0);
        }
        char byte = 0;
        EXPECT_EQ(::read(held[0], &byte, 1), 1);
        EXPECT_EQ(byte, 'y') << "the other copy could not take the lock";
        ::close(held[0]);
        ::close(held[1]);
    }
    ~AnotherCopy() { release(); }
    AnotherCopy(AnotherCopy const&) = delete;
    AnotherCopy& operator=(AnotherCopy const&) = delete;

    void release()
    {
        if (m_child <= 0)
            return;
        [[maybe_unused]] auto w = ::write(m_done[1], "x", 1);
        ::waitpid(m_child, nullptr, 0);
        ::close(m_done[0]);
        ::close(m_done[1]);
        m_child = -1;
    }

private:
    pid_t m_child { -1 };
    int m_done[2] { -1, -1 };
};

} // namespace

// While another copy works on the folder, a start is refused before anything happens: no Java check, no
// process, the console and the last error as they were, no file changed; once it is done, the start goes on.
// A refusal of this copy's own keeps its own words.
TEST(ServerFolderLock, AStartWaitsForAnotherCopysWorkOnTheFolder)
{
    ServerFixture f;
    make_world(f.folder());
    f.with_state([](CoreState& s) { s.logs.push("an earlier line"); });
    auto before = file_tree(f.folder());
    {
        AnotherCopy other(f.folder());
        auto reply = f.invoke("start_server");
        EXPECT_EQ(reply.error, "다른 작업이 진행 중이에요");
        auto snapshot = f.snapshot();
        EXPECT_EQ(snapshot["status"], "idle");
        EXPECT_TRUE(snapshot["lastError"].is_null()) << snapshot["lastError"];
        EXPECT_EQ(f.logs(), std::vector<std::string> { "an earlier line" });
        EXPECT_TRUE(f.runs().empty()) << "no game process";
        EXPECT_EQ(file_tree(f.folder()), before);

        f.with_state([](CoreState& s) { s.busy = true; });
        EXPECT_EQ(f.invoke("start_server").error, "백업 같은 다른 작업이 끝난 뒤에 켜 주세요");
        f.with_state([](CoreState& s) { s.busy = false; });
    }
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    EXPECT_EQ(f.runs().size(), 1u);
    ASSERT_TRUE(f.invoke("stop_server").ok);
    ASSERT_TRUE(f.wait_status("idle"));
}

// From the start to the end of the backup on stop, another copy cannot take the folder (so none of its world
// operations runs under the game), while this copy's own backups go through: by hand while the game runs, and
// on stop. The lock is free again after a stop, after a crash of the game and after a start that failed.
TEST(ServerFolderLock, TheGameHoldsItsFolderAndItsOwnBackupsStillRun)
{
    ServerFixture f;
    make_world(f.folder());
    auto config = f.config();
    config.auto_backup_on_stop = true;
    f.set_config(config);
    ASSERT_TRUE(another_copy_can_lock(f.folder()));

    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    EXPECT_FALSE(another_copy_can_lock(f.folder())) << "another copy could restore under the running game";
    auto backup = f.invoke("world_backup");
    ASSERT_TRUE(backup.ok) << backup.error;
    EXPECT_FALSE(another_copy_can_lock(f.folder())) << "the backup let go of the game's hold";
    ASSERT_TRUE(f.invoke("stop_server").ok);
    ASSERT_TRUE(f.wait_log("[Tarnwick] 끄면서 월드를 백업했어요"));
    ASSERT_TRUE(wait_for([&] { return !f.busy(); }));
    EXPECT_EQ(world::list_backups(f.folder()).size(), 2u);
    EXPECT_TRUE(another_copy_can_lock(f.folder())) << "the lock outlived the stop";

    // The game ends on its own: the backup on stop still runs under the hold, then the lock is free.
    ASSERT_TRUE(f.invoke("start_server").ok);
    ASSERT_TRUE(f.wait_status("running"));
    EXPECT_FALSE(another_copy_can_lock(f.folder()));
    f.invoke("send_command", { { "command", "crash" } });
    ASSERT_TRUE(f.wait_log("[Tarnwick] 끄면서 월드를 백업했어요"));
    ASSERT_TRUE(wait_for([&] { return !f.busy(); }));
    EXPECT_EQ(f.snapshot()["status"], "idle");
    EXPECT_TRUE(another_copy_can_lock(f.folder())) << "the lock outlived the crash";

    // A start that fails (the game port is taken) gives the lock back.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(25565);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    EXPECT_FALSE(f.invoke("start_server").ok);
    ::close(listener);
    EXPECT_TRUE(another_copy_can_lock(f.folder())) << "the lock outlived a failed start";
}
