#pragma once

#include "core/log.hpp"
#include "core/server_config.hpp"
#include "support/support.hpp"

#include <memory>

namespace tarnwick::test {

// A data folder with one installed server ("Alpha", id 7, slug "alpha", Java 21) selected, whose Java runtime
// is the fake game server program of the tests, and a TestApp over it.
class ServerFixture {
public:
    explicit ServerFixture(json script = json::object(), Timings timings = {}, Endpoints endpoints = {},
        bool install_java = true, HttpClientOptions http = {});

    void set_config(server::ServerConfig const& config);
    server::ServerConfig const& config() const { return m_config; }
    void script(json const& value) const;

    CommandReply invoke(std::string const& name, json args = json::object())
    {
        return m_app->invoke(name, std::move(args));
    }
    json snapshot() { return invoke("get_snapshot").value; }
    std::vector<std::string> logs() { return invoke("get_logs").value.get<std::vector<std::string>>(); }
    // These wait until what they name comes, or until a hang is assumed (hang_guard).
    bool wait_status(std::string const& status);
    bool wait_log(std::string const& line);
    // Waits until the console ends with this line (ends_with_line).
    bool wait_last_log(std::string const& line, std::string const& command = {});
    // The fake program's recorded runs (fake_java_runs.jsonl in the server folder).
    std::vector<json> runs() const;

    template <typename F> void with_state(F f)
    {
        run_sync(core().executor, [](Core& core, F f) -> awaitable<void> {
            auto s = co_await core.state.lock();
            f(*s);
        }(core(), std::move(f)));
    }

    // Whether the core is marked busy with a long task.
    bool busy()
    {
        bool value = false;
        with_state([&](CoreState& s) { value = s.busy; });
        return value;
    }

    Sandbox const& sandbox() const { return m_sandbox; }
    fs::path folder() const { return m_sandbox / "servers/alpha"; }
    TestApp& app() { return *m_app; }
    Core& core() { return m_app->core(); }

private:
    Sandbox m_sandbox;
    server::ServerConfig m_config;
    std::unique_ptr<TestApp> m_app;
};

} // namespace tarnwick::test
