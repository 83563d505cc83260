/*
 * Resolves a host to TCP endpoints without blocking the coroutine. A numeric address is answered
 * at once; a name goes to getaddrinfo_a, whose completion runs `Request::finished` on a library
 * thread. That callback owns the request, copies the results into the shared `Answer` and wakes
 * the waiter through its `Notify`. The waiter races the wake-up against `limit`, and the request
 * keeps the `Answer` alive if the wait is given up first.
 */
#include "tunnel/lookup.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <signal.h>

namespace tarnwick::tunnel {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

    // What the waiting side and the lookup share; the lookup may outlive the wait.
    struct Answer {
        std::mutex mutex;
        // Empty means the lookup failed or has not finished; an empty vector means it succeeded
        // but yielded no usable entries.
        std::optional<std::vector<tcp::endpoint>> endpoints;
        Notify done;
    };

    // One asynchronous lookup in the C library's own pool of lookup threads. Everything the library reads
    // while it works (the names, the hints, the control block) lives here until its completion runs.
    struct Request {
        std::string host;
        std::string service;
        addrinfo hints {};
        gaicb block {};
        sigevent notify {};
        std::shared_ptr<Answer> answer;

        static void finished(sigval value)
        {
            // Takes back the ownership released in lookup_host, so the request and its strings are
            // freed only after the library is done with them.
            std::unique_ptr<Request> self(static_cast<Request*>(value.sival_ptr));
            std::optional<std::vector<tcp::endpoint>> endpoints;
            if (gai_error(&self->block) == 0) {
                endpoints.emplace();
                for (auto* entry = self->block.ar_result; entry; entry = entry->ai_next) {
                    tcp::endpoint endpoint;
                    // An address larger than the endpoint's storage is skipped rather than
                    // truncated.
                    if (entry->ai_addrlen > endpoint.capacity())
                        continue;
                    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
                    endpoint.resize(entry->ai_addrlen);
                    endpoints->push_back(endpoint);
                }
            }
            if (self->block.ar_result)
                freeaddrinfo(self->block.ar_result);
            {
                std::lock_guard lock(self->answer->mutex);
                self->answer->endpoints = std::move(endpoints);
            }
            // Notified outside the lock, once the result is stored, so a woken waiter always finds
            // it.
            self->answer->done.notify_one();
        }
    };

} // namespace

awaitable<std::optional<std::vector<tcp::endpoint>>> lookup_host(
    std::string host, std::uint16_t port, std::chrono::steady_clock::duration limit)
{
    boost::system::error_code not_numeric;
    auto address = asio::ip::make_address(host, not_numeric);
    if (!not_numeric)
        co_return std::vector<tcp::endpoint> { tcp::endpoint(address, port) };

    auto answer = std::make_shared<Answer>();
    auto request = std::make_unique<Request>();
    request->host = std::move(host);
    request->service = std::to_string(port);
    request->hints.ai_family = AF_UNSPEC;
    request->hints.ai_socktype = SOCK_STREAM;
    // The service is the decimal port, so it is never looked up by name.
    request->hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    request->block.ar_name = request->host.c_str();
    request->block.ar_service = request->service.c_str();
    request->block.ar_request = &request->hints;
    request->answer = answer;
    request->notify.sigev_notify = SIGEV_THREAD;
    request->notify.sigev_notify_function = &Request::finished;
    request->notify.sigev_value.sival_ptr = request.get();
    gaicb* list[] = { &request->block };
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &request->notify) != 0)
        co_return std::nullopt;
    request.release(); // the completion owns it now

    auto waited = co_await (answer->done.wait() || sleep_for(limit));
    // Index 0 is the answer; anything else means `limit` passed first.
    if (waited.index() != 0)
        co_return std::nullopt;
    std::lock_guard lock(answer->mutex);
    co_return std::move(answer->endpoints);
}

} // namespace tarnwick::tunnel
