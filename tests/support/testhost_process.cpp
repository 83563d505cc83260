/*
 * Runs the test host as a child process and talks to it over HTTP. The constructor builds the
 * arguments and environment, forks and execs, reads the port from the first line of standard
 * output within hang_guard, then starts a thread that appends the rest of that output to m_output
 * under m_mutex; when no token was given it searches that text for the token line. request opens a
 * fresh Boost.Beast connection per call, invoke wraps POST /invoke into a CommandReply, and
 * terminate, also run by the destructor, ends the child once and keeps its wait status.
 */
#include "support/testhost_process.hpp"

#include "support/support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnwick::test {

namespace {

    namespace beast = boost::beast;
    namespace http = beast::http;

    std::vector<std::string> child_environment(TestHostOptions const& o)
    {
        std::map<std::string, std::optional<std::string>> changes = o.env;
        // TARNWICK_API_BASE always follows o.api_base, overriding any entry for it in o.env.
        changes["TARNWICK_API_BASE"] = o.api_base;
        std::vector<std::string> out;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto name = entry.substr(0, entry.find('='));
            // Every inherited variable named in `changes` is dropped, whether it is to be set or
            // removed; set ones are appended below. An entry without '=' is compared as a whole.
            if (!changes.count(name))
                out.push_back(std::move(entry));
        }
        for (auto const& [name, value] : changes) {
            if (value)
                out.push_back(name + "=" + *value);
        }
        return out;
    }

    std::vector<char*> pointers(std::vector<std::string>& texts)
    {
        std::vector<char*> out;
        for (auto& t : texts)
            out.push_back(t.data());
        // execve needs a null-terminated array; the pointers point into `texts`, which must
        // outlive their use.
        out.push_back(nullptr);
        return out;
    }

} // namespace

TestHostProcess::TestHostProcess(TestHostOptions options)
    : m_options(std::move(options))
{
    // The port actually used comes from the host's first output line, not from this argument.
    std::vector<std::string> args = { m_options.executable, "--data-dir", m_options.data_dir.string(), "--port", "0" };
    if (!m_options.token.empty()) {
        args.push_back("--token");
        args.push_back(m_options.token);
    }
    if (m_options.endpoints_file) {
        args.push_back("--endpoints");
        args.push_back(m_options.endpoints_file->string());
    }
    auto env = child_environment(m_options);
    // Everything the child needs is built before fork: between fork and exec only async-signal-safe calls.
    auto argv = pointers(args);
    auto envp = pointers(env);

    int fds[2];
    // With O_CLOEXEC, the child's copies of both ends close at exec; dup2 gives standard output a
    // copy without the flag, so only that one stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    m_pid = ::fork();
    // On failure m_port stays 0, so started() is false and error() holds the reason.
    if (m_pid < 0) {
        m_error = std::string("fork: ") + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    // Between fork and exec: stdout goes to the pipe, and if execve fails the child leaves with
    // _exit(127), which skips exit handlers and stdio flushing copied from the parent.
    if (m_pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent drops its write end, so read returns 0 once the child's copy closes.
    m_stdout = fds[0];

    // The first line: "listening on http://127.0.0.1:PORT".
    std::string first;
    auto deadline = std::chrono::steady_clock::now() + hang_guard();
    while (first.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            m_error = "no port line within " + std::to_string(hang_guard().count()) + " ms";
            break;
        }
        pollfd p { m_stdout, POLLIN, 0 };
        // A timeout or an interrupted poll goes round again, and the loop re-checks the deadline.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buf[256];
        auto n = ::read(m_stdout, buf, sizeof buf);
        // 0 means end of file: the child exited or closed its output before a full line.
        if (n <= 0) {
            m_error = "the test host ended before printing its port";
            break;
        }
        first.append(buf, static_cast<std::size_t>(n));
    }
    auto line_end = first.find('\n');
    if (line_end != std::string::npos) {
        auto line = first.substr(0, line_end);
        auto colon = line.rfind(':');
        if (line.starts_with("listening on http://127.0.0.1:") && colon != std::string::npos)
            m_port = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
        else
            m_error = "unexpected first line: " + line;
    }
    // Anything read past the first newline, such as a token line, stays in m_output for the search
    // below.
    m_output = first;
    // Keep draining so a chatty child never blocks on a full pipe.
    m_drain = std::thread([this] {
        char buf[4096];
        for (;;) {
            auto n = ::read(m_stdout, buf, sizeof buf);
            if (n <= 0)
                break;
            std::lock_guard lk(m_mutex);
            m_output.append(buf, static_cast<std::size_t>(n));
        }
    });
    if (m_options.token.empty() && m_port != 0) {
        // No token given: the host makes one and prints it on its second line.
        auto until = std::chrono::steady_clock::now() + hang_guard();
        while (m_options.token.empty() && std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lk(m_mutex);
                // Searching for "\ntoken " matches only at the start of a later line, and the
                // value is taken once its newline has arrived: "...\ntoken abc\n" gives "abc", the
                // 7 skipping "\ntoken ".
                auto start = m_output.find("\ntoken ");
                auto end = start == std::string::npos ? start : m_output.find('\n', start + 1);
                if (end != std::string::npos)
                    m_options.token = m_output.substr(start + 7, end - start - 7);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (m_options.token.empty())
            m_error = "no token line within " + std::to_string(hang_guard().count()) + " ms";
    }
}

TestHostProcess::~TestHostProcess()
{
    terminate();
    if (m_drain.joinable())
        m_drain.join();
    if (m_stdout >= 0)
        ::close(m_stdout);
}

int TestHostProcess::terminate(std::optional<std::chrono::milliseconds> limit)
{
    // A later call returns the kept status without signalling again, so the destructor after an
    // explicit terminate does nothing more.
    if (m_wait_status)
        return *m_wait_status;
    // -1 when no child was started.
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // A clean end takes well under a second; a host that hangs is killed so the test run never stalls.
    auto const deadline = std::chrono::steady_clock::now() + limit.value_or(hang_guard());
    for (;;) {
        // WNOHANG with a 10 ms sleep lets the deadline be checked between polls.
        auto r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_wait_status = status;
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_wait_status = status;
    return status;
}

std::string TestHostProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::string TestHostProcess::output() const
{
    std::lock_guard lk(m_mutex);
    return m_output;
}

TestHostProcess::HttpReply TestHostProcess::request(std::string const& method, std::string const& target,
    std::string const& body, bool with_token, std::vector<std::pair<std::string, std::string>> const& headers)
{
    HttpReply out;
    try {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket socket(ioc);
        socket.connect({ boost::asio::ip::make_address("127.0.0.1"), m_port });
        // 11 selects HTTP/1.1, which needs the Host header set next.
        http::request<http::string_body> req(http::string_to_verb(method), target, 11);
        req.set(http::field::host, "127.0.0.1:" + std::to_string(m_port));
        if (with_token)
            req.set(http::field::authorization, "Bearer " + m_options.token);
        for (auto const& [name, value] : headers)
            req.set(name, value);
        // The JSON content type is set only when a body is sent.
        if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = body;
        }
        req.prepare_payload();
        http::write(socket, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(socket, buffer, res);
        out.status = static_cast<int>(res.result_int());
        out.body = std::move(res.body());
        boost::system::error_code ec;
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    } catch (std::exception const& e) {
        out.status = 0;
        out.body = e.what();
    }
    return out;
}

CommandReply TestHostProcess::invoke(std::string const& name, json args)
{
    json call = { { "cmd", name }, { "args", std::move(args) } };
    auto r = request("POST", "/invoke", dump_compact(call));
    // A failed request reads, for example, "HTTP 0: " followed by the exception text.
    if (r.status != 200)
        return { false, nullptr, "HTTP " + std::to_string(r.status) + ": " + r.body };
    auto parsed = parse_json_strict(r.body);
    if (!parsed || !parsed->is_object())
        return { false, nullptr, "unreadable reply: " + r.body };
    auto const& v = *parsed;
    // A reply without "ok" counts as failed.
    if (v.value("ok", false))
        return { true, v.contains("value") ? v["value"] : json(nullptr), {} };
    // When "error" is absent or not a string, the whole reply is the message.
    return { false, nullptr, v.contains("error") && v["error"].is_string() ? v["error"].get<std::string>() : v.dump() };
}

::testing::AssertionResult started_and_selected(TestHostProcess& host, int id)
{
    if (!host.started())
        return ::testing::AssertionFailure() << host.error();
    // Selecting works once the start-up refresh has brought the account's servers in.
    if (!wait_for([&] { return host.invoke("select_server", { { "id", id } }).ok; }))
        return ::testing::AssertionFailure() << "server " << id << " could not be selected";
    return ::testing::AssertionSuccess();
}

} // namespace tarnwick::test
