/*
 * Keeps one process-wide Hooks set behind a shared_ptr that is replaced and read with atomic
 * shared_ptr operations, so installing can overlap with callers. Each forwarding function takes a
 * snapshot, calls its hook when it is set and otherwise does nothing, except java_runtime, which
 * fails.
 */
#include "server/hooks.hpp"

#include <atomic>
#include <memory>

namespace tarnwick::server::hooks {

namespace {

    // Starts as an empty set, so `installed()` never yields null and every hook is empty until
    // install_hooks runs.
    std::shared_ptr<Hooks const> g_hooks = std::make_shared<Hooks const>();

    std::shared_ptr<Hooks const> installed() { return std::atomic_load(&g_hooks); }

} // namespace

Hooks installed_hooks() { return *installed(); }

void install_hooks(Hooks hooks) { std::atomic_store(&g_hooks, std::make_shared<Hooks const>(std::move(hooks))); }

awaitable<void> start_tunnel(CorePtr core, std::int64_t server_id)
{
    // The snapshot keeps this Hooks object alive across the co_await even if install_hooks
    // replaces it meanwhile.
    auto hooks = installed();
    if (hooks->start_tunnel)
        co_await hooks->start_tunnel(std::move(core), server_id);
}

awaitable<void> stop_tunnel(Core& core)
{
    auto hooks = installed();
    if (hooks->stop_tunnel)
        co_await hooks->stop_tunnel(core);
}

void start_auto_backup_timer(CorePtr core, std::int64_t server_id)
{
    auto hooks = installed();
    if (hooks->start_auto_backup_timer)
        hooks->start_auto_backup_timer(std::move(core), server_id);
}

awaitable<void> backup_on_stop(CorePtr core, std::int64_t server_id)
{
    auto hooks = installed();
    if (hooks->backup_on_stop)
        co_await hooks->backup_on_stop(std::move(core), server_id);
}

awaitable<Result<fs::path>> java_runtime(Core& core, std::uint32_t major)
{
    auto hooks = installed();
    // Only this hook must produce a value, so an empty one fails with a reason rather than doing
    // nothing.
    if (!hooks->java_runtime)
        co_return fail("자바 설치가 완료되지 않았어요", "no Java runtime source is connected");
    co_return co_await hooks->java_runtime(core, major);
}

} // namespace tarnwick::server::hooks
