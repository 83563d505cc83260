/*
 * Builds the standard fixture for server tests: a sandbox holding Alpha's settings changed to a
 * paper launch, a script file for the fake program, optionally a linked Java runtime, and a
 * TestApp on that folder with server 7 selected. Members reach the core's state through with_state
 * and poll its commands (get_snapshot, get_logs) through wait_for until a status or console line
 * shows up.
 */
#include "support/server_fixture.hpp"

#include "support/signed_in.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace tarnwick::test {

ServerFixture::ServerFixture(
    json script_value, Timings timings, Endpoints endpoints, bool install_java, HttpClientOptions http)
{
    m_config = alpha_config();
    m_config.kind = "paper";
    m_config.memory_mb = 4096;
    m_config.launch = { "-jar", "paper.jar", "--nogui" };
    // Settings and script are written before the TestApp exists, so the folder is complete when
    // the app starts on it.
    EXPECT_TRUE(server::save_server_config(m_sandbox.path(), m_config).ok());
    script(script_value);
    if (install_java) {
        fs::create_directories(m_sandbox / "runtime/java-21/bin");
        // The runtime's java is a link to TARNWICK_FAKE_JAVA_PATH, so running this runtime runs
        // the fake program.
        fs::create_symlink(TARNWICK_FAKE_JAVA_PATH, m_sandbox / "runtime/java-21/bin/java");
    }
    m_app = std::make_unique<TestApp>(m_sandbox.path(), std::string(), std::move(endpoints), timings, std::move(http));
    // The selection goes straight into the core's state rather than through a command.
    with_state([](CoreState& s) { s.selected_id = 7; });
}

void ServerFixture::set_config(server::ServerConfig const& config)
{
    m_config = config;
    EXPECT_TRUE(server::save_server_config(m_sandbox.path(), config).ok());
    // Also replaces the in-memory copy; when no entry in s.servers has this id, only the saved
    // file changes.
    with_state([config](CoreState& s) {
        for (auto& c : s.servers)
            if (c.id == config.id)
                c = config;
    });
}

void ServerFixture::script(json const& value) const
{
    fs::create_directories(m_sandbox / "servers/alpha");
    // Anything but an object, such as null or an array, is written as "{}".
    std::ofstream(m_sandbox / "servers/alpha/fake_java.json") << (value.is_object() ? value : json::object()).dump();
}

bool ServerFixture::wait_status(std::string const& status)
{
    return wait_for([&] { return snapshot()["status"] == status; });
}

bool ServerFixture::wait_log(std::string const& line)
{
    return wait_for([&] {
        for (auto const& l : logs())
            if (l.find(line) != std::string::npos)
                return true;
        return false;
    });
}

bool ServerFixture::wait_last_log(std::string const& line, std::string const& command)
{
    return wait_for([&] { return ends_with_line(logs(), line, command); });
}

std::vector<json> ServerFixture::runs() const
{
    std::vector<json> out;
    std::ifstream in(m_sandbox / "servers/alpha/fake_java_runs.jsonl");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(json::parse(line));
    return out;
}

} // namespace tarnwick::test
