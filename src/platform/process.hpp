#pragma once

#include "util/async.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarnwick::platform {

struct SpawnOptions {
    fs::path program;
    std::vector<std::string> args; // after the program's own name
    fs::path working_dir;
    // Off takes the path of kernels without pidfd_open (before Linux 5.3): a waiter thread watches the child.
    bool use_pidfd { true };
};

// A child started with three new pipes, in its own process group, and set to receive SIGKILL when the
// program ends (PR_SET_PDEATHSIG from the long-lived spawner thread, so the child never outlives us).
// The descriptors are the parent's ends; -1 once taken.
struct SpawnedChild {
    pid_t pid { -1 };
    int stdin_fd { -1 };
    int stdout_fd { -1 };
    int stderr_fd { -1 };
    int exit_fd { -1 }; // readable once the child has ended (a pidfd, or a pipe closed by a waiter thread)
    // With the waiter thread only: set when the owner is gone, so the thread reaps the child itself.
    std::shared_ptr<std::atomic<bool>> orphaned;
};

// Starts the child on the spawner thread and waits for the result: success once exec has succeeded, else the
// system's error text (for example a missing program or working folder). Blocking: call it on the blocking pool.
Result<SpawnedChild> spawn_child(SpawnOptions const& options);

// Owns a spawned child: waits for its end and kills its process group. The standard streams are handed out
// separately and are not closed by this object.
class ChildProcess {
public:
    ChildProcess(asio::any_io_executor executor, SpawnedChild child);
    ~ChildProcess();
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    pid_t pid() const { return m_pid; }

    // Completes when the child has ended (and reaps it). Cancellable, e.g. by losing a `||` race.
    awaitable<void> wait_exit();

    // SIGKILL to the child's whole process group. Returns false when the signal could not be sent.
    bool kill();

    // The exit code once `wait_exit` has reaped a child that exited by itself; none before that or when a
    // signal ended it.
    std::optional<int> exit_code() const;

private:
    pid_t m_pid;
    asio::posix::stream_descriptor m_exit;
    std::shared_ptr<std::atomic<bool>> m_orphaned;
    bool m_reaped { false };
    int m_wait_status { 0 };
};

} // namespace tarnwick::platform
