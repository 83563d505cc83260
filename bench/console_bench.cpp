// Lines per second through the console path: a flooding child's standard output, the reader, the line
// handler, the log buffer and the event sink, compared side by side with reading the same child's output
// through a bare pipe. Also reports the resident memory after each of several floods, which should stay flat
// (the log buffer keeps 2000 lines), and after a server prints lines of 1.2 MiB again and again (the log buffer
// keeps to its text budget). Run by hand: console_bench [lines per flood] [floods] [huge lines]

#include "commands/app.hpp"
#include "commands/commands.hpp"
#include "core/server_config.hpp"
#include "resident_memory.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <malloc.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

class CountingShell : public Shell {
public:
    std::atomic<long> logs { 0 };
    void emit(std::string_view event, std::string) override
    {
        if (event == "log")
            logs.fetch_add(1, std::memory_order_relaxed);
    }
    void reveal_folder(fs::path const&, std::function<void(Status)> done) override { done({}); }
    void exit_loop(int) override { }
};

CommandReply invoke(App& app, std::string const& name, json args = json::object())
{
    std::promise<CommandReply> promise;
    auto future = promise.get_future();
    dispatch_command(app, name, std::move(args), [&](CommandReply r) { promise.set_value(std::move(r)); });
    return future.get();
}

bool wait_until(std::function<bool()> const& pred, std::chrono::seconds limit)
{
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// The same flood read through a plain pipe, counting lines only.
double bare_pipe_rate(fs::path const& folder, long lines)
{
    std::ofstream(folder / "fake_java.json") << R"({"ready": false})";
    auto command = "cd '" + folder.string() + "' && (echo flood " + std::to_string(lines) + "; echo stop) | '"
        + std::string(TARNWICK_FAKE_JAVA_PATH) + "'";
    auto start = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[8192];
    long count = 0;
    while (std::fgets(buffer, sizeof buffer, pipe))
        ++count;
    ::pclose(pipe);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(count) / seconds;
}

// Bytes the allocator has handed out and not yet taken back: flat when nothing leaks, whatever the resident
// size does through fragmentation.
long heap_in_use_kib() { return static_cast<long>(::mallinfo2().uordblks / 1024); }

} // namespace

int main(int argc, char** argv)
{
    long lines = argc > 1 ? std::stol(argv[1]) : 200000;
    int floods = argc > 2 ? std::stoi(argv[2]) : 5;
    long huge_lines = argc > 3 ? std::stol(argv[3]) : 150;

    auto data = fs::temp_directory_path() / ("tarnwick-console-bench-" + std::to_string(::getpid()));
    server::ServerConfig config;
    config.id = 1;
    config.slug = "bench";
    config.name = "Bench";
    config.version = "1.21.4";
    config.java_major = 21;
    config.memory_mb = 1024;
    if (!server::save_server_config(data, config)) {
        std::cerr << "cannot write the server configuration\n";
        return 1;
    }
    fs::create_directories(data / "runtime/java-21/bin");
    fs::create_symlink(TARNWICK_FAKE_JAVA_PATH, data / "runtime/java-21/bin/java");
    auto folder = server::server_folder(data, "bench");

    double bare = bare_pipe_rate(folder, lines);
    std::ofstream(folder / "fake_java.json") << "{}";

    auto shell = std::make_shared<CountingShell>();
    {
        App app(shell);
        if (!app.setup({ data.string(), std::string() })) {
            std::cerr << "setup failed\n";
            return 1;
        }
        auto core = app.core();
        std::promise<void> selected;
        asio::co_spawn(
            core->executor,
            [&]() -> awaitable<void> {
                auto s = co_await core->state.lock();
                s->selected_id = 1;
            },
            [&](std::exception_ptr) { selected.set_value(); });
        selected.get_future().get();

        auto started = invoke(app, "start_server");
        if (!started.ok) {
            std::cerr << "start failed: " << started.error << "\n";
            return 1;
        }
        wait_until([&] { return invoke(app, "get_snapshot").value["status"] == "running"; }, std::chrono::seconds(20));
        std::cout << "bare pipe: " << static_cast<long>(bare) << " lines/s\n";
        std::cout << "rss before floods: " << bench::status_kib("VmRSS") << " KiB, heap in use " << heap_in_use_kib()
                  << " KiB\n";
        double best = 0;
        for (int i = 0; i < floods; ++i) {
            long target = shell->logs.load() + lines;
            auto start = Clock::now();
            invoke(app, "send_command", { { "command", "flood " + std::to_string(lines) } });
            if (!wait_until([&] { return shell->logs.load() >= target; }, std::chrono::seconds(300))) {
                std::cerr << "flood " << i << " did not arrive\n";
                return 1;
            }
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            double rate = static_cast<double>(lines) / seconds;
            best = std::max(best, rate);
            std::cout << "flood " << i + 1 << ": " << static_cast<long>(rate) << " lines/s, rss "
                      << bench::status_kib("VmRSS") << " KiB, heap in use " << heap_in_use_kib() << " KiB, log "
                      << invoke(app, "get_logs").value.size() << " lines\n";
        }
        std::cout << "console path / bare pipe: " << best / bare << "\n";

        // Lines a little over the reader's 1 MiB cut, as a mod dumping data on every tick prints them.
        long target = shell->logs.load() + huge_lines;
        invoke(app, "send_command",
            { { "command", "dump " + std::to_string(huge_lines) + " " + std::to_string(1258291) } });
        if (!wait_until([&] { return shell->logs.load() >= target; }, std::chrono::seconds(300))) {
            std::cerr << "the huge lines did not arrive\n";
            return 1;
        }
        auto rss = bench::status_kib("VmRSS");
        auto heap = heap_in_use_kib();
        auto held = invoke(app, "get_logs").value;
        std::size_t held_bytes = 0;
        for (auto const& line : held)
            held_bytes += line.get_ref<std::string const&>().size();
        std::cout << huge_lines << " lines of 1.2 MiB: rss " << rss << " KiB, heap in use " << heap << " KiB, log "
                  << held.size() << " lines, " << held_bytes / 1024 << " KiB\n";
        invoke(app, "stop_server");
        wait_until([&] { return invoke(app, "get_snapshot").value["status"] == "idle"; }, std::chrono::seconds(20));
    }
    std::error_code ec;
    fs::remove_all(data, ec);
    return 0;
}
