// A 512 MiB download through the program's download path (streamed to a ".part" file with its SHA-256, then
// flushed and renamed on the blocking pool) beside the same body read into memory by the HTTP client, and how
// late a 5 ms timer on the io threads fires while the file is written. Run by hand:
//   build/dev/bench/download_bench [MiB]
#include "fakes/body_host.hpp"
#include "install/download.hpp"
#include "support/support.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace tarnwick;
using namespace tarnwick::test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The io threads' responsiveness: a 5 ms timer re-armed until told to stop; the worst lateness seen.
awaitable<void> tick(std::atomic<bool>& stop, std::atomic<long>& worst_us)
{
    while (!stop.load()) {
        auto asked = Clock::now() + std::chrono::milliseconds(5);
        asio::steady_timer timer(co_await asio::this_coro::executor, asked);
        co_await timer.async_wait(use_awaitable);
        auto late = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
        if (late > worst_us.load())
            worst_us.store(late);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    std::uint64_t size = mib * 1024 * 1024;
    BodyHost host;
    host.serve("/body", { 200, size });
    Sandbox sandbox;
    TestApp app(sandbox.path());
    auto& core = app.core();

    auto start = Clock::now();
    HttpRequest request;
    request.url = host.base() + "/body";
    request.body_limit = size;
    auto memory = run_sync(core.executor, core.http->send(request));
    double in_memory = seconds_since(start);
    if (!memory.ok() || memory.value->body.size() != size) {
        std::fprintf(stderr, "the in-memory read failed: %s\n", memory.error.text.c_str());
        return 1;
    }
    memory.value->body = {};

    std::atomic<bool> stop { false };
    std::atomic<long> worst_us { 0 };
    asio::co_spawn(core.executor, tick(stop, worst_us), asio::detached);
    start = Clock::now();
    auto target = sandbox / "downloads/body.bin";
    auto saved = run_sync(core.executor,
        install::download_verified(core, host.base() + "/body", target, install::ChecksumKind::Sha256, "",
            install::DownloadSize { size, size }));
    double to_file = seconds_since(start);
    stop.store(true);
    // The empty expected checksum fails the comparison after the whole body was written and hashed: that is the
    // work measured here, and nothing is left behind.
    bool written_whole = !saved.ok() && saved.failure().message() == "내려받은 파일이 손상됐어요. 다시 시도해 주세요";

    std::printf("body                      %llu MiB\n", static_cast<unsigned long long>(mib));
    std::printf("into memory               %.2f s  %.0f MiB/s\n", in_memory, static_cast<double>(mib) / in_memory);
    std::printf("to a file with SHA-256    %.2f s  %.0f MiB/s%s\n", to_file, static_cast<double>(mib) / to_file,
        written_whole ? "" : "  (the download did not run to its checksum test)");
    std::printf("file / memory time ratio  %.2f\n", to_file / in_memory);
    std::printf("worst io timer lateness   %.1f ms\n", static_cast<double>(worst_us.load()) / 1000.0);
    return 0;
}
