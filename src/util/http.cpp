#include "util/http.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <curl/curl.h>

#include <mutex>

namespace tarnwick {

namespace {

    std::once_flag g_curl_once;

    struct Transfer {
        std::atomic<bool>* abandon { nullptr };
        HttpHeadersFn const* on_headers { nullptr };
        HttpChunkFn const* on_chunk { nullptr };
        CURL* curl { nullptr };
        std::string* body { nullptr };
        bool headers_seen { false };
        bool stopped_by_callback { false };
        long status { 0 };
        std::optional<std::uint64_t> content_length;

        bool see_headers()
        {
            if (headers_seen)
                return true;
            headers_seen = true;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_off_t length = -1;
            if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
                content_length = static_cast<std::uint64_t>(length);
            if (on_headers && *on_headers && !(*on_headers)(status, content_length)) {
                stopped_by_callback = true;
                return false;
            }
            return true;
        }
    };

    size_t on_write(char* data, size_t size, size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        size_t n = size * count;
        if (!t->see_headers())
            return 0;
        if (t->on_chunk && *t->on_chunk) {
            if (!(*t->on_chunk)(std::string_view(data, n))) {
                t->stopped_by_callback = true;
                return 0;
            }
        } else {
            t->body->append(data, n);
        }
        return n;
    }

    int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto* t = static_cast<Transfer*>(user);
        return t->abandon->load() ? 1 : 0;
    }

} // namespace

HttpClient::HttpClient(asio::thread_pool& pool, HttpClientOptions options)
    : m_pool(pool)
    , m_options(std::move(options))
{
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string HttpClient::form_encode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-'
            || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string HttpClient::build_url(std::string const& url, HttpFields const& query)
{
    if (query.empty())
        return url;
    std::string out = url;
    out.push_back(url.find('?') == std::string::npos ? '?' : '&');
    bool first = true;
    for (auto const& [k, v] : query) {
        if (!first)
            out.push_back('&');
        first = false;
        out += form_encode(k);
        out.push_back('=');
        out += form_encode(v);
    }
    return out;
}

HttpResult<HttpResponse> HttpClient::perform(HttpRequest const& request, std::atomic<bool>& abandon,
    HttpHeadersFn const& on_headers, HttpChunkFn const& on_chunk)
{
    HttpResult<HttpResponse> result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = { HttpErrorKind::Send, "could not create a transfer" };
        return result;
    }
    HttpResponse response;
    Transfer t;
    t.abandon = &abandon;
    t.on_headers = &on_headers;
    t.on_chunk = &on_chunk;
    t.curl = curl;
    t.body = &response.body;

    char errbuf[CURL_ERROR_SIZE] = { 0 };
    auto url = build_url(request.url, request.query);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, m_options.connect_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, m_options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
    for (auto const& [k, v] : request.headers)
        headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // No "Expect: 100-continue" round trip for request bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }

    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        t.see_headers();
        response.status = t.status;
        response.content_length = t.content_length;
        result.value = std::move(response);
    } else {
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        if (abandon.load() || t.stopped_by_callback) {
            result.error = { HttpErrorKind::Abandoned, "the transfer was abandoned" };
        } else if (t.headers_seen || code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR) {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            result.error
                = { status > 0 ? HttpErrorKind::Body : HttpErrorKind::Send, "error decoding response body: " + text };
        } else {
            result.error = { HttpErrorKind::Send, "error sending request for url (" + request.url + "): " + text };
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

awaitable<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request)
{
    co_return co_await stream(std::move(request), {}, {});
}

awaitable<HttpResult<HttpResponse>> HttpClient::stream(
    HttpRequest request, HttpHeadersFn on_headers, HttpChunkFn on_chunk)
{
    using R = HttpResult<HttpResponse>;
    auto initiate = [this, request = std::move(request), on_headers = std::move(on_headers),
                        on_chunk = std::move(on_chunk)](auto handler) mutable {
        auto abandon = std::make_shared<std::atomic<bool>>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
            slot.assign([abandon](asio::cancellation_type) { abandon->store(true); });
        asio::post(m_pool,
            [this, h = std::move(handler), abandon, request = std::move(request), on_headers = std::move(on_headers),
                on_chunk = std::move(on_chunk)]() mutable {
                R r = perform(request, *abandon, on_headers, on_chunk);
                auto ex = asio::get_associated_executor(h, asio::system_executor());
                asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
            });
    };
    co_return co_await asio::async_initiate<decltype(use_awaitable), void(R)>(std::move(initiate), use_awaitable);
}

} // namespace tarnwick
