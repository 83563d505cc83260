#pragma once

#include "commands/commands.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tarnwick::test {

struct TestHostOptions {
    fs::path data_dir;
    // TARNWICK_API_BASE for the child; when absent the variable is removed from its environment, so the
    // child reads relay.json or the built-in base exactly as the program does.
    std::optional<std::string> api_base;
    // Further variables: a value sets it, none removes it. Everything else is inherited unchanged.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<fs::path> endpoints_file;
    std::string token { "test-host-token" }; // empty: the host makes one, read from its second line
    std::string executable { TARNWICK_TESTHOST_PATH };
};

// The test host as a child process: started in the constructor (its port read from the first line of its
// standard output), ended with SIGTERM in the destructor. Standard error is inherited so the core's
// diagnostics appear in the test's output; standard output is drained into `output()`.
class TestHostProcess {
public:
    explicit TestHostProcess(TestHostOptions options);
    ~TestHostProcess();
    TestHostProcess(TestHostProcess const&) = delete;
    TestHostProcess& operator=(TestHostProcess const&) = delete;

    // False when the child could not start or printed no port in time; `error()` says why.
    bool started() const { return m_port != 0; }
    std::string const& error() const { return m_error; }
    unsigned short port() const { return m_port; }
    std::string const& token() const { return m_options.token; }
    std::string base_url() const;

    struct HttpReply {
        int status { 0 }; // 0 when the request could not be made
        std::string body;
    };
    // One HTTP request to the host with the bearer token (or none), on a fresh connection.
    HttpReply request(std::string const& method, std::string const& target, std::string const& body = {},
        bool with_token = true, std::vector<std::pair<std::string, std::string>> const& headers = {});

    // POST /invoke: the command's answer as the page would receive it.
    CommandReply invoke(std::string const& name, json args = json::object());

    // Sends SIGTERM and waits for the exit; a host still running after `limit` (by default when a hang is assumed,
    // hang_guard) is killed (SIGKILL). Returns the wait status (as waitpid gives it), or -1.
    int terminate(std::optional<std::chrono::milliseconds> limit = std::nullopt);

    std::string output() const;

private:
    TestHostOptions m_options;
    pid_t m_pid { -1 };
    int m_stdout { -1 };
    unsigned short m_port { 0 };
    std::string m_error;
    std::optional<int> m_wait_status;
    std::thread m_drain;
    mutable std::mutex m_mutex;
    std::string m_output;
};

// Whether the host started and, once its start-up refresh has brought the account's server `id` in, selected it.
::testing::AssertionResult started_and_selected(TestHostProcess& host, int id);

} // namespace tarnwick::test
