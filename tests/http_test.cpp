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
template <typename T> std::optional<T> within(std::future<T>& f, std::chrono::seconds limit)
{
    if (f.wait_for(limit) != std::future_status::ready)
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
    auto reply = within(answer, std::chrono::seconds(10));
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
    EXPECT_EQ(within(job_done, std::chrono::seconds(10)), 7);
    EXPECT_EQ(ended.load(), 0);
}

// A transfer ends when nothing arrives for the idle time, as a failure to send before the response head and as a
// broken body after it; one that keeps receiving, however slowly, runs past that time.
TEST(Http, SilenceEndsATransferButSlownessDoesNot)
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
        boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")), ec);
        RawServer::silent(s);
    });
    auto cut = run_sync(runtime.executor(), client.send(get(head_only.base() + "/x")));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error.kind, HttpErrorKind::Body);

    // Fifteen bytes, one every 100 ms: 1.5 s in all, past the idle time, with a wide margin on every gap.
    RawServer trickle([](tcp::socket& s) {
        char buffer[4096];
        boost::system::error_code ec;
        s.read_some(boost::asio::buffer(buffer), ec);
        boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n")), ec);
        for (char c : std::string("0123456789abcde")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            boost::asio::write(s, boost::asio::buffer(&c, 1), ec);
        }
        RawServer::silent(s);
    });
    auto slow = run_sync(runtime.executor(), client.send(get(trickle.base() + "/x")));
    ASSERT_TRUE(slow.ok()) << slow.error.text;
    EXPECT_EQ(slow.value->body, "0123456789abcde");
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
    auto r = within(future, std::chrono::seconds(5));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error.kind, HttpErrorKind::Abandoned);
}
