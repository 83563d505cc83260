#pragma once

#include "util/async.hpp"
#include "util/result.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method { "GET" };
    std::string url;
    HttpFields query; // appended to the URL in the HTML form encoding
    HttpFields headers; // beside the client's own user agent and Accept
    std::optional<std::string> body;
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
using HttpHeadersFn = std::function<bool(long status, std::optional<std::uint64_t> content_length)>;
// Called for each body chunk on the blocking pool; false abandons the transfer.
using HttpChunkFn = std::function<bool(std::string_view chunk)>;

struct HttpClientOptions {
    std::string user_agent { "Tarnwick/0.2.0" };
    long connect_timeout_seconds { 15 };
};

// The program's one HTTP client: libcurl transfers run on the blocking pool; each awaiting coroutine can be
// cancelled (for example by racing a stop signal with `||`) and the transfer is then abandoned promptly.
// Only http and https are spoken, on redirects too.
class HttpClient {
public:
    HttpClient(asio::thread_pool& pool, HttpClientOptions options = {});

    // The whole response body in memory.
    awaitable<HttpResult<HttpResponse>> send(HttpRequest request);

    // The body streamed to `on_chunk`; the returned response has an empty body.
    awaitable<HttpResult<HttpResponse>> stream(HttpRequest request, HttpHeadersFn on_headers, HttpChunkFn on_chunk);

    static std::string form_encode(std::string_view text);
    static std::string build_url(std::string const& url, HttpFields const& query);

private:
    HttpResult<HttpResponse> perform(HttpRequest const& request, std::atomic<bool>& abandon,
        HttpHeadersFn const& on_headers, HttpChunkFn const& on_chunk);

    asio::thread_pool& m_pool;
    HttpClientOptions m_options;
};

} // namespace tarnwick
