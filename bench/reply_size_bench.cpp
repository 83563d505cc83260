// Memory in use while a loopback service answers requests with hostile bodies, and how long they take to answer:
// - the release manifest check (`check_update`) and a relay call (`login`) answered with one JSON string of
//   768 MiB, once with its length declared and once without any;
// - four catalogue searches at once (the content tab sends one per typed query), each answered with a document
//   of tiny elements just under the search's byte limit: `["","",…]`, `[{},{},…]` and `[{"a":""},…]`;
// - reading one object of 100000 distinct keys beside an array of as many numbers (the ratio of their times).
// Bodies are generated as they are sent (never held by the service); the resident set is sampled every 5 ms
// during each call and compared with the resident set before it. Run by hand:
//   build/dev/bench/reply_size_bench [MiB]
#include "content/catalogue.hpp"
#include "fakes/http_fake.hpp"
#include "resident_memory.hpp"
#include "support/server_fixture.hpp"
#include "support/support.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

struct Measured {
    std::string answer;
    double seconds { 0 };
    long growth_kib { 0 };
};

Measured measure(TestApp& app, std::string const& command, json const& args)
{
    bench::ResidentPeak resident;
    auto start = std::chrono::steady_clock::now();
    auto reply = app.invoke(command, args);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak = resident.stop();
    long before = resident.before();
    return { reply.ok ? std::string("ok") : reply.error, seconds, peak - before };
}

// Four searches at once against a service that answers each with `body`; the answers of the four.
Measured concurrent_searches(ServerFixture& server, HttpFake& service, HttpFake::Response const& body)
{
    service.on("GET", "/v2/search", body);
    // What earlier rows freed goes back to the system, so each row starts from the same footing.
    malloc_trim(0);
    bench::ResidentPeak resident;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> answers(4);
    std::vector<std::thread> searches;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        searches.emplace_back([&, i] {
            auto reply
                = server.invoke("search_content", { { "category", "addon" }, { "query", "q" + std::to_string(i) } });
            answers[i] = reply.ok ? std::string("ok") : reply.error;
        });
    }
    for (auto& t : searches)
        t.join();
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak = resident.stop();
    std::string answer = answers[0];
    for (auto const& a : answers) {
        if (a != answer)
            answer += " / " + a;
    }
    return { answer, seconds, peak - resident.before() };
}

void searches()
{
    HttpFake service;
    Endpoints endpoints;
    endpoints.modrinth_api = service.base() + "/v2";
    endpoints.modrinth_cdn = service.base() + "/cdn/";
    ServerFixture server(json::object(), {}, endpoints, false);
    // Warm up with small answers first.
    service.on("GET", "/v2/search", HttpFake::Response::json({ { "hits", json::array() } }));
    for (int i = 0; i < 4; ++i)
        server.invoke("search_content", { { "category", "addon" }, { "query", "" } });

    auto const size = content::catalogue_document_limit - 1024;
    std::printf("\nfour catalogue searches at once, each answered with %llu KiB of tiny elements\n",
        static_cast<unsigned long long>(size / 1024));
    std::printf("%-34s %-10s %-12s %s\n", "document", "seconds", "RSS growth", "answer");
    for (auto const& [name, element] :
        { std::pair { "[\"\",\"\",…]", "\"\"" }, { "[{},{},…]", "{}" }, { "[{\"a\":\"\"},…]", "{\"a\":\"\"}" } }) {
        auto m = concurrent_searches(server, service, HttpFake::Response::json_elements(size, element));
        std::printf("%-34s %-10.2f %-12s %s\n", name, m.seconds, (std::to_string(m.growth_kib / 1024) + " MiB").c_str(),
            m.answer.c_str());
    }
}

double seconds_to_read(std::string const& text)
{
    auto start = std::chrono::steady_clock::now();
    auto parsed = parse_json_strict(text, DuplicateKeys::Mark, content::version_list_memory);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!parsed)
        std::printf("  (refused: %s)\n", parsed.failure().diagnostic().c_str());
    return seconds;
}

void many_keys()
{
    std::size_t const n = 100'000 - 1;
    std::string object = "{";
    std::string array = "[";
    for (std::size_t i = 0; i < n; ++i) {
        object += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
        array += i ? ",0" : "0";
    }
    object += "}";
    array += "]";
    auto keys = seconds_to_read(object);
    auto numbers = seconds_to_read(array);
    std::printf("\none object of %zu distinct keys: %.3f s; an array of as many numbers: %.3f s; ratio %.1f\n", n, keys,
        numbers, keys / numbers);
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 768;
    std::uint64_t size = mib * 1024 * 1024;

    HttpFake service;
    Sandbox sandbox;
    Endpoints endpoints;
    endpoints.updates = { service.base() + "/latest.json" };
    // The start-up check of the update loop is answered small, so only the measured calls read the big body.
    service.on("GET", "/latest.json", HttpFake::Response::json({ { "version", "0.0.1" } }));
    TestApp app(sandbox / "data", service.base(), endpoints);
    // Warm up the runtime, the HTTP client and the command layer with small answers first.
    app.invoke("check_update");
    service.on("POST", "/api/login", HttpFake::Response::json({ { "message", "no" } }, 401));
    app.invoke("login", { { "username", "alice" }, { "password", "pw" } });

    std::printf("answer: one JSON string of %llu MiB, generated by the loopback service\n",
        static_cast<unsigned long long>(mib));
    std::printf("%-34s %-10s %-12s %s\n", "request", "seconds", "RSS growth", "answer");
    for (bool declared : { true, false }) {
        auto body = HttpFake::Response::json_string(size);
        body.no_length = !declared;
        char const* framing = declared ? "length declared" : "no length";
        struct Request {
            std::string name;
            std::string method;
            std::string path;
            std::string command;
            json args;
        };
        std::vector<Request> requests = {
            { "release manifest", "GET", "/latest.json", "check_update", json::object() },
            { "relay sign-in", "POST", "/api/login", "login", { { "username", "alice" }, { "password", "pw" } } },
        };
        for (auto const& r : requests) {
            service.on(r.method, r.path, body);
            auto m = measure(app, r.command, r.args);
            std::printf("%-34s %-10.2f %-12s %s\n", (r.name + ", " + framing).c_str(), m.seconds,
                (std::to_string(m.growth_kib / 1024) + " MiB").c_str(), m.answer.c_str());
        }
    }
    searches();
    many_keys();
    return 0;
}
