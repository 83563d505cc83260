#pragma once

#include "util/async.hpp"
#include "util/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// Where a response's redirect may lead. Only http and https are ever spoken; `StayOnHttps` also refuses a
// redirect from an https address to plain http (for what must come from the party it was asked of).
enum class RedirectRule {
    HttpOrHttps,
    StayOnHttps,
};

// The limit of a request that does not name its own: a small JSON reply. Every request of the program names
// the limit of what it asks for; this only keeps a forgotten one small.
inline constexpr std::uint64_t default_body_limit = 1024 * 1024;

struct HttpRequest {
    std::string method { "GET" };
    std::string url;
    HttpFields query; // appended to the URL in the HTML form encoding
    HttpFields headers; // beside the client's own user agent and Accept
    std::optional<std::string> body;
    RedirectRule redirects { RedirectRule::HttpOrHttps };
    // The most body bytes this request may read, whatever the status (an error reply's body too). A response
    // that declares a longer body fails before its body is read; one that sends more than it declared, or
    // declares nothing, ends the moment its count passes the limit. Either way the result is a `TooLarge` error.
    std::uint64_t body_limit { default_body_limit };
};

struct HttpResponse {
    long status { 0 };
    std::string body;
    std::optional<std::uint64_t> content_length;
};

enum class HttpErrorKind {
    Send, // the request was not sent or no response came
    Body, // the response began but its body broke off
    Abandoned, // the caller abandoned the transfer (its stop won a race, or a callback said stop)
    TooLarge, // the body is longer than the request's `body_limit`; the text names the limit
};

struct HttpError {
    HttpErrorKind kind { HttpErrorKind::Send };
    std::string text;
};

template <typename T> struct HttpResult {
    std::optional<T> value;
    HttpError error;
    bool ok() const { return value.has_value(); }
};

// Called once the response's status and headers are in, before any body chunk; false abandons the transfer.
// Runs on the client's transfer thread.
using HttpHeadersFn = std::function<bool(long status, std::optional<std::uint64_t> content_length)>;
// Called for each body chunk on the client's transfer thread; false abandons the transfer.
using HttpChunkFn = std::function<bool(std::string_view chunk)>;

struct HttpClientOptions {
    // The product name and this program's version: a service can tell which releases still ask it.
    std::string user_agent { "Tarnwick/" TARNWICK_VERSION };
    long connect_timeout_seconds { 15 };
    // A transfer that receives no byte for this long fails (as a failure to send when no response head came,
    // else as a body that broke off). The wait from the request's start to its first byte counts as well.
    std::chrono::milliseconds idle_timeout { std::chrono::seconds(120) };
    // A transfer that keeps receiving, but fewer than `low_speed_bytes_per_second` on average over the last
    // `low_speed_window`, fails as too slow (as a failure to send when no response head came, else as a body that
    // broke off): a service sending a byte every few seconds is never silent, yet would hold its command for ever.
    // The window slides (bytes are counted per 1/180 of it) and is first judged once a whole window has passed
    // since the request started, the wait for the first byte included; header and body bytes both count.
    // The floor is never stricter than the idle time: the window judged is at least one and a half idle times
    // however short it is set, so a stall that the idle time allows leaves a third of every window flowing.
    // With the defaults that is 60 s of every 180 s, where 9 s at 10 KiB/s already make the floor: a mobile line
    // that stalls for a minute and more between bursts gets through, a byte every 5 s ends after 180 s.
    // A zero floor never ends a transfer.
    std::uint64_t low_speed_bytes_per_second { 512 };
    std::chrono::milliseconds low_speed_window { std::chrono::seconds(180) };
    // Multiplies the client's own time limits (the idle time, the speed floor's window, how often they are
    // looked at): tests set it below 1 to run minutes of them in seconds. Byte counts are unchanged, so a floor
    // of N bytes a second becomes N bytes per `time_scale` real seconds. The connection time limit and TCP's
    // keep-alive probes are not scaled. 1 in the program.
    double time_scale { 1.0 };
    // Idle connections kept open for later requests to the same hosts.
    long cached_connections { 32 };
    // Certificates to trust in place of the system's store (tests' own authority); empty for the system's.
    std::string ca_file;
};

// The program's one HTTP client. Every transfer runs on one transfer thread that drives libcurl's multi
// interface, so a request that never answers holds no thread of the runtime or its blocking pool, and any
// number of transfers can be out at once. Connections are kept alive (TCP keep-alive on) and reused between
// requests to the same host. Each awaiting coroutine can be cancelled (for example by racing a stop signal
// with `||`) and its transfer is then abandoned promptly. Only http and https are spoken, on redirects too.
//
// The header and chunk callbacks of `stream` run on the transfer thread: they never stall the io threads,
// and must not block for long themselves (appending to a file is fine) since every transfer shares it.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(HttpClient const&) = delete;
    HttpClient& operator=(HttpClient const&) = delete;

    // The whole response body in memory.
    awaitable<HttpResult<HttpResponse>> send(HttpRequest request);

    // The body streamed to `on_chunk`; the returned response has an empty body.
    awaitable<HttpResult<HttpResponse>> stream(HttpRequest request, HttpHeadersFn on_headers, HttpChunkFn on_chunk);

    // Abandons every transfer (their tasks resume with an abandoned result through their own executors) and
    // ends the transfer thread; later requests are abandoned at once. Call it before the runtime whose
    // executors the awaiting tasks use is destroyed. Safe to call twice.
    void shutdown();

    static std::string form_encode(std::string_view text);
    // "the response body is longer than its limit of 4 MiB (4194304 bytes)": the text of a `TooLarge` error.
    static std::string body_limit_text(std::uint64_t limit);
    static std::string build_url(std::string const& url, HttpFields const& query);

private:
    struct Engine;
    std::shared_ptr<Engine> m_engine;
};

} // namespace tarnwick
