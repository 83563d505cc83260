#include "commands/app.hpp"

#include "commands/tasks.hpp"

namespace tarnwick {

App::App(std::shared_ptr<Shell> shell, unsigned io_threads)
    : m_shell(std::move(shell))
    , m_runtime(io_threads)
{
}

App::~App()
{
    // Transfers end first: their tasks must be resumed (or dropped) while the runtime's executors still exist,
    // and a request that never answers must not hold the shut-down.
    if (auto core = this->core())
        core->http->shutdown();
    m_runtime.shutdown();
}

Status App::setup(StartupEnvironment environment, Endpoints endpoints, Timings timings, HttpClientOptions http)
{
    SetupOptions options;
    options.shell = m_shell;
    options.executor = m_runtime.executor();
    options.blocking = &m_runtime.blocking();
    options.environment = std::move(environment);
    options.endpoints = std::move(endpoints);
    options.timings = timings;
    options.http = std::move(http);
    connect_areas(options);
    auto core = setup_core(std::move(options));
    if (!core)
        return std::move(core).failure();
    std::atomic_store(&m_core, *core);
    start_background_tasks(*core);
    return {};
}

} // namespace tarnwick
