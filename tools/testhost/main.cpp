// The test host: the real core behind a loopback HTTP server, so end-to-end and browser tests drive it
// through the same dispatch_command the window uses. Never installed.

#include "commands/app.hpp"
#include "commands/commands.hpp"
#include "page/page.hpp"
#include "platform/platform.hpp"
#include "util/async.hpp"
#include "util/fs.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <list>
#include <random>

namespace tarnwick::testhost {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One connected WebSocket's outgoing queue: frames leave in the order they were queued.
class Outbox {
public:
    // Frames pushed after close are dropped; the notify happens outside the lock.
    void push(std::string frame)
    {
        {
            std::lock_guard lk(m_mutex);
            if (m_closed)
                return;
            m_frames.push_back(std::move(frame));
        }
        m_ready.notify_one();
    }
    // Never blocks: an empty queue yields nullopt, and the writer then waits on ready().
    std::optional<std::string> pop()
    {
        std::lock_guard lk(m_mutex);
        if (m_frames.empty())
            return std::nullopt;
        auto f = std::move(m_frames.front());
        m_frames.pop_front();
        return f;
    }
    // Frames already queued stay poppable, because the writer drains the queue before it checks
    // closed(); the notify wakes a waiting writer so it can see the flag.
    void close()
    {
        {
            std::lock_guard lk(m_mutex);
            m_closed = true;
        }
        m_ready.notify_one();
    }
    bool closed()
    {
        std::lock_guard lk(m_mutex);
        return m_closed;
    }
    Notify& ready() { return m_ready; }

private:
    std::mutex m_mutex;
    std::deque<std::string> m_frames;
    bool m_closed { false };
    Notify m_ready;
};

// The shell facilities that the window provides natively, answered here for tests.
class HostShell : public Shell {
public:
    void emit(std::string_view event, std::string payload) override
    {
        // The payload is spliced in as raw text, so it must already be serialized JSON.
        auto frame = R"({"event":")" + std::string(event) + R"(","payload":)" + payload + "}";
        std::lock_guard lk(m_mutex);
        // Listeners are held weakly; outboxes whose sessions have released them are pruned here,
        // during emit.
        for (auto it = m_listeners.begin(); it != m_listeners.end();) {
            if (auto out = it->lock()) {
                out->push(frame);
                ++it;
            } else {
                it = m_listeners.erase(it);
            }
        }
    }

    // Records the call and reports success at once; nothing is opened.
    void reveal_folder(fs::path const& folder, std::function<void(Status)> done) override
    {
        record("revealFolder", { { "path", folder.string() } });
        done({});
    }

    // Only recorded; the loop keeps running.
    void exit_loop(int code) override { record("exit", { { "code", code } }); }

    // A self-update replaces the tree that TARNWICK_TESTHOST_INSTALL_DIR names (its bin/tarnwick), never the
    // test host itself.
    Result<fs::path> installed_executable() override
    {
        // An unset or empty variable both count as no installation.
        auto dir = platform::env("TARNWICK_TESTHOST_INSTALL_DIR");
        if (!dir || dir->empty())
            return fail("the test host has no installation (TARNWICK_TESTHOST_INSTALL_DIR is not set)");
        return fs::path(*dir) / "bin" / "tarnwick";
    }

    // Recorded, not run: the test host goes on serving.
    Status restart(fs::path const& executable) override
    {
        record("restart", { { "path", executable.string() } });
        return {};
    }

    // Registers weakly, so the shell never keeps a finished session's outbox alive.
    void listen(std::shared_ptr<Outbox> const& out)
    {
        std::lock_guard lk(m_mutex);
        m_listeners.push_back(out);
    }

    // Appends {"shell": name, "args": args}; tests read the list back through GET /shell/calls.
    void record(std::string name, json args)
    {
        std::lock_guard lk(m_mutex);
        json call = json::object();
        call["shell"] = std::move(name);
        call["args"] = std::move(args);
        m_calls.push_back(std::move(call));
    }

    // Returns a copy taken under the lock.
    json calls()
    {
        std::lock_guard lk(m_mutex);
        return m_calls;
    }

    // Queued answers are handed to pickPath calls first in, first out.
    void queue_pick(json path)
    {
        std::lock_guard lk(m_mutex);
        m_picks.push_back(std::move(path));
    }

    // A facility the page calls through the bridge; null when it has nothing to answer.
    CommandReply shell_call(std::string const& name, json const& args)
    {
        // Every facility call is recorded, unknown ones included.
        record(name, args);
        if (name == "appVersion")
            return { true, TARNWICK_VERSION, {} };
        // With nothing queued the answer is null.
        if (name == "pickPath") {
            std::lock_guard lk(m_mutex);
            if (m_picks.empty())
                return { true, nullptr, {} };
            auto next = std::move(m_picks.front());
            m_picks.pop_front();
            return { true, std::move(next), {} };
        }
        // A missing or non-string url becomes empty and is refused; accepted addresses are only
        // acknowledged, not opened.
        if (name == "openExternal") {
            auto url = args.is_object() && args.contains("url") && args["url"].is_string()
                ? args["url"].get<std::string>()
                : "";
            if (!url.starts_with("https://") && !url.starts_with("http://"))
                return { false, nullptr, "only http and https addresses can be opened" };
            return { true, nullptr, {} };
        }
        // Window facilities the page may call succeed here without any effect.
        static constexpr std::string_view known[]
            = { "minimize", "toggleMaximize", "close", "startDrag", "startResize", "writeClipboard" };
        for (auto k : known) {
            if (name == k)
                return { true, nullptr, {} };
        }
        return { false, nullptr, "unknown shell facility " + name };
    }

private:
    std::mutex m_mutex;
    std::list<std::weak_ptr<Outbox>> m_listeners;
    json m_calls = json::array();
    std::deque<json> m_picks;
};

// Port 0 lets the system choose a free port; an empty token is replaced by run before the server
// starts.
struct Options {
    std::string data_dir;
    unsigned short port { 0 };
    std::string token;
    std::optional<std::string> endpoints_file;
};

// 32 hex digits from random_device, 4 bits each, so 128 bits of token.
std::string random_token()
{
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 32; ++i)
        t.push_back(hex[rd() % 16]);
    return t;
}

class Server {
public:
    Server(asio::io_context& ioc, App& app, std::shared_ptr<HostShell> shell, std::string token)
        : m_ioc(ioc)
        , m_app(app)
        , m_shell(std::move(shell))
        , m_token(std::move(token))
    {
    }

    // Each accepted connection runs in its own coroutine; an accept error, such as the acceptor
    // being closed by the signal handler, ends the loop.
    awaitable<void> serve(tcp::acceptor& acceptor)
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec)
                co_return;
            asio::co_spawn(m_ioc, session(beast::tcp_stream(std::move(socket))), report_escape);
        }
    }

private:
    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    // Three ways in, each an exact string match: a Bearer header, the tarnwick_token cookie (page
    // files only), or a token= query parameter.
    bool authorised(Request const& req) const
    {
        auto auth = req[http::field::authorization];
        if (auth == "Bearer " + m_token)
            return true;
        // The page is opened as /?token=T; its own scripts, styles and font then come with the cookie set there.
        // The cookie opens those files only: a page from any other port of 127.0.0.1 sends it too, so the
        // core's doors (/invoke, /events, /bridge, /shell) want the header or the token in the address.
        std::string path(req.target().substr(0, req.target().find('?')));
        // Mirrors handle's page-file lookup, including "/" mapping to index.html, so the cookie
        // covers exactly the files handle would serve.
        bool page_file = req.method() == http::verb::get && !websocket::is_upgrade(req)
            && page::page_file(path == "/" ? "/index.html" : path).has_value();
        // For anything but a page file the cookie text is empty and the loop below is skipped.
        std::string_view cookies = page_file ? std::string_view(req[http::field::cookie]) : std::string_view();
        // Splits on ';' and trims leading spaces: for "a=1; tarnwick_token=T" the second part
        // becomes "tarnwick_token=T" and matches.
        for (std::size_t pos = 0; pos < cookies.size();) {
            auto end = cookies.find(';', pos);
            auto part = cookies.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
            while (part.starts_with(' '))
                part.remove_prefix(1);
            if (part == "tarnwick_token=" + m_token)
                return true;
            if (end == std::string_view::npos)
                break;
            pos = end + 1;
        }
        // Query parameters are split on '&' and compared undecoded: "/events?x=1&token=T" matches
        // on its second part.
        std::string_view target = req.target();
        auto q = target.find('?');
        if (q == std::string_view::npos)
            return false;
        auto query = target.substr(q + 1);
        while (!query.empty()) {
            auto amp = query.find('&');
            auto part = query.substr(0, amp);
            if (part == "token=" + m_token)
                return true;
            if (amp == std::string_view::npos)
                break;
            query.remove_prefix(amp + 1);
        }
        return false;
    }

    // Every reply is marked no-store, and its keep-alive follows the request's.
    static Response reply(
        Request const& req, http::status status, std::string body, std::string type = "application/json")
    {
        Response res { status, req.version() };
        res.set(http::field::content_type, type);
        res.set(http::field::cache_control, "no-store");
        res.keep_alive(req.keep_alive());
        res.body() = std::move(body);
        res.prepare_payload();
        return res;
    }

    // Turns dispatch_command's callback into an awaitable. The completion handler is moved into a
    // shared_ptr so the callback can be copied. The answer is posted to the handler's executor, so
    // the coroutine resumes there whichever thread or stack the answer comes from.
    awaitable<CommandReply> invoke(std::string const& name, json args)
    {
        auto initiate = [this, name, args = std::move(args)](auto handler) mutable {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto ex = asio::get_associated_executor(*h);
            dispatch_command(m_app, name, std::move(args), [h, ex](CommandReply r) {
                asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); });
            });
        };
        co_return co_await asio::async_initiate<decltype(use_awaitable), void(CommandReply)>(
            std::move(initiate), use_awaitable);
    }

    // The id is added only when one is given; a reply carries either value or error, never both.
    static json reply_json(CommandReply const& r, json id = nullptr)
    {
        json out = json::object();
        if (!id.is_null())
            out["id"] = std::move(id);
        out["ok"] = r.ok;
        if (r.ok)
            out["value"] = r.value;
        else
            out["error"] = r.error;
        return out;
    }

    awaitable<Response> handle(Request req)
    {
        std::string path(req.target().substr(0, req.target().find('?')));
        if (req.method() == http::verb::post && path == "/invoke") {
            // A missing "args" becomes an empty object; present args are passed on whatever their
            // type.
            auto parsed = parse_json_strict(req.body());
            if (!parsed || !parsed->is_object() || !(*parsed)["cmd"].is_string())
                co_return reply(req, http::status::bad_request,
                    R"({"ok":false,"error":"the body must be {\"cmd\": NAME, \"args\": OBJECT}"})");
            auto args = parsed->contains("args") ? (*parsed)["args"] : json::object();
            auto r = co_await invoke((*parsed)["cmd"].get<std::string>(), std::move(args));
            co_return reply(req, http::status::ok, dump_compact(reply_json(r)));
        }
        // Queues the answer for the page's next pickPath call; the path may be null.
        if (req.method() == http::verb::post && path == "/shell/pick") {
            auto parsed = parse_json_strict(req.body());
            if (!parsed || !parsed->is_object() || !parsed->contains("path")
                || !((*parsed)["path"].is_string() || (*parsed)["path"].is_null()))
                co_return reply(
                    req, http::status::bad_request, R"({"error":"the body must be {\"path\": TEXT|null}"})");
            m_shell->queue_pick((*parsed)["path"]);
            co_return reply(req, http::status::ok, "{}");
        }
        if (req.method() == http::verb::get && path == "/shell/calls")
            co_return reply(req, http::status::ok, dump_compact(m_shell->calls()));
        if (req.method() == http::verb::get) {
            // Serving a page file also sets the content security policy and the HttpOnly,
            // SameSite=Strict cookie that authorised accepts for later page-file requests.
            if (auto file = page::page_file(path == "/" ? "/index.html" : path)) {
                auto res = reply(req, http::status::ok, std::string(file->bytes), std::string(file->media_type));
                res.set("Content-Security-Policy", page::content_security_policy());
                res.set(http::field::set_cookie, "tarnwick_token=" + m_token + "; Path=/; HttpOnly; SameSite=Strict");
                res.prepare_payload();
                co_return res;
            }
        }
        co_return reply(req, http::status::not_found, R"({"error":"not found"})");
    }

    // Frames leave in queue order; one writer per socket.
    static awaitable<void> writer(websocket::stream<beast::tcp_stream>& ws, std::shared_ptr<Outbox> out)
    {
        // Each pass sends everything queued, returns once the outbox is closed, and otherwise
        // sleeps until the next push or close. A write error closes the outbox so later pushes are
        // dropped.
        for (;;) {
            while (auto frame = out->pop()) {
                auto [ec, written] = co_await ws.async_write(asio::buffer(*frame), use_tuple);
                if (ec) {
                    out->close();
                    co_return;
                }
            }
            if (out->closed())
                co_return;
            co_await out->ready().wait();
        }
    }

    // Messages that are not JSON objects with an integer id are ignored without an answer.
    awaitable<void> bridge_reader(websocket::stream<beast::tcp_stream>& ws, std::shared_ptr<Outbox> out)
    {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
            if (ec)
                break;
            auto parsed = parse_json_strict(beast::buffers_to_string(buffer.data()));
            if (!parsed || !parsed->is_object() || !(*parsed)["id"].is_number_integer())
                continue;
            auto msg = std::move(*parsed);
            auto id = msg["id"];
            auto args = msg.contains("args") ? msg["args"] : json::object();
            // Replies are pushed through the outbox with the request's id. Commands may answer
            // later, so replies can leave in a different order than requests arrived.
            auto answer = [out, id](CommandReply const& r) { out->push(dump_compact(reply_json(r, id))); };
            if (msg["cmd"].is_string()) {
                // Shell facilities, by contrast, are answered before the next message is read.
                dispatch_command(m_app, msg["cmd"].get<std::string>(), std::move(args), answer);
            } else if (msg["shell"].is_string()) {
                answer(m_shell->shell_call(msg["shell"].get<std::string>(), args));
            } else {
                answer({ false, nullptr, "a message needs `cmd` or `shell`" });
            }
        }
        // Closing lets the writer finish, which completes the && in websocket_session.
        out->close();
    }

    // Both socket kinds register with the shell, so every emitted event reaches /events and
    // /bridge sockets alike.
    awaitable<void> websocket_session(beast::tcp_stream stream, Request req, bool bridge)
    {
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        auto [ec] = co_await ws.async_accept(req, use_tuple);
        if (ec)
            co_return;
        auto out = std::make_shared<Outbox>();
        m_shell->listen(out);
        using namespace asio::experimental::awaitable_operators;
        if (bridge) {
            // Writer and reader run concurrently; the session ends only when both have returned.
            co_await (writer(ws, out) && bridge_reader(ws, out));
        } else {
            // The event stream only sends; reading notices the peer's close.
            auto drain = [&ws, out]() -> awaitable<void> {
                for (;;) {
                    beast::flat_buffer buffer;
                    auto [e, n] = co_await ws.async_read(buffer, use_tuple);
                    if (e)
                        break;
                }
                out->close();
            };
            co_await (writer(ws, out) && drain());
        }
    }

    // One buffer serves the whole connection because it may already hold bytes of the next
    // pipelined request. Bodies are capped at 64 MiB.
    awaitable<void> session(beast::tcp_stream stream)
    {
        beast::flat_buffer buffer;
        for (;;) {
            Request req;
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (ec)
                co_return;
            req = parser.release();
            // A failed check gets a 401 and the connection is closed.
            if (!authorised(req)) {
                auto res = reply(req, http::status::unauthorized, R"({"error":"missing or wrong token"})");
                co_await http::async_write(stream, res, use_tuple);
                co_return;
            }
            // The stream is handed to the WebSocket session; upgrades to any other path are closed
            // without a reply.
            if (websocket::is_upgrade(req)) {
                std::string path(req.target().substr(0, req.target().find('?')));
                if (path == "/events" || path == "/bridge")
                    co_await websocket_session(std::move(stream), std::move(req), path == "/bridge");
                co_return;
            }
            auto res = co_await handle(std::move(req));
            bool keep = res.keep_alive();
            auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
            // The connection closes on a write error or when the response is not keep-alive.
            if (wec || !keep)
                co_return;
        }
    }

    asio::io_context& m_ioc;
    App& m_app;
    std::shared_ptr<HostShell> m_shell;
    std::string m_token;
};

int run(int argc, char** argv)
{
    Options options;
    bool token_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // A flag given last with no value ends the process with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "tarnwick-testhost: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--data-dir")
            options.data_dir = value();
        else if (a == "--port")
            options.port = static_cast<unsigned short>(std::stoul(value()));
        else if (a == "--token") {
            options.token = value();
            token_given = true;
        } else if (a == "--endpoints")
            options.endpoints_file = value();
        else {
            std::cerr << "usage: tarnwick-testhost --data-dir DIR [--port N] [--token T] [--endpoints FILE]\n";
            return 2;
        }
    }
    if (options.data_dir.empty()) {
        std::cerr << "usage: tarnwick-testhost --data-dir DIR [--port N] [--token T] [--endpoints FILE]\n";
        return 2;
    }
    // A generated token is printed at start-up so a caller can read it.
    if (!token_given)
        options.token = random_token();

    Endpoints endpoints;
    // Reading, parsing and applying are chained, so the first failure is the one reported, with
    // exit status 2.
    if (options.endpoints_file) {
        auto text = read_file(*options.endpoints_file);
        auto parsed = text ? parse_json_strict(*text) : Result<json>(text.failure());
        auto applied = parsed ? endpoints.apply_json(*parsed) : Status(parsed.failure());
        if (!applied) {
            std::cerr << "tarnwick-testhost: endpoints file: " << applied.failure().diagnostic() << "\n";
            return 2;
        }
    }

    // The loop outlives the App: commands still finishing while the App shuts down post their answers to it.
    asio::io_context ioc(1);
    auto shell = std::make_shared<HostShell>();
    App app(shell);
    auto environment = StartupEnvironment::from_process();
    environment.data_dir = options.data_dir;
    // Tests may shorten the program's long waits (kill time-outs, back-offs, polls) by a factor.
    Timings timings;
    // Parsed with std::stod, so a value that is not a number throws.
    if (auto scale = platform::env("TARNWICK_TESTHOST_TIME_SCALE"))
        timings.scale = std::stod(*scale);
    if (auto status = app.setup(environment, std::move(endpoints), timings); !status) {
        std::cerr << "tarnwick-testhost: start-up failed: " << status.failure().diagnostic() << "\n";
        return 1;
    }

    // Binds loopback only; with port 0 the printed port is the one the system chose.
    tcp::acceptor acceptor(ioc, { asio::ip::make_address("127.0.0.1"), options.port });
    Server server(ioc, app, shell, options.token);
    std::printf("listening on http://127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    if (!token_given)
        std::printf("token %s\n", options.token.c_str());
    // Flushed so a parent reading stdout sees the port and token lines at once.
    std::fflush(stdout);

    asio::signal_set signals(ioc, SIGTERM, SIGINT);
    // Closing the acceptor ends serve, and stopping the loop makes run return, so the process
    // exits with 0.
    signals.async_wait([&](auto, int) {
        acceptor.close();
        ioc.stop();
    });
    asio::co_spawn(ioc, server.serve(acceptor), report_escape);
    ioc.run();
    return 0;
}

} // namespace tarnwick::testhost

int main(int argc, char** argv)
{
    // Ignored so that writes to a peer-closed socket fail with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    return tarnwick::testhost::run(argc, argv);
}
