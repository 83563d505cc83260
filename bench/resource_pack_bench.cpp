// Memory in use while `set_resource_pack_url` digests a 300 MiB pack: the resident set is sampled every 5 ms
// during the call and compared with the resident set before it. Run by hand:
//   build/dev/bench/resource_pack_bench
#include "core/server_config.hpp"
#include "fakes/body_host.hpp"
#include "resident_memory.hpp"
#include "support/support.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

} // namespace

int main()
{
    constexpr std::uint64_t size = 300ull * 1024 * 1024;
    BodyHost host;
    host.serve("/pack.zip", { 200, size });

    Sandbox sandbox;
    server::ServerConfig config;
    config.id = 7;
    config.slug = "alpha";
    config.name = "Alpha";
    config.version = "1.21.4";
    if (!server::save_server_config(sandbox.path(), config)) {
        std::fprintf(stderr, "could not write the server's configuration\n");
        return 1;
    }
    TestApp app(sandbox.path());
    run_sync(app.core().executor, [](Core& core) -> awaitable<void> {
        auto s = co_await core.state.lock();
        s->selected_id = 7;
    }(app.core()));
    // Warm up the runtime, the HTTP client and the host's pattern block with a small pack first.
    host.serve("/small.zip", { 200, 1024 });
    app.invoke("set_resource_pack_url", { { "url", host.base() + "/small.zip" } });

    bench::ResidentPeak resident;
    auto start = std::chrono::steady_clock::now();
    auto reply = app.invoke("set_resource_pack_url", { { "url", host.base() + "/pack.zip" } });
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long peak = resident.stop();
    long before = resident.before();

    std::printf("set_resource_pack_url over %llu bytes: %s in %.2f s (%.0f MB/s)\n",
        static_cast<unsigned long long>(size), reply.ok ? "ok" : reply.error.c_str(), seconds,
        static_cast<double>(size) / seconds / 1e6);
    std::printf(
        "resident set before: %ld KiB, highest while hashing: %ld KiB, growth: %ld KiB\n", before, peak, peak - before);
    std::printf(
        "process high-water mark (includes the loopback host in this process): %ld KiB\n", bench::status_kib("VmHWM"));
    return reply.ok ? 0 : 1;
}
