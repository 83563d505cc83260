#include "commands/shutdown.hpp"

#include "server/hooks.hpp"
#include "server/process.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarnwick {

namespace {

    awaitable<bool> server_idle(Core& core)
    {
        auto s = co_await core.state.lock();
        co_return s->status == ServerStatus::Idle;
    }

    awaitable<bool> jobs_running(Core& core)
    {
        auto s = co_await core.state.lock();
        co_return s->busy;
    }

} // namespace

void start_exit_watchdog(std::chrono::milliseconds delay)
{
    try {
        std::thread([delay] {
            std::this_thread::sleep_for(delay);
            std::fflush(nullptr);
            // No destructors or exit handlers: a thread of the program may hold what they would wait for.
            std::_Exit(ShutdownLimits::exit_code);
        }).detach();
    } catch (std::system_error const& e) {
        // Without the watchdog the exit request below still ends the program; only a loop that never exits
        // is left without its backstop.
        std::fprintf(stderr, "[tarnwick] the exit watchdog could not start: %s\n", e.what());
    }
}

awaitable<void> shutdown_task(CorePtr core, WatchdogStarter start_watchdog)
{
    // The server's stop comes first; it acts only while a server is starting or running.
    co_await server::stop_running_server(*core);

    // The lock is taken afresh for every read and never held across a sleep.
    auto const step = core->timings(ShutdownLimits::step);
    for (int i = 0; i < ShutdownLimits::idle_checks; ++i) {
        if (co_await server_idle(*core))
            break;
        co_await sleep_for(step);
    }
    for (int i = 0; i < ShutdownLimits::busy_checks; ++i) {
        if (!co_await jobs_running(*core))
            break;
        co_await sleep_for(step);
    }

    // With no tunnel running there is nothing to stop.
    co_await server::hooks::stop_tunnel(*core);

    start_watchdog();
    core->app->exit_loop(ShutdownLimits::exit_code);
}

void handle_close_request(App& app)
{
    auto core = app.core();
    if (!core) {
        // A close before start-up registered the core: nothing runs yet, so the loop can end at once.
        app.shell()->exit_loop(ShutdownLimits::exit_code);
        return;
    }
    spawn_detached(*core, shutdown_task(core));
}

} // namespace tarnwick
