#include "util/http.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace tarnwick {

namespace {

    std::once_flag g_curl_once;
    using Clock = std::chrono::steady_clock;
    using Outcome = HttpResult<HttpResponse>;

    // Without a transfer the thread only waits for a wake-up; this bounds that wait all the same.
    constexpr int idle_poll_ms = 60 * 1000;
    // With transfers out, how often at most the thread looks for silent, slow and abandoned ones (in the client's
    // time: the engine scales it).
    constexpr long sweep_poll_ms = 1000;

    bool method_carries_body(std::string const& method)
    {
        return method == "POST" || method == "PUT" || method == "PATCH";
    }

    bool is_https(std::string_view url)
    {
        constexpr std::string_view scheme = "https://";
        if (url.size() < scheme.size())
            return false;
        for (std::size_t i = 0; i < scheme.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i])
                return false;
        }
        return true;
    }

    // The client's clock: real time, or real time run faster by the options' `time_scale` (tests). Every timer
    // of the client reads it, so the limits themselves stay in the units the options give.
    class ScaledClock {
    public:
        explicit ScaledClock(double scale)
            : m_scale(scale > 0 ? scale : 1.0)
        {
        }

        Clock::time_point now() const
        {
            auto real = Clock::now();
            if (m_scale == 1.0)
                return real;
            return m_epoch + std::chrono::duration_cast<Clock::duration>((real - m_epoch) / m_scale);
        }

        // A span of the client's time in real milliseconds, at least one.
        long real_ms(std::chrono::milliseconds span) const
        {
            return std::max<long>(1, static_cast<long>(static_cast<double>(span.count()) * m_scale));
        }

    private:
        double m_scale;
        Clock::time_point m_epoch { Clock::now() };
    };

    // The bytes a transfer received over its last window, counted in a fixed ring of equal buckets so that memory
    // stays the same however long the transfer runs. The window slides by one bucket at a time.
    class SpeedMeter {
    public:
        static constexpr std::int64_t buckets = 180;

        void start(Clock::time_point at, Clock::duration window)
        {
            m_start = at;
            m_width = std::max<Clock::duration>(window / buckets, Clock::duration(1));
            m_newest = 0;
            m_bytes.fill(0);
        }

        void add(Clock::time_point at, std::uint64_t n)
        {
            advance(index(at));
            m_bytes[static_cast<std::size_t>(m_newest % buckets)] += n;
        }

        // Whether the bytes of the last window stay under `floor` a second. Nothing is judged before a whole
        // window has passed since the start: the time before the first byte counts as received nothing.
        bool under(Clock::time_point at, std::uint64_t floor)
        {
            if (at - m_start < m_width * buckets)
                return false;
            advance(index(at));
            std::uint64_t sum = 0;
            for (auto b : m_bytes)
                sum += b;
            // The ring holds the buckets from the oldest one still in it to now: judge over exactly that span.
            auto oldest = m_start + m_width * (m_newest - buckets + 1);
            auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(at - oldest).count();
            // sum / seconds < floor, in whole numbers: sum × 10⁹ < floor × nanoseconds.
            return static_cast<unsigned __int128>(sum) * 1'000'000'000u
                < static_cast<unsigned __int128>(floor) * static_cast<std::uint64_t>(std::max<std::int64_t>(span, 1));
        }

    private:
        std::int64_t index(Clock::time_point at) const { return std::max<std::int64_t>(0, (at - m_start) / m_width); }

        // Moves the ring on to bucket `k`, emptying the buckets that fell out of the window.
        void advance(std::int64_t k)
        {
            if (k <= m_newest)
                return;
            if (k - m_newest >= buckets)
                m_bytes.fill(0);
            else
                for (auto i = m_newest + 1; i <= k; ++i)
                    m_bytes[static_cast<std::size_t>(i % buckets)] = 0;
            m_newest = k;
        }

        Clock::time_point m_start;
        Clock::duration m_width { 1 };
        std::int64_t m_newest { 0 };
        std::array<std::uint64_t, buckets> m_bytes {};
    };

    // One request from its submission to its completion. Once submitted, only the transfer thread touches it,
    // apart from `abandon`, which the awaiting task's cancellation sets.
    struct Transfer {
        HttpRequest request;
        HttpHeadersFn on_headers;
        HttpChunkFn on_chunk;
        // Hands the result to the awaiting task through its own executor; called once.
        std::function<void(Outcome)> complete;
        std::atomic<bool> abandon { false };

        std::string url;
        CURL* curl { nullptr };
        curl_slist* headers { nullptr };
        char errbuf[CURL_ERROR_SIZE] = {};
        HttpResponse response;
        bool headers_seen { false };
        std::uint64_t received { 0 }; // body bytes so far
        bool too_large { false }; // the body is, or declared itself, longer than the request's limit
        bool stopped_by_callback { false };
        bool went_silent { false };
        bool too_slow { false }; // received less than the speed floor over a whole window
        bool https_only { false }; // redirects may lead to https addresses only
        ScaledClock const* clock { nullptr }; // the engine's, which outlives its transfers
        Clock::time_point last_byte; // the request's start until the first byte
        SpeedMeter speed;

        void count(std::size_t n)
        {
            last_byte = clock->now();
            speed.add(last_byte, n);
        }

        Transfer() = default;
        Transfer(Transfer const&) = delete;
        Transfer& operator=(Transfer const&) = delete;
        ~Transfer()
        {
            if (curl)
                curl_easy_cleanup(curl);
            if (headers)
                curl_slist_free_all(headers);
        }

        bool see_headers()
        {
            if (headers_seen)
                return true;
            headers_seen = true;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
            curl_off_t length = -1;
            if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
                response.content_length = static_cast<std::uint64_t>(length);
            // libcurl refuses a declared length over the limit as it reads the head; this catches any way past it.
            if (response.content_length && *response.content_length > request.body_limit) {
                too_large = true;
                return false;
            }
            if (on_headers && !on_headers(response.status, response.content_length)) {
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
        t->count(n);
        if (!t->see_headers())
            return 0;
        // Counted before the chunk is used: a body without a length, or longer than the length it declared,
        // ends here the moment it passes the limit, and nothing past the limit is kept or handed on.
        if (n > t->request.body_limit - t->received) {
            t->too_large = true;
            return 0;
        }
        t->received += n;
        if (t->on_chunk) {
            if (!t->on_chunk(std::string_view(data, n))) {
                t->stopped_by_callback = true;
                return 0;
            }
        } else {
            t->response.body.append(data, n);
        }
        return n;
    }

    size_t on_header(char*, size_t size, size_t count, void* user)
    {
        static_cast<Transfer*>(user)->count(size * count);
        return size * count;
    }

    Outcome abandoned()
    {
        Outcome r;
        r.error = { HttpErrorKind::Abandoned, "the transfer was abandoned" };
        return r;
    }

} // namespace

struct HttpClient::Engine {
    explicit Engine(HttpClientOptions o)
        : options(std::move(o))
        , clock(options.time_scale)
        , speed_window(std::max(options.low_speed_window, options.idle_timeout * 3 / 2))
        , multi(curl_multi_init())
    {
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, options.cached_connections);
    }

    ~Engine() { curl_multi_cleanup(multi); }

    // Any thread.
    void submit(std::shared_ptr<Transfer> t)
    {
        {
            std::lock_guard lk(mutex);
            if (!stopping) {
                incoming.push_back(std::move(t));
                curl_multi_wakeup(multi);
                return;
            }
        }
        deliver(*t, abandoned());
    }

    // Any thread: the transfer thread looks at its transfers again (one was abandoned).
    void wake() { curl_multi_wakeup(multi); }

    // Any thread but the transfer thread itself, which is left to end on its own there.
    void stop()
    {
        {
            std::lock_guard lk(mutex);
            stopping = true;
            curl_multi_wakeup(multi);
        }
        std::lock_guard lk(join_mutex);
        if (!thread.joinable())
            return;
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }

    void run()
    {
        for (;;) {
            std::deque<std::shared_ptr<Transfer>> fresh;
            bool stop_now = false;
            {
                std::lock_guard lk(mutex);
                fresh.swap(incoming);
                stop_now = stopping;
            }
            if (stop_now) {
                for (auto& t : fresh)
                    deliver(*t, abandoned());
                break;
            }
            for (auto& t : fresh)
                start(std::move(t));
            int running = 0;
            curl_multi_perform(multi, &running);
            collect_finished();
            sweep();

            long wait_ms = -1;
            curl_multi_timeout(multi, &wait_ms);
            if (active.empty())
                wait_ms = wait_ms < 0 ? idle_poll_ms : std::min<long>(wait_ms, idle_poll_ms);
            else if (wait_ms < 0 || wait_ms > sweep_ms)
                wait_ms = sweep_ms;
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
        }
        for (auto& [easy, t] : active) {
            curl_multi_remove_handle(multi, easy);
            deliver(*t, abandoned());
        }
        active.clear();
    }

    void start(std::shared_ptr<Transfer> t)
    {
        CURL* curl = curl_easy_init();
        if (!curl) {
            Outcome r;
            r.error = { HttpErrorKind::Send, "could not create a transfer" };
            return deliver(*t, std::move(r));
        }
        t->curl = curl;
        auto const& request = t->request;
        t->url = build_url(request.url, request.query);
        curl_easy_setopt(curl, CURLOPT_URL, t->url.c_str());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t->errbuf);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
        // A connection that died quietly (a sleep, a network change) is noticed by the kernel's probes.
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 30L);
        curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 15L);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        t->https_only = request.redirects == RedirectRule::StayOnHttps && is_https(t->url);
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, t->https_only ? "https" : "http,https");
        curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
        if (!options.ca_file.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, t.get());
        // A declared length over the limit fails as the head is read, before any of the body. (Zero would mean
        // no limit to libcurl: the write callback alone refuses every byte then.)
        if (request.body_limit > 0)
            curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                static_cast<curl_off_t>(
                    std::min<std::uint64_t>(request.body_limit, std::numeric_limits<curl_off_t>::max())));

        t->headers = curl_slist_append(nullptr, "Accept: */*");
        for (auto const& [k, v] : request.headers)
            t->headers = curl_slist_append(t->headers, (k + ": " + v).c_str());
        // No "Expect: 100-continue" round trip for request bodies.
        t->headers = curl_slist_append(t->headers, "Expect:");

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
        } else if (method_carries_body(request.method)) {
            // An empty body is announced as "Content-Length: 0": without any length a strict proxy answers 411.
            // No content type is claimed for it.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            t->headers = curl_slist_append(t->headers, "Content-Type:");
        }
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t->headers);

        t->clock = &clock;
        t->last_byte = clock.now();
        t->speed.start(t->last_byte, speed_window);
        if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
            Outcome r;
            r.error = { HttpErrorKind::Send, "could not start a transfer" };
            return deliver(*t, std::move(r));
        }
        active.emplace(curl, std::move(t));
    }

    void collect_finished()
    {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE)
                continue;
            // The message does not survive the handle's removal: copy what it says first.
            CURL* easy = msg->easy_handle;
            CURLcode code = msg->data.result;
            end(easy, code);
        }
    }

    // Ends the transfers that were abandoned, that received nothing for the idle time, or that stayed under the
    // speed floor over the last window.
    void sweep()
    {
        auto now = clock.now();
        std::vector<std::pair<CURL*, CURLcode>> ended;
        for (auto const& [easy, t] : active) {
            if (t->abandon.load()) {
                ended.emplace_back(easy, CURLE_ABORTED_BY_CALLBACK);
            } else if (now - t->last_byte >= options.idle_timeout) {
                t->went_silent = true;
                ended.emplace_back(easy, CURLE_OPERATION_TIMEDOUT);
            } else if (options.low_speed_bytes_per_second > 0
                && t->speed.under(now, options.low_speed_bytes_per_second)) {
                t->too_slow = true;
                ended.emplace_back(easy, CURLE_OPERATION_TIMEDOUT);
            }
        }
        for (auto [easy, code] : ended)
            end(easy, code);
    }

    void end(CURL* easy, CURLcode code)
    {
        auto it = active.find(easy);
        if (it == active.end())
            return;
        auto t = std::move(it->second);
        active.erase(it);
        curl_multi_remove_handle(multi, easy);
        deliver(*t, result_of(*t, code));
    }

    Outcome result_of(Transfer& t, CURLcode code)
    {
        Outcome result;
        if (code == CURLE_OK && !t.abandon.load()) {
            t.see_headers();
            result.value = std::move(t.response);
            return result;
        }
        std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (t.too_large || (code == CURLE_FILESIZE_EXCEEDED && !t.abandon.load())) {
            result.error = { HttpErrorKind::TooLarge, body_limit_text(t.request.body_limit) };
        } else if (t.abandon.load() || t.stopped_by_callback) {
            result = abandoned();
        } else if (t.https_only && code == CURLE_UNSUPPORTED_PROTOCOL) {
            result.error = { HttpErrorKind::Send,
                "error sending request for url (" + t.request.url + "): a redirect away from https was refused (" + text
                    + ")" };
        } else if (t.went_silent || t.too_slow) {
            auto seconds = [](std::chrono::milliseconds span) {
                return std::chrono::duration_cast<std::chrono::seconds>(span).count();
            };
            if (t.went_silent)
                text = "no data received for " + std::to_string(seconds(options.idle_timeout)) + " s";
            else
                text = "the transfer was too slow: under " + std::to_string(options.low_speed_bytes_per_second)
                    + " bytes/s for " + std::to_string(seconds(speed_window)) + " s";
            if (status > 0)
                result.error = { HttpErrorKind::Body, "error decoding response body: " + text };
            else
                result.error
                    = { HttpErrorKind::Send, "error sending request for url (" + t.request.url + "): " + text };
        } else if (t.headers_seen || code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR) {
            result.error
                = { status > 0 ? HttpErrorKind::Body : HttpErrorKind::Send, "error decoding response body: " + text };
        } else {
            result.error = { HttpErrorKind::Send, "error sending request for url (" + t.request.url + "): " + text };
        }
        return result;
    }

    static void deliver(Transfer& t, Outcome r)
    {
        auto complete = std::move(t.complete);
        if (complete)
            complete(std::move(r));
    }

    HttpClientOptions const options;
    ScaledClock const clock;
    // The window the speed floor is judged over: never shorter than one and a half idle times, so that a stall
    // the idle time allows can never fill a window by itself.
    std::chrono::milliseconds const speed_window;
    // With transfers out, how often at most the thread looks for silent, slow and abandoned ones.
    long const sweep_ms { clock.real_ms(std::chrono::milliseconds(sweep_poll_ms)) };
    CURLM* const multi;
    std::mutex mutex; // guards `incoming` and `stopping`
    std::deque<std::shared_ptr<Transfer>> incoming;
    bool stopping { false };
    std::mutex join_mutex;
    std::thread thread;
    std::map<CURL*, std::shared_ptr<Transfer>> active; // the transfer thread's own
};

HttpClient::HttpClient(HttpClientOptions options)
{
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    m_engine = std::make_shared<Engine>(std::move(options));
    // The thread keeps its own share: it may outlive this object when the last share goes on the thread itself.
    m_engine->thread = std::thread([engine = m_engine] { engine->run(); });
}

HttpClient::~HttpClient() { shutdown(); }

void HttpClient::shutdown() { m_engine->stop(); }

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

std::string HttpClient::body_limit_text(std::uint64_t limit)
{
    constexpr std::uint64_t mib = 1024 * 1024;
    constexpr std::uint64_t kib = 1024;
    std::string bytes = std::to_string(limit) + " bytes";
    std::string text = "the response body is longer than its limit of ";
    if (limit >= mib && limit % mib == 0)
        return text + std::to_string(limit / mib) + " MiB (" + bytes + ")";
    if (limit >= kib && limit % kib == 0)
        return text + std::to_string(limit / kib) + " KiB (" + bytes + ")";
    return text + bytes;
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

awaitable<HttpResult<HttpResponse>> HttpClient::send(HttpRequest request)
{
    co_return co_await stream(std::move(request), {}, {});
}

awaitable<HttpResult<HttpResponse>> HttpClient::stream(
    HttpRequest request, HttpHeadersFn on_headers, HttpChunkFn on_chunk)
{
    auto initiate = [engine = m_engine, request = std::move(request), on_headers = std::move(on_headers),
                        on_chunk = std::move(on_chunk)](auto handler) mutable {
        auto t = std::make_shared<Transfer>();
        t->request = std::move(request);
        t->on_headers = std::move(on_headers);
        t->on_chunk = std::move(on_chunk);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Transfer>(t), engine](asio::cancellation_type) {
                if (auto live = weak.lock()) {
                    live->abandon.store(true);
                    engine->wake();
                }
            });
        }
        auto ex = asio::get_associated_executor(handler, asio::system_executor());
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The slot's handler stays until the task's next operation replaces it: clearing it here could race an
        // emission from another thread (a `||` whose other side completed). A late emission finds the transfer
        // gone or finished and does nothing.
        t->complete
            = [h, ex](Outcome r) { asio::post(ex, [h, r = std::move(r)]() mutable { std::move (*h)(std::move(r)); }); };
        engine->submit(std::move(t));
    };
    co_return co_await asio::async_initiate<decltype(use_awaitable), void(Outcome)>(std::move(initiate), use_awaitable);
}

} // namespace tarnwick
