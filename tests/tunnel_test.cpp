#include "core/log.hpp"
#include "fakes/fake_relay.hpp"
#include "support/support.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <latch>
#include <random>

using namespace tarnwick;
using namespace tarnwick::test;
using tcp = boost::asio::ip::tcp;

namespace {

std::string const hello_1 = R"({"type":"hello","ticket":"ticket-1"})";

// A core pointed at a fake relay, signed in, with the relay's information known.
struct RigOptions {
    double scale { 1.0 };
    bool relay_info { true };
    bool token { true };
    bool relay_base { true };
};

struct Rig {
    using Options = RigOptions;

    Sandbox sandbox;
    FakeRelay relay;
    TestApp app;

    explicit Rig(Options options = {})
        : app(stored_session(sandbox, options.token), options.relay_base ? relay.api_base() : std::string(), {},
            Timings { options.scale })
    {
        // The start-up account refresh with the stored token ends in one `state` event, "offline" (this relay has
        // no account routes).
        if (options.token && options.relay_base) {
            EXPECT_TRUE(app.wait_for_start_up_refresh());
        }
        auto info = options.relay_info ? std::optional(relay.relay_info()) : std::nullopt;
        auto token = options.token ? std::optional<std::string>("tok") : std::nullopt;
        run_sync(core().executor, [](Core& core, auto info, auto token) -> awaitable<void> {
            auto s = co_await core.state.lock();
            s->relay_info = info;
            s->token = token;
        }(core(), info, token));
    }

    // A signed-in user's data folder.
    static fs::path const& stored_session(Sandbox const& sandbox, bool token)
    {
        if (token)
            store_session_token(sandbox.path());
        return sandbox.path();
    }

    // A task left running would keep the core alive through its stop signal's waiter.
    ~Rig() { stop(); }

    Core& core() { return app.core(); }
    CorePtr core_ptr() { return app.app().core(); }

    bool start(std::uint16_t local_port = game_port)
    {
        return run_sync(core().executor, tunnel::start_tunnel(core_ptr(), 7, local_port));
    }
    void stop() { run_sync(core().executor, tunnel::stop_tunnel(core())); }

    json tunnel_view() { return app.invoke("get_snapshot").value["tunnel"]; }
    std::string status() { return tunnel_view()["status"].get<std::string>(); }
    bool wait_status(std::string const& status)
    {
        return wait_for([&] { return this->status() == status; });
    }
    std::vector<std::string> logs() { return run_sync(core().executor, get_logs(core())); }
    bool task_running()
    {
        return run_sync(core().executor, [](Core& core) -> awaitable<bool> {
            auto s = co_await core.state.lock();
            co_return s->tunnel_stop != nullptr;
        }(core()));
    }
    std::size_t state_events() { return app.shell().events_named("state").size(); }
    // After a stop taken when `before` events had been sent: the stop's own event and the ending task's last
    // one have both come, and the last shows the tunnel off. Nothing else sends `state` here once the rig is
    // built, so the second event after the stop can only be the task's.
    bool wait_task_ended(std::size_t before)
    {
        if (!wait_for([&] { return state_events() >= before + 2; }))
            return false;
        auto last = json::parse(app.shell().events_named("state").back());
        return last["tunnel"]["status"] == "off" && last["tunnel"]["message"].is_null();
    }
};

tcp::socket connect_player(boost::asio::io_context& io, std::uint16_t port)
{
    tcp::socket socket(io);
    socket.connect({ boost::asio::ip::address_v4::loopback(), port });
    return socket;
}

std::string read_to_end(tcp::socket& socket)
{
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(out), ec);
    return out;
}

std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

std::uint16_t closed_port()
{
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, { boost::asio::ip::address_v4::loopback(), 0 });
    return acceptor.local_endpoint().port();
}

} // namespace

TEST(Tunnel, OpensThePublicAddressAndServesTheControlConnection)
{
    Rig rig;
    rig.relay.queue_script(
        { FakeRelay::raw("{\"type\":\"ready\",\"session\":\"s-1\",\"address\":\"play.test:25\"}\r\n") });
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.wait_status("connected"));
    EXPECT_EQ(rig.tunnel_view()["address"], "play.test:25");
    EXPECT_TRUE(rig.tunnel_view()["message"].is_null());

    auto tickets = rig.relay.api().requests_to("/api/servers/7/ticket");
    ASSERT_EQ(tickets.size(), 1u);
    EXPECT_EQ(tickets[0].method, "POST");
    EXPECT_EQ(tickets[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(rig.relay.hellos(), std::vector<std::string> { hello_1 });
    // The address line follows the state event.
    EXPECT_TRUE(wait_for(
        [&] { return rig.logs() == std::vector<std::string> { "[Tarnwick] 외부 주소가 열렸어요 → play.test:25" }; }));

    // Garbage and a second `ready` are skipped; a ping is answered.
    rig.relay.send_control("not json");
    rig.relay.send_control(R"({"type":"ready","session":"other","address":"elsewhere"})");
    rig.relay.send_control(R"({"type":"ping","extra":1})");
    ASSERT_TRUE(wait_for([&] { return rig.relay.control_lines().size() == 1; }));
    EXPECT_EQ(rig.relay.control_lines()[0], R"({"type":"pong"})");
    EXPECT_EQ(rig.status(), "connected");
    EXPECT_EQ(rig.tunnel_view()["address"], "play.test:25");

    // A second start while the task runs changes nothing.
    EXPECT_FALSE(rig.start());

    rig.stop();
    EXPECT_EQ(rig.status(), "off");
    EXPECT_TRUE(rig.tunnel_view()["address"].is_null());
    EXPECT_TRUE(wait_for([&] { return rig.relay.open_control_connections() == 0; }));
    EXPECT_EQ(rig.relay.control_connections(), 1u);
}

// Each way the task gives up, with how many tickets and control connections it used on the way.
TEST(Tunnel, GivesUpWithTheRightMessage)
{
    struct Case {
        char const* name;
        Rig::Options options;
        std::function<void(FakeRelay&)> script;
        std::string message;
        std::size_t tickets;
        std::size_t controls;
    };
    auto repeat = [](FakeRelay::Script script) {
        return [script](FakeRelay& relay) {
            for (int i = 0; i < 3; ++i)
                relay.queue_script(script);
        };
    };
    auto nothing = [](FakeRelay&) {};
    std::string const unreachable = "중계 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요";
    // Cases that retry need the short waits; a case that must end at its first attempt keeps the real ones, or
    // on a loaded machine its first line could miss a shortened wait and count as a failed attempt.
    double const fast = 0.05;
    double const real = 1.0;
    Case const cases[] = {
        { "no relay information", { fast, false }, nothing, "중계 서버 정보를 아직 받지 못했어요", 0, 0 },
        { "no token", { fast, true, false }, nothing, "먼저 로그인해 주세요", 0, 0 },
        { "no relay base", { fast, true, true, false }, nothing, "이 런처에는 중계 서버 주소가 설정되어 있지 않아요", 0,
            0 },
        { "ticket refused with a message", { real },
            [](FakeRelay& r) {
                r.set_ticket_response(HttpFake::Response::json({ { "message", "허락되지 않은 서버예요" } }, 403));
            },
            "허락되지 않은 서버예요", 1, 0 },
        { "ticket refused without a message", { real },
            [](FakeRelay& r) {
                r.set_ticket_response(HttpFake::Response::text("<html>oops</html>", 500, "text/html"));
            },
            "중계 서버가 요청을 처리하지 못했어요", 1, 0 },
        { "ticket reply without a string ticket", { fast },
            [](FakeRelay& r) {
                r.set_ticket_response(HttpFake::Response::json({ { "ticket", 5 } }));
            },
            unreachable, 3, 0 },
        { "ticket reply not JSON", { fast },
            [](FakeRelay& r) { r.set_ticket_response(HttpFake::Response::text("ticket", 200)); }, unreachable, 3, 0 },
        { "first line is an error", { real },
            repeat({ FakeRelay::send(R"({"type":"error","message":"정원이 찼어요"})") }), "정원이 찼어요", 1, 1 },
        { "error as a final line without line feed", { real },
            repeat({ FakeRelay::raw(R"({"type":"error","message":"bye"})"), FakeRelay::close() }), "bye", 1, 1 },
        { "first line is a ping", { fast }, repeat({ FakeRelay::send(R"({"type":"ping"})") }), unreachable, 3, 3 },
        { "first line is a connect", { fast }, repeat({ FakeRelay::send(R"({"type":"connect","id":"1"})") }),
            unreachable, 3, 3 },
        { "first line is garbage", { fast }, repeat({ FakeRelay::send("{\"type\":") }), unreachable, 3, 3 },
        { "closed before any line", { fast }, repeat({ FakeRelay::close() }), unreachable, 3, 3 },
        { "silence after hello", { fast }, repeat({}), unreachable, 3, 3 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.options);
        c.script(rig.relay);
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(rig.wait_status("error")) << rig.tunnel_view().dump() << " tickets " << rig.relay.ticket_requests();
        EXPECT_EQ(rig.tunnel_view()["message"], c.message);
        EXPECT_TRUE(rig.tunnel_view()["address"].is_null());
        EXPECT_FALSE(rig.task_running());
        EXPECT_EQ(rig.relay.ticket_requests(), c.tickets);
        EXPECT_EQ(rig.relay.control_connections(), c.controls);
        EXPECT_TRUE(rig.logs().empty());
    }
}

TEST(Tunnel, GivesUpAfterThreeAttemptsWhenTheEndpointIsUnreachable)
{
    Rig rig({ 0.05 });
    run_sync(rig.core().executor, [](Core& core, std::uint16_t port) -> awaitable<void> {
        auto s = co_await core.state.lock();
        s->relay_info->tunnel_port = port;
    }(rig.core(), closed_port()));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.wait_status("error"));
    EXPECT_EQ(rig.tunnel_view()["message"], "중계 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요");
    EXPECT_EQ(rig.relay.ticket_requests(), 3u);
    EXPECT_TRUE(rig.logs().empty());
}

// Ways of losing an open tunnel: each reconnects with a new ticket and logs both lines again.
TEST(Tunnel, ReconnectsAfterLosingTheConnection)
{
    struct Case {
        char const* name;
        std::function<void(FakeRelay&)> lose;
    };
    Case const cases[] = {
        { "silence", [](FakeRelay&) {} },
        { "closed", [](FakeRelay& r) { r.drop_control(); } },
        { "line beyond the bound",
            [](FakeRelay& r) { r.send_control(std::string(tunnel::max_line_bytes + 10, 'x')); } },
        { "line not UTF-8", [](FakeRelay& r) { r.send_control("{\"type\":\"ping\",\"x\":\"\xc3\x28\"}"); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A line limit of 3 s (the silence to lose), connection limits of 1.5 s that a loaded machine still meets.
        Rig rig({ 0.25 });
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(wait_for([&] { return rig.relay.open_control_connections() == 1; }));
        // The new connection is kept alive, so that it stays while the test looks at it.
        rig.relay.keep_alive(std::chrono::milliseconds(100));
        c.lose(rig.relay);
        ASSERT_TRUE(wait_for([&] { return rig.relay.control_connections() == 2 && rig.status() == "connected"; }));
        EXPECT_EQ(rig.tunnel_view()["address"], "play.test:2");
        EXPECT_EQ(rig.relay.ticket_requests(), 2u);
        EXPECT_EQ(rig.relay.hellos()[1], R"({"type":"hello","ticket":"ticket-2"})");
        // The address line follows the state event.
        ASSERT_TRUE(wait_for([&] { return rig.logs().size() == 3; }));
        EXPECT_EQ(rig.logs(),
            (std::vector<std::string> { "[Tarnwick] 외부 주소가 열렸어요 → play.test:1",
                "[Tarnwick] 중계 서버와 연결이 끊겨 다시 연결하는 중…",
                "[Tarnwick] 외부 주소가 열렸어요 → play.test:2" }));
        // The lost state was shown between the two addresses.
        bool saw_connecting_without_address = false;
        for (auto const& payload : rig.app.shell().events_named("state")) {
            auto tunnel = json::parse(payload)["tunnel"];
            if (tunnel["status"] == "connecting" && tunnel["address"].is_null() && rig.relay.control_connections() > 0)
                saw_connecting_without_address = true;
        }
        EXPECT_TRUE(saw_connecting_without_address);
        rig.stop();
    }
}

// The relay's keep-alive holds an idle connection open well past the line limit, each ping answered.
TEST(Tunnel, RelayKeepAliveHoldsAnIdleConnection)
{
    // A line limit of 3 s, with a ping every 100 ms: only a stall of seconds on a loaded machine would look like
    // silence.
    Rig rig({ 0.25 });
    rig.relay.keep_alive(std::chrono::milliseconds(100));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.wait_status("connected"));
    // Sixty pings span two line limits.
    ASSERT_TRUE(wait_for([&] { return rig.relay.control_lines().size() >= 60; }));
    EXPECT_EQ(rig.relay.control_connections(), 1u);
    EXPECT_EQ(rig.status(), "connected");
    EXPECT_EQ(rig.relay.control_lines()[0], R"({"type":"pong"})");
    EXPECT_GE(rig.relay.pings_sent(), rig.relay.control_lines().size());
}

TEST(Tunnel, KeepsRetryingOnceConnectedAndStopsOnTheRelaysError)
{
    // Waits at a tenth (the five pauses take about three seconds) and pings well within the line limit, so that
    // a loaded machine neither misses a first line nor drops the connection that finally stays.
    Rig rig({ 0.1 });
    rig.relay.keep_alive(std::chrono::milliseconds(100));
    rig.relay.queue_script({ FakeRelay::ready("s", "a"), FakeRelay::close() });
    for (int i = 0; i < 5; ++i)
        rig.relay.queue_script({ FakeRelay::close() });
    ASSERT_TRUE(rig.start());
    // Five failed attempts after the lost connection do not make a task that once connected give up.
    ASSERT_TRUE(wait_for([&] { return rig.relay.control_connections() >= 7 && rig.status() == "connected"; }));
    EXPECT_EQ(rig.tunnel_view()["address"], "play.test:7");

    // The relay's error ends the task: no attempt follows it.
    auto const connections = rig.relay.control_connections();
    rig.relay.send_control(R"({"type":"error","message":"관리자가 터널을 닫았어요"})");
    ASSERT_TRUE(rig.wait_status("error"));
    EXPECT_EQ(rig.tunnel_view()["message"], "관리자가 터널을 닫았어요");
    EXPECT_FALSE(rig.task_running());
    EXPECT_EQ(rig.relay.control_connections(), connections);
}

TEST(Tunnel, StopEndsAWaitingTaskAtOnceAndWithoutATaskDoesNothing)
{
    // Waits scaled up so that only the stop can end them within the test.
    Rig rig({ 10.0 });
    auto before = rig.state_events();
    rig.stop();
    EXPECT_EQ(rig.state_events(), before);

    run_sync(rig.core().executor, [](Core& core, std::uint16_t port) -> awaitable<void> {
        auto s = co_await core.state.lock();
        s->relay_info->tunnel_port = port;
    }(rig.core(), closed_port()));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(wait_for([&] { return rig.relay.ticket_requests() == 1; }));
    // Refused at once: the task now waits 20 s before its next attempt.
    before = rig.state_events();
    rig.stop();
    EXPECT_EQ(rig.status(), "off");
    // The stop's own event, then the task's end step shows the same.
    ASSERT_TRUE(rig.wait_task_ended(before));
    EXPECT_EQ(rig.status(), "off");
    EXPECT_TRUE(rig.tunnel_view()["message"].is_null());
    EXPECT_EQ(rig.relay.ticket_requests(), 1u);
}

TEST(Tunnel, StopDuringAnUnansweredTicketRequestAbandonsIt)
{
    Rig rig;
    // Held back until the launcher hangs up.
    auto slow = HttpFake::Response::json({ { "ticket", "late" } });
    slow.delay = std::chrono::hours(1);
    rig.relay.set_ticket_response(slow);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(wait_for([&] { return rig.relay.ticket_requests() == 1; }));
    auto before = rig.state_events();
    rig.stop();
    EXPECT_EQ(rig.status(), "off");
    ASSERT_TRUE(wait_for([&] { return rig.relay.api().hang_ups() == 1; }));
    ASSERT_TRUE(rig.wait_task_ended(before));
    EXPECT_EQ(rig.status(), "off");
    EXPECT_EQ(rig.relay.control_connections(), 0u);
    EXPECT_EQ(rig.relay.ticket_requests(), 1u);
}

TEST(Tunnel, AnEndingTaskLeavesANewerTasksStateAlone)
{
    Rig rig;
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.wait_status("connected"));

    // What a stop followed at once by a new start leaves: the old signal fired, a new one in its place.
    auto newer = std::make_shared<Notify>();
    auto before = rig.state_events();
    run_sync(rig.core().executor, [](Core& core, std::shared_ptr<Notify> newer) -> awaitable<void> {
        auto s = co_await core.state.lock();
        auto old = std::exchange(s->tunnel_stop, newer);
        s->tunnel_status = TunnelStatus::Connecting;
        s->tunnel_address.reset();
        s.release();
        old->notify_one();
    }(rig.core(), newer));
    // The old task's end step emits `state` (the swap above emitted nothing) and changes nothing.
    ASSERT_TRUE(wait_for([&] { return rig.state_events() > before; }));
    EXPECT_TRUE(wait_for([&] { return rig.relay.open_control_connections() == 0; }));
    EXPECT_EQ(rig.status(), "connecting");
    EXPECT_TRUE(run_sync(rig.core().executor, [](Core& core, std::shared_ptr<Notify> newer) -> awaitable<bool> {
        auto s = co_await core.state.lock();
        co_return s->tunnel_stop == newer;
    }(rig.core(), newer)));

    // The real sequence: stop, then a new start; the new tunnel ends up owning the state.
    run_sync(rig.core().executor, [](Core& core) -> awaitable<void> {
        auto s = co_await core.state.lock();
        s->tunnel_stop.reset();
    }(rig.core()));
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.wait_status("connected"));
    run_sync(rig.core().executor, [](CorePtr core) -> awaitable<void> {
        co_await tunnel::stop_tunnel(*core);
        co_await tunnel::start_tunnel(core, 7);
    }(rig.core_ptr()));
    ASSERT_TRUE(wait_for([&] { return rig.relay.control_connections() == 3 && rig.status() == "connected"; }));
    ASSERT_TRUE(wait_for([&] { return rig.relay.open_control_connections() == 1; }));
    EXPECT_EQ(rig.tunnel_view()["address"], "play.test:3");
    EXPECT_TRUE(rig.task_running());
    rig.stop();
}

TEST(Tunnel, BridgesSeveralPlayersAtOnceWithBytesUnchangedBothWays)
{
    constexpr int players = 4;
    std::latch all_connected(players);
    std::mutex mutex;
    std::vector<std::string> received;
    FakeGame game([&](tcp::socket& socket) {
        // Every bridge must be joined to the game at the same time before anyone is answered.
        all_connected.arrive_and_wait();
        auto request = read_to_end(socket);
        {
            std::lock_guard lock(mutex);
            received.push_back(request);
        }
        // The client's half-close arrived; the answer still flows back, then our own end of stream.
        std::string reply(request.rbegin(), request.rend());
        boost::asio::write(socket, boost::asio::buffer(reply));
        socket.shutdown(tcp::socket::shutdown_send);
    });

    Rig rig;
    ASSERT_TRUE(rig.start(game.port()));
    ASSERT_TRUE(rig.wait_status("connected"));

    std::vector<std::thread> threads;
    std::vector<std::string> sent(players), answers(players);
    for (int i = 0; i < players; ++i) {
        sent[i] = random_bytes(300 * 1024 + static_cast<std::size_t>(i), static_cast<unsigned>(i));
        threads.emplace_back([&, i] {
            boost::asio::io_context io;
            auto socket = connect_player(io, rig.relay.public_port());
            boost::asio::write(socket, boost::asio::buffer(sent[i]));
            socket.shutdown(tcp::socket::shutdown_send);
            answers[i] = read_to_end(socket);
        });
    }
    for (auto& t : threads)
        t.join();

    for (int i = 0; i < players; ++i)
        EXPECT_EQ(answers[i], std::string(sent[i].rbegin(), sent[i].rend())) << "player " << i;
    std::sort(received.begin(), received.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(received, sent);

    auto accepts = rig.relay.accept_lines();
    ASSERT_EQ(accepts.size(), static_cast<std::size_t>(players));
    std::sort(accepts.begin(), accepts.end());
    for (int i = 0; i < players; ++i)
        EXPECT_EQ(
            accepts[i], R"({"type":"accept","session":"session-1","id":"player-)" + std::to_string(i + 1) + "\"}");
    EXPECT_TRUE(wait_for([&] { return rig.relay.closed_bridge_connections() == static_cast<std::size_t>(players); }));
    EXPECT_EQ(rig.status(), "connected");
    EXPECT_EQ(rig.relay.control_connections(), 1u);
}

TEST(Tunnel, BridgeOutlivesTheTunnelAndFailsAloneWithoutAGame)
{
    std::latch stopped(1);
    FakeGame game([&](tcp::socket& socket) {
        stopped.wait();
        auto request = read_to_end(socket);
        boost::asio::write(socket, boost::asio::buffer(request));
        socket.shutdown(tcp::socket::shutdown_send);
    });
    Rig rig;
    ASSERT_TRUE(rig.start(game.port()));
    ASSERT_TRUE(rig.wait_status("connected"));

    boost::asio::io_context io;
    auto player = connect_player(io, rig.relay.public_port());
    ASSERT_TRUE(wait_for([&] { return game.connections() == 1; }));
    // The tunnel stops while the player's session is open; the session carries on.
    rig.stop();
    ASSERT_TRUE(wait_for([&] { return rig.relay.open_control_connections() == 0; }));
    stopped.count_down();
    boost::asio::write(player, boost::asio::buffer(std::string("still here")));
    player.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_to_end(player), "still here");

    // No game listening: the bridge's relay connection closes after its accept line; the tunnel is unharmed.
    Rig lonely;
    ASSERT_TRUE(lonely.start(closed_port()));
    ASSERT_TRUE(lonely.wait_status("connected"));
    auto orphan = connect_player(io, lonely.relay.public_port());
    // The relay passes the bridge's end on to the player.
    EXPECT_EQ(read_to_end(orphan), "");
    orphan.close();
    ASSERT_TRUE(wait_for([&] { return lonely.relay.closed_bridge_connections() == 1; }));
    EXPECT_EQ(lonely.relay.accept_lines().size(), 1u);
    EXPECT_EQ(lonely.status(), "connected");
    EXPECT_EQ(lonely.relay.open_control_connections(), 1u);
    lonely.stop();
}

TEST(Tunnel, ConnectsToTheRelayByNameAndByNumericAddress)
{
    Sandbox sandbox;
    TestApp app(sandbox.path(), {});
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto const port = acceptor.local_endpoint().port();

    // "localhost" goes through the asynchronous name lookup; the numeric address skips it.
    for (std::string host : { "localhost", "127.0.0.1" }) {
        auto socket = run_sync(app.core().executor, tunnel::connect_relay(host, port));
        ASSERT_TRUE(socket.has_value()) << host;
        auto accepted = acceptor.accept();
        EXPECT_EQ(accepted.remote_endpoint().port(), socket->local_endpoint().port()) << host;
    }
    EXPECT_FALSE(run_sync(app.core().executor, tunnel::connect_relay("name.that.does.not.resolve.invalid", port)));
}
