#include "fakes/body_host.hpp"
#include "fakes/fake_downloads.hpp"
#include "fakes/raw_server.hpp"
#include "support/support.hpp"
#include "util/http.hpp"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace tarnwick;
using namespace tarnwick::test;
using boost::asio::ip::tcp;

namespace {

HttpRequest get(std::string url)
{
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

// Starts a request on the executor without waiting; `done` counts the ones that have ended.
void start_request(asio::any_io_executor ex, HttpClient& client, std::string url, std::atomic<int>& done)
{
    asio::co_spawn(
        ex,
        [](HttpClient& c, std::string u, std::atomic<int>& d) -> awaitable<void> {
            [[maybe_unused]] auto r = co_await c.send(get(std::move(u)));
            d.fetch_add(1);
        }(client, std::move(url), done),
        asio::detached);
}

// Waits for a future without letting a hang stall the test run.
template <typename T> std::optional<T> within(std::future<T>& f)
{
    if (f.wait_for(hang_guard()) != std::future_status::ready)
        return std::nullopt;
    return f.get();
}

} // namespace

// A hundred requests to a peer that never answers are all out at once, and neither the version list (which
// needs transfers of its own) nor a job of the blocking pool waits behind them.
TEST(Http, HungTransfersHoldNoThreadThatOtherWorkNeeds)
{
    RawServer silent(RawServer::silent);
    FakeDownloads downloads;
    downloads.add_paper("1.21.4", 21, {}, 1);
    Sandbox box;
    std::atomic<int> ended { 0 }; // outlives the app, whose end resumes the requests
    TestApp t(box.path(), std::string(), downloads.endpoints());
    for (int i = 0; i < 100; ++i)
        start_request(t.core().executor, *t.core().http, silent.base() + "/hang", ended);
    ASSERT_TRUE(wait_for([&] { return silent.accepted() == 100; })) << silent.accepted() << " connections";

    std::promise<CommandReply> versions;
    auto answer = versions.get_future();
    dispatch_command(t.app(), "list_versions", { { "kind", "paper" } },
        [&versions](CommandReply r) { versions.set_value(std::move(r)); });
    auto reply = within(answer);
    ASSERT_TRUE(reply) << "list_versions did not answer";
    EXPECT_TRUE(reply->ok) << reply->error;
    EXPECT_EQ(reply->value, json::array({ "1.21.4" }));

    std::promise<int> job;
    auto job_done = job.get_future();
    asio::co_spawn(
        t.core().executor,
        [](Core& core) -> awaitable<int> { co_return co_await run_blocking(core.blocking, [] { return 7; }); }(
                           t.core()),
        [&job](std::exception_ptr, int v) { job.set_value(v); });
    EXPECT_EQ(within(job_done), 7);
    EXPECT_EQ(ended.load(), 0);
}

// A transfer ends when nothing arrives for the idle time, as a failure to send before the response head and as a
// broken body after it.
TEST(Http, SilenceEndsATransfer)
{
    Runtime runtime(2, 1);
    HttpClientOptions options;
    options.idle_timeout = std::chrono::milliseconds(1000);
    HttpClient client(options);

    RawServer silent(RawServer::silent);
    auto quiet = run_sync(runtime.executor(), client.send(get(silent.base() + "/x")));
    ASSERT_FALSE(quiet.ok());
    EXPECT_EQ(quiet.error.kind, HttpErrorKind::Send);
    EXPECT_NE(quiet.error.text.find("no data received"), std::string::npos) << quiet.error.text;

    RawServer head_only([](tcp::socket& s) {
        char buffer[4096];
        boost::system::error_code ec;
        s.read_some(boost::asio::buffer(buffer), ec);
        boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n")), ec);
        boost::asio::write(s, boost::asio::buffer(std::string("abc")), ec);
        RawServer::silent(s);
    });
    auto cut = run_sync(runtime.executor(), client.send(get(head_only.base() + "/x")));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error.kind, HttpErrorKind::Body);
}

// A transfer that is never silent but stays under the speed floor for a whole window ends as too slow, in its
// head as in its body. One whose every window passes the floor runs as long as it needs, well past the window,
// and so does every transfer when the floor is zero.
TEST(Http, ATransferUnderTheSpeedFloorForAWindowEnds)
{
    // Sends `head` and then `body` a byte every 100 ms, the whole answer from `trickle_from` on.
    auto trickler = [](std::string head, std::string body, std::size_t trickle_from) {
        return [head, body, trickle_from](tcp::socket& s) {
            char buffer[4096];
            boost::system::error_code ec;
            s.read_some(boost::asio::buffer(buffer), ec);
            auto answer = head + body;
            boost::asio::write(s, boost::asio::buffer(answer.data(), trickle_from), ec);
            for (std::size_t i = trickle_from; i < answer.size() && !ec; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                boost::asio::write(s, boost::asio::buffer(&answer[i], 1), ec);
            }
            RawServer::silent(s);
        };
    };
    std::string const body = std::string("0123456789abcdefghijklmnopqrst") + std::string(70, 'x');
    std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    RawServer in_head(trickler(head, body, 9));
    RawServer in_body(trickler(head, body, head.size()));

    Runtime runtime(2, 1);
    HttpClientOptions floor;
    // The window judged is one and a half idle times, 4.5 s, well before the 10 s that the body takes; the gaps of
    // 100 ms stay far under the idle time, even when a loaded machine holds either side back for a second or two.
    floor.idle_timeout = std::chrono::milliseconds(3000);
    floor.low_speed_bytes_per_second = 1024;
    floor.low_speed_window = std::chrono::milliseconds(500);
    HttpClient client(floor);
    for (auto* server : { &in_head, &in_body }) {
        auto r = run_sync(runtime.executor(), client.send(get(server->base() + "/x")));
        ASSERT_FALSE(r.ok());
        if (server == &in_body)
            EXPECT_EQ(r.error.kind, HttpErrorKind::Body) << r.error.text;
        EXPECT_NE(r.error.text.find("too slow"), std::string::npos) << r.error.text;
    }

    // Ten bytes a second, ten seconds in all: over a floor of two bytes a second, and with no floor at all.
    for (std::uint64_t bytes_per_second : { 2, 0 }) {
        SCOPED_TRACE(bytes_per_second);
        HttpClientOptions options = floor;
        options.low_speed_bytes_per_second = bytes_per_second;
        HttpClient patient(options);
        auto r = run_sync(runtime.executor(), patient.send(get(in_body.base() + "/x")));
        ASSERT_TRUE(r.ok()) << r.error.text;
        EXPECT_EQ(r.value->body, body);
    }
}

namespace {

// One stretch of a paced body: a steady rate for a time, in the client's seconds; a rate of 0 is a stall.
struct Leg {
    double seconds;
    double bytes_per_second;
};

constexpr double kib = 1024;

enum class Ending {
    Completes,
    TooSlow,
    Silent,
};

struct PacedCase {
    char const* name;
    double head_after; // seconds before the response head
    std::vector<Leg> legs; // the body's timetable from the head on; its last rate goes on to the end
    std::uint64_t size; // Content-Length
    Ending ending;
    HttpErrorKind kind { HttpErrorKind::Body }; // for the cases that fail
};

// The body bytes due `t` seconds after the head.
std::uint64_t due_at(std::vector<Leg> const& legs, double t)
{
    double bytes = 0;
    if (t <= 0)
        return 0;
    for (auto const& leg : legs) {
        double part = &leg == &legs.back() ? t : std::min(t, leg.seconds);
        bytes += part * leg.bytes_per_second;
        t -= part;
        if (t <= 0)
            break;
    }
    return static_cast<std::uint64_t>(bytes);
}

// Answers by the case's timetable, run `scale` times as fast as written, with the generated byte pattern. The
// schedule is absolute: a late wake-up catches up at once instead of stretching the stalls that follow.
RawServer::Script paced(PacedCase c, double scale)
{
    return [c, scale](tcp::socket& s) {
        char request[4096];
        boost::system::error_code ec;
        s.read_some(boost::asio::buffer(request), ec);
        auto start = std::chrono::steady_clock::now();
        auto client_seconds
            = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / scale; };
        while (!ec && client_seconds() < c.head_after)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n";
        boost::asio::write(s, boost::asio::buffer(head), ec);
        std::string chunk;
        for (std::uint64_t sent = 0; sent < c.size && !ec;) {
            auto due = std::min(c.size, due_at(c.legs, client_seconds() - c.head_after));
            if (due > sent) {
                chunk.clear();
                for (auto i = sent; i < due; ++i)
                    chunk.push_back(static_cast<char>(generated_byte(i)));
                boost::asio::write(s, boost::asio::buffer(chunk), ec);
                sent = due;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        RawServer::silent(s);
    };
}

} // namespace

// A line that flows but stalls now and then, each stall shorter than the idle time, brings its whole body with
// the client's own limits, wherever the stalls fall; a byte every five seconds ends as too slow within five
// minutes, and a stall past the idle time ends as silence. The limits are the program's; their time runs ten
// times as fast here, and so do the timetables: the longest stall that must get through, 110 s, leaves a second
// of real time before the idle time, room for a late wake-up of either side on a loaded machine.
TEST(Http, TheSpeedFloorLetsThroughEveryStallTheIdleTimeAllows)
{
    constexpr double scale = 0.1;
    std::vector<PacedCase> const cases = {
        { "30 KiB/s, a 75 s stall 50 s in", 0, { { 50, 30 * kib }, { 75, 0 }, { 1, 30 * kib } }, 6'144'000,
            Ending::Completes },
        { "30 KiB/s, a 75 s stall 5 s in", 0, { { 5, 30 * kib }, { 75, 0 }, { 1, 30 * kib } }, 6'144'000,
            Ending::Completes },
        { "50 KiB/s, a 62 s stall after 3 MB", 0, { { 60, 50 * kib }, { 62, 0 }, { 1, 50 * kib } }, 3'580'000,
            Ending::Completes },
        { "10 KiB/s, a 110 s stall 30 s in", 0, { { 30, 10 * kib }, { 110, 0 }, { 1, 10 * kib } }, 2'048'000,
            Ending::Completes },
        { "10 KiB/s, a 110 s stall right after the head", 0, { { 110, 0 }, { 1, 10 * kib } }, 1'536'000,
            Ending::Completes },
        { "10 KiB/s, the head after 110 s", 110, { { 1, 10 * kib } }, 1'536'000, Ending::Completes },
        { "20 KiB/s, stalls of 90, 85 and 60 s", 0,
            { { 50, 20 * kib }, { 90, 0 }, { 10, 20 * kib }, { 85, 0 }, { 20, 20 * kib }, { 60, 0 }, { 1, 20 * kib } },
            2'252'800, Ending::Completes },
        { "a byte every 5 s", 0, { { 1, 0.2 } }, 200, Ending::TooSlow },
        { "30 KiB/s, a 150 s stall 20 s in", 0, { { 20, 30 * kib }, { 150, 0 }, { 1, 30 * kib } }, 6'144'000,
            Ending::Silent },
        { "the head after 150 s", 150, { { 1, 30 * kib } }, 1'000'000, Ending::Silent, HttpErrorKind::Send },
    };

    struct Outcome {
        HttpResult<HttpResponse> result;
        std::uint64_t received { 0 };
        bool every_byte_right { true };
        double seconds { 0 }; // in the client's time
    };
    Runtime runtime(2, 1);
    HttpClientOptions options;
    options.time_scale = scale;
    HttpClient client(options);
    std::vector<std::unique_ptr<RawServer>> servers;
    std::vector<std::shared_ptr<Outcome>> outcomes;
    std::vector<std::future<void>> ends;
    for (auto const& c : cases) {
        servers.push_back(std::make_unique<RawServer>(paced(c, scale)));
        auto outcome = std::make_shared<Outcome>();
        outcomes.push_back(outcome);
        HttpRequest request = get(servers.back()->base() + "/server.jar");
        request.body_limit = c.size;
        auto on_chunk = [outcome](std::string_view chunk) {
            for (char byte : chunk) {
                if (static_cast<unsigned char>(byte) != generated_byte(outcome->received++))
                    outcome->every_byte_right = false;
            }
            return true;
        };
        auto started = std::chrono::steady_clock::now();
        auto done = std::make_shared<std::promise<void>>();
        ends.push_back(done->get_future());
        asio::co_spawn(runtime.executor(), client.stream(std::move(request), {}, on_chunk),
            [outcome, started, done, scale](std::exception_ptr, HttpResult<HttpResponse> r) {
                outcome->seconds
                    = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / scale;
                outcome->result = std::move(r);
                done->set_value();
            });
    }
    for (auto& end : ends)
        ASSERT_EQ(end.wait_for(hang_guard()), std::future_status::ready);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        auto const& o = *outcomes[i];
        SCOPED_TRACE(std::string(c.name) + ", ended after " + std::to_string(o.seconds) + " s with "
            + std::to_string(o.received) + " bytes: " + (o.result.ok() ? "ok" : o.result.error.text));
        if (c.ending == Ending::Completes) {
            EXPECT_TRUE(o.result.ok());
            EXPECT_EQ(o.received, c.size);
            EXPECT_TRUE(o.every_byte_right);
            continue;
        }
        ASSERT_FALSE(o.result.ok());
        EXPECT_EQ(o.result.error.kind, c.kind);
        if (c.ending == Ending::TooSlow) {
            EXPECT_NE(
                o.result.error.text.find("the transfer was too slow: under 512 bytes/s for 180 s"), std::string::npos);
            EXPECT_LT(o.seconds, 300);
        } else {
            EXPECT_NE(o.result.error.text.find("no data received for 120 s"), std::string::npos);
        }
    }
}

// Requests to one host share a kept-alive connection instead of opening one each.
TEST(Http, ConnectionsAreKeptAndReused)
{
    Runtime runtime(2, 1);
    HttpClient client;
    HttpFake fake;
    fake.on("GET", "/a", HttpFake::Response::text("a"));
    fake.on("POST", "/b", HttpFake::Response::text("b"));
    for (int i = 0; i < 3; ++i) {
        auto a = run_sync(runtime.executor(), client.send(get(fake.base() + "/a")));
        ASSERT_TRUE(a.ok()) << a.error.text;
        HttpRequest post = get(fake.base() + "/b");
        post.method = "POST";
        post.body = "{}";
        auto b = run_sync(runtime.executor(), client.send(std::move(post)));
        ASSERT_TRUE(b.ok()) << b.error.text;
    }
    EXPECT_EQ(fake.requests().size(), 6u);
    EXPECT_EQ(fake.connections(), 1u);
    // Every request names the program and the version it is, and takes any type.
    for (auto const& r : fake.requests()) {
        EXPECT_EQ(r.header("user-agent"), "Tarnwick/" TARNWICK_VERSION);
        EXPECT_EQ(r.header("accept"), "*/*");
    }
}

// Shutting the client down while requests hang resumes each of them at once, abandoned.
TEST(Http, ShutdownAbandonsHungTransfers)
{
    Runtime runtime(2, 1);
    RawServer silent(RawServer::silent);
    HttpClient client;
    std::promise<HttpResult<HttpResponse>> result;
    auto future = result.get_future();
    asio::co_spawn(runtime.executor(), client.send(get(silent.base() + "/x")),
        [&result](std::exception_ptr, HttpResult<HttpResponse> r) { result.set_value(std::move(r)); });
    ASSERT_TRUE(wait_for([&] { return silent.accepted() == 1; }));
    client.shutdown();
    auto r = within(future);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error.kind, HttpErrorKind::Abandoned);
}

// A request reads at most its body limit, whatever the framing of the answer and whatever its status: a longer
// declared length fails before any of the body, a body without a length, longer than it declared, chunked or
// without end stops as its count passes the limit. Nothing past the limit reaches the caller. A body of exactly
// the limit, and one whose declared length cuts a longer stream short, are read.
TEST(Http, ABodyOverItsLimitEndsTheTransfer)
{
    constexpr std::uint64_t limit = 1024 * 1024;
    constexpr std::uint64_t big = 768ull * 1024 * 1024;
    Runtime runtime(2, 1);
    HttpClient client;
    auto generated = [](std::optional<std::uint64_t> size, int status = 200) {
        HttpFake::Response r;
        r.status = status;
        r.generated = true;
        r.generated_size = size;
        return r;
    };
    struct Case {
        char const* name;
        HttpFake::Response response;
        std::optional<std::uint64_t> read; // the body length read, or none for a TooLarge failure
        bool body_seen { true }; // whether any of the body may reach the caller before the failure
    };
    auto undeclared = generated(big);
    undeclared.no_length = true;
    auto chunked = generated(big);
    chunked.chunked = true;
    auto endless_chunked = generated(std::nullopt);
    endless_chunked.chunked = true;
    auto endless = generated(std::nullopt);
    endless.no_length = true;
    auto refused_endless = generated(std::nullopt, 500);
    refused_endless.chunked = true;
    auto refused_declared = generated(big, 404);
    auto lying = generated(std::nullopt);
    lying.announced_length = limit - 1;
    std::vector<Case> cases = {
        { "declared 768 MiB", generated(big), std::nullopt, false },
        { "declared one byte over", generated(limit + 1), std::nullopt, false },
        { "768 MiB without a length", undeclared, std::nullopt },
        { "768 MiB chunked", chunked, std::nullopt },
        { "endless, chunked", endless_chunked, std::nullopt },
        { "endless, until the connection closes", endless, std::nullopt },
        { "a refusal without end", refused_endless, std::nullopt },
        { "a refusal declaring 768 MiB", refused_declared, std::nullopt, false },
        { "exactly the limit", generated(limit), limit },
        { "a length under the limit over an endless stream", lying, limit - 1 },
    };
    HttpFake fake;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake.on("GET", "/body", c.response);
        HttpRequest request = get(fake.base() + "/body");
        request.body_limit = limit;
        auto whole = run_sync(runtime.executor(), client.send(request));
        if (c.read) {
            ASSERT_TRUE(whole.ok()) << whole.error.text;
            EXPECT_EQ(whole.value->body.size(), *c.read);
        } else {
            ASSERT_FALSE(whole.ok());
            EXPECT_EQ(whole.error.kind, HttpErrorKind::TooLarge);
            EXPECT_EQ(whole.error.text, "the response body is longer than its limit of 1 MiB (1048576 bytes)");
        }

        auto handed = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto streamed = run_sync(runtime.executor(),
            client.stream(
                request, [](long, std::optional<std::uint64_t>) { return true; },
                [handed](std::string_view chunk) {
                    handed->fetch_add(chunk.size());
                    return true;
                }));
        EXPECT_EQ(streamed.ok(), c.read.has_value());
        EXPECT_EQ(streamed.error.kind, whole.error.kind);
        EXPECT_LE(handed->load(), limit);
        if (!c.body_seen) {
            EXPECT_EQ(handed->load(), 0u);
        }
    }
}
