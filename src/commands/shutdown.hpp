#pragma once

#include "commands/app.hpp"

#include <chrono>
#include <functional>

namespace tarnwick {

// Fixed limits of the orderly shut-down.
struct ShutdownLimits {
    static constexpr std::chrono::milliseconds step { 100 };
    static constexpr int idle_checks = 500; // at most 50 s for the server to become idle
    static constexpr int busy_checks = 3000; // at most 300 s for a backup, world operation or install
    static constexpr std::chrono::seconds watchdog_delay { 3 };
    static constexpr int exit_code = 0;
};

// Starts the exit watchdog: a detached thread of its own (not on the runtime) that ends the process with
// code 0 once `delay` has passed, whatever the event loop is doing.
void start_exit_watchdog(std::chrono::milliseconds delay = ShutdownLimits::watchdog_delay);

using WatchdogStarter = std::function<void()>;

// The shut-down sequence after a close request: stops the server, waits within the fixed limits for it to
// become idle and for running jobs to finish, stops the tunnel, starts the watchdog and asks the front end's
// event loop to exit with code 0. Reports nothing; a limit that runs out is passed over. The waits' step
// follows `core.timings`, so tests can shorten it.
awaitable<void> shutdown_task(
    CorePtr core, WatchdogStarter start_watchdog = [] { start_exit_watchdog(); });

// The front end's close request: the window stays open (the caller holds the close back) and the shut-down
// task starts on the runtime. Returns at once. A second request starts a second task; the first exit wins.
void handle_close_request(App& app);

} // namespace tarnwick
