/*
 * Runs the test host as a child process and talks to it over HTTP. The constructor forks and
 * executes the host with the data folder, an optional token and an optional endpoints file. It
 * reads the host's address from the child's standard output, and also the token when none was
 * given, then closes that pipe. request and invoke send to that address, and terminate or the
 * destructor stops the child.
 */
#include "support/host_process.hpp"

#include "support/support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#ifndef TARNWICK_TESTHOST_PATH
#define TARNWICK_TESTHOST_PATH "tarnwick-testhost"
#endif

namespace tarnwick::test {

namespace {

    std::string read_line(int fd)
    {
        std::string line;
        char c;
        // Reads one byte at a time, so nothing past the newline is taken from the pipe; end of
        // file or an error ends the line early, giving a short or empty one.
        while (::read(fd, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }

} // namespace

HostProcess::HostProcess(Options options)
    : m_options(std::move(options))
{
    int out[2];
    if (::pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> args = { TARNWICK_TESTHOST_PATH, "--data-dir", m_options.data_dir };
    if (m_options.token) {
        args.push_back("--token");
        args.push_back(*m_options.token);
    }
    if (m_options.endpoints_file) {
        args.push_back("--endpoints");
        args.push_back(*m_options.endpoints_file);
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        for (auto const& [k, v] : m_options.env) {
            if (v.empty())
                ::unsetenv(k.c_str());
            else
                ::setenv(k.c_str(), v.c_str(), 1);
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    auto first = read_line(out[0]);
    const std::string prefix = "listening on ";
    if (!first.starts_with(prefix)) {
        ::close(out[0]);
        throw std::runtime_error("the test host did not start: " + first);
    }
    m_base = first.substr(prefix.size());
    if (m_options.token) {
        m_token = *m_options.token;
    } else {
        auto second = read_line(out[0]);
        // The second line is read as "token <value>", so "token abc" gives abc.
        m_token = second.substr(std::string("token ").size());
    }
    ::close(out[0]);
}

HostProcess::~HostProcess() { terminate(); }

int HostProcess::terminate()
{
    // The status is kept, so a second call, or the destructor after an explicit call, returns it
    // without signalling again; a pid not above zero gives -1.
    if (m_status)
        return *m_status;
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_status = status;
    return status;
}

HttpResponse HostProcess::request(
    std::string method, std::string const& path, std::optional<std::string> body, bool authorise)
{
    // Each request has its own one-thread runtime and client and waits for the reply; a failed
    // transfer throws, while any HTTP status is returned as it came.
    Runtime rt(1, 1);
    HttpClient client(rt.blocking());
    HttpRequest req;
    req.method = std::move(method);
    req.url = m_base + path;
    if (authorise)
        req.headers.push_back({ "Authorization", "Bearer " + m_token });
    if (body) {
        req.headers.push_back({ "Content-Type", "application/json" });
        req.body = std::move(body);
    }
    auto r = run_sync(rt.executor(), client.send(std::move(req)));
    if (!r.ok())
        throw std::runtime_error(r.error.text);
    return *r.value;
}

json HostProcess::invoke(std::string const& cmd, json args)
{
    json body = json::object();
    body["cmd"] = cmd;
    body["args"] = std::move(args);
    auto res = request("POST", "/invoke", dump_compact(body));
    return json::parse(res.body);
}

} // namespace tarnwick::test
