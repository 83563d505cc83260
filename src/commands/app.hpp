#pragma once

#include "core/core.hpp"
#include "core/startup.hpp"

#include <atomic>
#include <memory>

namespace tarnwick {

// The running application as a front end holds it: the runtime, the front end's shell, and the Core once
// start-up has registered it.
class App {
public:
    explicit App(std::shared_ptr<Shell> shell, unsigned io_threads = 0);
    ~App();

    // The start-up hook: builds the Core, registers it, then starts the background tasks.
    Status setup(
        StartupEnvironment environment, Endpoints endpoints = {}, Timings timings = {}, HttpClientOptions http = {});

    // The registered Core, or null before setup has succeeded.
    CorePtr core() const { return std::atomic_load(&m_core); }

    Runtime& runtime() { return m_runtime; }
    std::shared_ptr<Shell> const& shell() const { return m_shell; }

private:
    std::shared_ptr<Shell> m_shell;
    CorePtr m_core;
    Runtime m_runtime;
};

} // namespace tarnwick
