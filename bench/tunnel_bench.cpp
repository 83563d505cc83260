// The tunnel's bridges against a direct loopback connection, side by side in one run: bulk throughput and the
// round-trip time of small messages for one player, then the same with 50 players at once. Three paths to an
// echoing local game: direct; through one bridge alone (the bench plays the relay side); and the whole road
// through the loopback relay's public side (its own single-threaded relaying included). Ratios (x) are to
// direct. Run by hand, preferably on the release build: build/release/bench/tunnel_bench [rounds]

#include "fakes/fake_relay.hpp"
#include "support/support.hpp"
#include "tunnel/bridge.hpp"
#include "tunnel/tunnel.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <malloc.h>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace tarnwick;
using namespace tarnwick::test;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The replaced operator new below allocates with malloc, so its delete's free() is the matching release; g++
// cannot see that through the replacement and warns wherever the two meet inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every heap allocation of the process is counted, so the bench can show what one packet through a running
// bridge costs the allocator.
namespace {
std::atomic<std::uint64_t> heap_allocations { 0 };
}

void* operator new(std::size_t size)
{
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Makes one player connection; the player only uses blocking calls on it.
using Connector = std::function<tcp::socket()>;

boost::asio::io_context bench_io;

Connector direct_to(std::uint16_t port)
{
    return [port] {
        tcp::socket socket(bench_io);
        socket.connect({ boost::asio::ip::address_v4::loopback(), port });
        socket.set_option(tcp::no_delay(true));
        return socket;
    };
}

// One bridge alone: the bench plays the relay. Each player is the relay-side connection of a fresh bridge,
// taken after its `accept` line, so the path is player → bridge → game.
Connector through_bridge(Core& core, std::uint16_t game_port)
{
    auto acceptor
        = std::make_shared<tcp::acceptor>(bench_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto mutex = std::make_shared<std::mutex>();
    return [&core, game_port, acceptor, mutex] {
        std::lock_guard lock(*mutex);
        account::RelayInfo relay { "bench", "127.0.0.1", acceptor->local_endpoint().port() };
        boost::asio::co_spawn(boost::asio::make_strand(core.executor),
            tunnel::bridge_tunnel_session(relay, "s", "p", tunnel::BridgeTarget { game_port, {} }),
            boost::asio::detached);
        auto socket = acceptor->accept();
        socket.set_option(tcp::no_delay(true));
        std::string line;
        boost::asio::read_until(socket, boost::asio::dynamic_buffer(line), '\n');
        return socket;
    };
}

// Sends `bytes` while reading the echo back; seconds until the last byte returned.
double bulk(Connector const& connect, std::size_t bytes)
{
    auto socket = connect();
    std::string chunk(64 * 1024, 'x');
    auto start = Clock::now();
    std::thread writer([&] {
        for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
            boost::asio::write(socket, boost::asio::buffer(chunk));
    });
    std::vector<char> buffer(64 * 1024);
    std::size_t received = 0;
    while (received < bytes)
        received += socket.read_some(boost::asio::buffer(buffer));
    auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return seconds;
}

std::uint64_t allocations_in_last_round_trips = 0;

// Mean round trip of a 32-byte message, in microseconds.
double round_trips(Connector const& connect, int count)
{
    auto socket = connect();
    char message[32] = {};
    char answer[32];
    for (int i = 0; i < 50; ++i) { // warm-up
        boost::asio::write(socket, boost::asio::buffer(message));
        boost::asio::read(socket, boost::asio::buffer(answer));
    }
    auto const allocations_before = heap_allocations.load();
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        boost::asio::write(socket, boost::asio::buffer(message));
        boost::asio::read(socket, boost::asio::buffer(answer));
    }
    allocations_in_last_round_trips = heap_allocations.load() - allocations_before;
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

struct Many {
    double seconds; // until every player finished both parts
    double mean_rtt_us;
};

// `players` at once: each does `trips` round trips, then moves `bytes` in bulk.
Many many(Connector const& port, int players, int trips, std::size_t bytes)
{
    std::vector<double> rtts(static_cast<std::size_t>(players));
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int p = 0; p < players; ++p) {
        threads.emplace_back([&, p] {
            rtts[static_cast<std::size_t>(p)] = round_trips(port, trips);
            bulk(port, bytes);
        });
    }
    for (auto& t : threads)
        t.join();
    double sum = 0;
    for (auto r : rtts)
        sum += r;
    return { std::chrono::duration<double>(Clock::now() - start).count(), sum / players };
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "x0.74 [x0.64 .. x0.87]"
std::string spread(std::vector<double> const& values, char const* prefix)
{
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%s%.2f [%s%.2f .. %s%.2f]", prefix, median(values), prefix, *low, prefix, *high);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    // Rounds to take the median of (first argument; 5 unless given).
    int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    FakeGame game; // echoes
    FakeRelay relay;
    Sandbox sandbox;
    TestApp app(sandbox.path(), relay.api_base());
    run_sync(app.core().executor, [](Core& core, account::RelayInfo info) -> awaitable<void> {
        auto s = co_await core.state.lock();
        s->relay_info = info;
        s->token = "bench";
    }(app.core(), relay.relay_info()));
    run_sync(app.core().executor, tunnel::start_tunnel(app.app().core(), 1, game.port()));
    if (!wait_for([&] { return app.invoke("get_snapshot").value["tunnel"]["status"] == "connected"; })) {
        std::fprintf(stderr, "the tunnel did not open\n");
        return 1;
    }
    struct Path {
        char const* name;
        Connector connect;
    };
    Path const paths[] = {
        { "direct", direct_to(game.port()) },
        { "bridge", through_bridge(app.core(), game.port()) },
        { "relay+bridge", direct_to(relay.public_port()) },
    };

    std::size_t const bulk_bytes = std::size_t(512) << 20;
    auto const mib = static_cast<double>(bulk_bytes) / (1 << 20);
    int const trips = 5000;
    int const players = 50;
    std::size_t const each = std::size_t(16) << 20;

    // One figure per path and round; each round measures the three paths one after another, so a ratio compares
    // figures taken moments apart. Loopback timings on a shared or virtual machine vary from run to run by more
    // than the differences being measured, hence several rounds and their median.
    struct Figures {
        std::vector<double> bulk_ratio, rtt_us, rtt_ratio, rtt_added_us, many_ratio, many_mib_s, many_rtt_us,
            many_rtt_ratio, allocations;
    };
    constexpr std::size_t path_count = std::size(paths);
    std::array<Figures, path_count> figures;
    std::vector<double> direct_bulk_mib_s;
    for (int round = 0; round < rounds; ++round) {
        double base_bulk = 0, base_rtt = 0, base_many = 0, base_many_rtt = 0;
        for (std::size_t i = 0; i < path_count; ++i) {
            auto const& path = paths[i];
            auto b = bulk(path.connect, bulk_bytes);
            auto r = round_trips(path.connect, trips);
            auto const allocations = static_cast<double>(allocations_in_last_round_trips) / trips;
            auto m = many(path.connect, players, 500, each);
            if (i == 0) {
                base_bulk = b;
                base_rtt = r;
                base_many = m.seconds;
                base_many_rtt = m.mean_rtt_us;
                direct_bulk_mib_s.push_back(mib / b);
            }
            auto& f = figures[i];
            f.bulk_ratio.push_back(base_bulk / b);
            f.rtt_us.push_back(r);
            f.rtt_ratio.push_back(r / base_rtt);
            f.rtt_added_us.push_back(r - base_rtt);
            f.many_ratio.push_back(base_many / m.seconds);
            f.many_mib_s.push_back(players * static_cast<double>(each) / (1 << 20) / m.seconds);
            f.many_rtt_us.push_back(m.mean_rtt_us);
            f.many_rtt_ratio.push_back(m.mean_rtt_us / base_many_rtt);
            f.allocations.push_back(allocations);
            std::printf("round %d %-13s one player: x%.2f, rtt %6.1f us (+%.1f us) | %d players: x%.2f, rtt x%.2f | "
                        "heap allocations per round trip %.2f\n",
                round + 1, path.name, base_bulk / b, r, r - base_rtt, players, base_many / m.seconds,
                m.mean_rtt_us / base_many_rtt, allocations);
            std::fflush(stdout);
        }
    }

    std::printf(
        "\nmedian of %d rounds [lowest .. highest]; direct echoes %.0f MiB/s\n", rounds, median(direct_bulk_mib_s));
    for (std::size_t i = 1; i < path_count; ++i) {
        auto const& f = figures[i];
        std::printf("%-13s one player: throughput %s, added 32-byte rtt %s us | %d players: throughput %s (%.0f "
                    "MiB/s), rtt %s | heap allocations per round trip %.2f max\n",
            paths[i].name, spread(f.bulk_ratio, "x").c_str(), spread(f.rtt_added_us, "+").c_str(), players,
            spread(f.many_ratio, "x").c_str(), median(f.many_mib_s), spread(f.many_rtt_ratio, "x").c_str(),
            *std::max_element(f.allocations.begin(), f.allocations.end()));
    }
    {
        // Heap in use (mmapped blocks included) with 100 idle bridges open, each having carried one byte.
        auto heap_in_use = [] {
            auto info = mallinfo2();
            return static_cast<double>(info.uordblks + info.hblkhd);
        };
        int const open_bridges = 100;
        auto const before = heap_in_use();
        std::vector<tcp::socket> sockets;
        for (int i = 0; i < open_bridges; ++i) {
            auto socket = paths[1].connect();
            char byte = 'x';
            boost::asio::write(socket, boost::asio::buffer(&byte, 1));
            boost::asio::read(socket, boost::asio::buffer(&byte, 1));
            sockets.push_back(std::move(socket));
        }
        std::printf("memory per bridge: %.0f KiB of heap (buffers included; %d bridges open)\n",
            (heap_in_use() - before) / open_bridges / 1024, open_bridges);
    }

    run_sync(app.core().executor, tunnel::stop_tunnel(app.core()));
    return 0;
}
