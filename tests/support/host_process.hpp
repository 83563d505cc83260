#pragma once

#include "util/http.hpp"
#include "util/json.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::test {

// The real test host executable, started on a data folder; stopped with SIGTERM when destroyed.
class HostProcess {
public:
    struct Options {
        std::string data_dir;
        std::optional<std::string> endpoints_file;
        std::optional<std::string> token; // none: the host makes one and prints it
        std::map<std::string, std::string> env; // added to the environment ("" removes a variable)
    };

    explicit HostProcess(Options options);
    ~HostProcess();

    std::string const& base() const { return m_base; }
    std::string const& token() const { return m_token; }
    int pid() const { return m_pid; }

    // POST /invoke; the parsed reply body.
    json invoke(std::string const& cmd, json args = json::object());
    // A raw request with the token, or without it when `authorise` is false.
    HttpResponse request(std::string method, std::string const& path, std::optional<std::string> body = std::nullopt,
        bool authorise = true);

    // Sends SIGTERM and waits; the exit status as waitpid reports it.
    int terminate();

private:
    Options m_options;
    int m_pid { -1 };
    std::string m_base;
    std::string m_token;
    std::optional<int> m_status;
};

} // namespace tarnwick::test
