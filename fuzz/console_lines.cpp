// The game server's console output, fed line by line through the program's own line handler on a real core
// (the core of the desktop program, with the tunnel and backup hand-overs recorded instead of run). Whatever
// a line says: only `starting` ever moves, and only to `running`; the tunnel and the backup timer start
// exactly when it does; the players are distinct valid names; the log stays within its bound.

#include "server/console_lines.hpp"
#include "commands/app.hpp"
#include "core/log.hpp"
#include "fuzz_support.hpp"
#include "server/hooks.hpp"
#include "server/process.hpp"
#include "util/unicode_text.hpp"

#include <atomic>
#include <future>

using namespace tarnwick;

namespace {

class QuietShell : public Shell {
public:
    void emit(std::string_view, std::string payload) override { FUZZ_CHECK(is_utf8(payload), payload); }
    void reveal_folder(fs::path const&, std::function<void(Status)> done) override { done(fail("no file manager")); }
    void exit_loop(int) override { }
};

template <typename T> T run_sync(asio::any_io_executor executor, awaitable<T> task)
{
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(executor, std::move(task), [&promise](std::exception_ptr e, T value) {
        if (e)
            promise.set_exception(e);
        else
            promise.set_value(std::move(value));
    });
    return future.get();
}

struct Observed {
    ServerStatus status { ServerStatus::Idle };
    std::vector<std::string> players;
    std::optional<std::string> last_error;
    std::size_t logs { 0 };
};

class Harness {
public:
    Harness()
        : m_shell(std::make_shared<QuietShell>())
        , m_app(std::make_unique<App>(m_shell, 2))
    {
        // No update endpoint and no relay: the core asks nothing of the network.
        Endpoints endpoints;
        endpoints.updates.clear();
        auto data = fuzz::scratch_folder() / "data";
        auto set_up = m_app->setup({ data.string(), std::string() }, endpoints);
        FUZZ_CHECK(set_up.ok(), set_up ? "" : set_up.failure().diagnostic());

        server::hooks::Hooks hooks;
        hooks.start_tunnel = [this](CorePtr, std::int64_t) -> awaitable<void> {
            ++m_tunnel_starts;
            co_return;
        };
        hooks.start_auto_backup_timer = [this](CorePtr, std::int64_t) { ++m_timer_starts; };
        server::hooks::install_hooks(std::move(hooks));
    }

    CorePtr core() const { return m_app->core(); }

    void reset(ServerStatus status, bool quiet)
    {
        run_sync(core()->executor, [](Core& core, ServerStatus status, bool quiet) -> awaitable<int> {
            auto s = co_await core.state.lock();
            s->status = status;
            s->running_id = 1;
            s->started_at.reset();
            s->players.clear();
            s->logs.clear();
            s->last_error.reset();
            s->gamerule_answers.clear();
            if (quiet)
                s->capture_until = std::chrono::steady_clock::now() + std::chrono::hours(1);
            else
                s->capture_until.reset();
            co_return 0;
        }(*core(), status, quiet));
    }

    Observed observe()
    {
        return run_sync(core()->executor, [](Core& core) -> awaitable<Observed> {
            auto s = co_await core.state.lock();
            co_return Observed { s->status, s->players, s->last_error, s->logs.size() };
        }(*core()));
    }

    void line(std::string const& raw, bool cut)
    {
        run_sync(core()->executor, [](CorePtr core, std::string raw, bool cut) -> awaitable<int> {
            co_await server::handle_raw_line(core, server::ConsoleLine { raw, cut });
            co_return 0;
        }(core(), raw, cut));
    }

    int tunnel_starts() const { return m_tunnel_starts; }
    int timer_starts() const { return m_timer_starts; }

private:
    std::shared_ptr<QuietShell> m_shell;
    std::unique_ptr<App> m_app;
    std::atomic<int> m_tunnel_starts { 0 };
    std::atomic<int> m_timer_starts { 0 };
};

Harness& harness()
{
    static Harness* h = new Harness();
    return *h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto& h = harness();
    auto text = fuzz::as_text(data, size);
    // The first byte picks the state the lines arrive in: the status, and whether a game-rule query's quiet
    // window is open.
    std::uint8_t flags = text.empty() ? 0 : static_cast<std::uint8_t>(text.front());
    if (!text.empty())
        text.remove_prefix(1);
    h.reset(static_cast<ServerStatus>(flags & 3), (flags & 4) != 0);

    // Lines as the console reader cuts them, with a short limit so that cut lines come up too.
    server::ConsoleLines splitter(256);
    splitter.feed(text);
    std::size_t lines = 0;
    bool at_end = false;
    while (lines++ < 64) {
        auto next = splitter.next();
        if (!next) {
            if (at_end)
                break;
            at_end = true;
            next = splitter.finish();
            if (!next)
                break;
        }
        std::string raw(next->bytes);
        bool cut = next->cut;

        auto before = h.observe();
        auto tunnels = h.tunnel_starts();
        auto timers = h.timer_starts();
        h.line(raw, cut);
        auto after = h.observe();

        bool became_running = before.status == ServerStatus::Starting && after.status == ServerStatus::Running;
        FUZZ_CHECK(became_running || after.status == before.status, raw);
        FUZZ_CHECK(h.tunnel_starts() == tunnels + (became_running ? 1 : 0), raw);
        FUZZ_CHECK(h.timer_starts() == timers + (became_running ? 1 : 0), raw);
        FUZZ_CHECK(after.logs <= ConsoleLog::max_lines, raw);
        FUZZ_CHECK(!after.last_error || after.last_error == before.last_error
                || *after.last_error == server::port_taken_text(),
            raw);
        for (std::size_t i = 0; i < after.players.size(); ++i) {
            FUZZ_CHECK(server::valid_player_name(after.players[i]), after.players[i]);
            for (std::size_t j = 0; j < i; ++j)
                FUZZ_CHECK(after.players[i] != after.players[j], after.players[i]);
        }
    }
    return 0;
}
