#pragma once

#include "util/json.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::test {

// A scripted HTTP server on 127.0.0.1 for the outside services (relay API, download services, catalogues).
// It runs on its own thread, answers each request from the first matching route, and records every request.
class HttpFake {
public:
    struct Request {
        std::string method;
        std::string target; // path and query as sent
        std::string path; // without the query
        std::string query;
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
        std::string header(std::string const& name) const;
    };

    struct Response {
        int status { 200 };
        std::string body;
        std::string content_type { "application/json" };
        std::vector<std::pair<std::string, std::string>> headers;
        // Announce this Content-Length but close after sending `body` (a body cut off on purpose).
        std::optional<std::uint64_t> announced_length;
        // Wait this long before answering (for abandon and time-out tests); a client that hangs up meanwhile
        // ends the wait and is counted in `hang_ups()`.
        std::chrono::milliseconds delay { 0 };
        // Close the connection without any answer.
        bool drop { false };
        // Send no Content-Length: the body ends when the connection closes.
        bool no_length { false };
        // Send the body in the chunked coding (no Content-Length), as services do for a body they make as they go.
        bool chunked { false };
        // A body made while it is sent and never held in memory, so a test can serve hundreds of megabytes or
        // a body without end: `body` first, then `fill` bytes up to `generated_size` bytes in all, or for as
        // long as the client reads when that is none (then send it with `no_length` or `chunked`). A
        // Content-Length announces `generated_size`, or `announced_length` when set (a length that lies).
        bool generated { false };
        std::optional<std::uint64_t> generated_size;
        char fill { 'a' };
        // When not zero, the body goes one byte at a time with this pause before each (the head at once), and
        // a generated body without a size never ends: a service that is slow but never silent.
        std::chrono::milliseconds trickle { 0 };

        static Response json(::tarnwick::json const& value, int status = 200);
        static Response text(std::string body, int status = 200, std::string content_type = "text/plain");
        // One JSON string of `size` bytes in all (quotes included; none: a string without end), generated.
        static Response json_string(std::optional<std::uint64_t> size, int status = 200);
    };

    using Handler = std::function<Response(Request const&)>;

    HttpFake();
    ~HttpFake();
    HttpFake(HttpFake const&) = delete;
    HttpFake& operator=(HttpFake const&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base() const;
    unsigned short port() const;

    // Routes match the method ("*" for any) and the exact path; later routes of the same key replace earlier.
    void on(std::string method, std::string path, Handler handler);
    void on(std::string method, std::string path, Response response);
    // A route for every path that begins with `prefix`.
    void on_prefix(std::string method, std::string prefix, Handler handler);

    // Connections accepted so far (requests on a kept-alive connection share one).
    std::size_t connections() const;
    std::vector<Request> requests() const;
    std::vector<Request> requests_to(std::string const& path) const;
    void clear_requests();
    // Requests whose client closed the connection while their answer was held back (`Response::delay`).
    std::size_t hang_ups() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace tarnwick::test
