/*
 * Supports the shared Core. It gives wire names for the status enums and keeps per-file write
 * locks for server.properties. It applies remote-server record edits and also copies each edit to
 * every live edit log. Helpers read the selected server and token under the state lock, and
 * ConsoleWrite passes one status from a writer to a waiting coroutine. A completion callback from
 * the app is turned into an awaitable.
 */
#include "core/core.hpp"

#include <algorithm>
#include <unordered_set>

namespace tarnwick {

char const* to_string(ServerStatus s)
{
    switch (s) {
    case ServerStatus::Idle:
        return "idle";
    case ServerStatus::Starting:
        return "starting";
    case ServerStatus::Running:
        return "running";
    case ServerStatus::Stopping:
        return "stopping";
    }
    // A value outside the enumerators, for example one made by a cast, is reported as "idle".
    return "idle";
}

char const* to_string(SessionState s)
{
    switch (s) {
    case SessionState::Unconfigured:
        return "unconfigured";
    case SessionState::SignedOut:
        return "signedOut";
    case SessionState::Loading:
        return "loading";
    case SessionState::Offline:
        return "offline";
    case SessionState::SignedIn:
        return "signedIn";
    }
    return "signedOut";
}

char const* to_string(TunnelStatus s)
{
    switch (s) {
    case TunnelStatus::Off:
        return "off";
    case TunnelStatus::Connecting:
        return "connecting";
    case TunnelStatus::Connected:
        return "connected";
    case TunnelStatus::Error:
        return "error";
    }
    return "off";
}

// The edit is applied to the live list first, then appended to each edit log that is still alive.
// Expired logs are erased before the loop, so they do not pile up.
void edit_remote_servers(CoreState& state, RecordEdit edit)
{
    edit(state.remote_servers);
    std::erase_if(state.record_edits, [](auto const& weak) { return weak.expired(); });
    for (auto const& weak : state.record_edits) {
        if (auto edits = weak.lock())
            edits->edits.push_back(edit);
    }
}

RecordEdit upsert_record(account::RemoteServer record)
{
    return [record = std::move(record)](std::vector<account::RemoteServer>& records) {
        auto it = std::find_if(records.begin(), records.end(), [&](auto const& r) { return r.id == record.id; });
        if (it == records.end()) {
            records.push_back(record);
            return;
        }
        *it = record;
        // Any further record of the id goes too, so the list keeps one entry per id whatever it held.
        auto next = std::next(it);
        records.erase(
            std::remove_if(next, records.end(), [&](auto const& r) { return r.id == record.id; }), records.end());
    };
}

RecordEdit erase_record(std::int64_t id)
{
    return [id](std::vector<account::RemoteServer>& records) {
        std::erase_if(records, [id](auto const& r) { return r.id == id; });
    };
}

void drop_repeated_ids(std::vector<account::RemoteServer>& records)
{
    std::unordered_set<std::int64_t> seen;
    // Keeps the first record of each id, because insert fails for one already seen: ids [3, 5, 3]
    // become [3, 5].
    std::erase_if(records, [&seen](auto const& r) { return !seen.insert(r.id).second; });
}

Core::Core(Parts parts, CoreState initial)
    : app(std::move(parts.app))
    , executor(std::move(parts.executor))
    , blocking(*parts.blocking)
    , data_dir(std::move(parts.data_dir))
    , http(std::move(parts.http))
    , relay_api(std::move(parts.relay_api))
    , endpoints(std::move(parts.endpoints))
    , total_memory_mb(parts.total_memory_mb)
    , timings(parts.timings)
    , state(std::move(initial))
{
}

AsyncMutex& Core::properties_writes(fs::path const& file)
{
    std::error_code ec;
    // Two spellings of one file, such as "a/./server.properties" and "a/server.properties",
    // resolve to the same key and share one mutex. If resolving fails, the absolute, lexically
    // normal path is used.
    auto resolved = fs::weakly_canonical(file, ec);
    auto key = (ec ? fs::absolute(file, ec).lexically_normal() : resolved).string();
    // The unique_ptr keeps each mutex at a fixed address when the map rehashes, so the returned
    // reference stays valid while its entry is kept.
    std::lock_guard lk(m_properties_mutex);
    auto& slot = m_properties_writes[key];
    if (!slot)
        slot = std::make_unique<AsyncMutex>();
    return *slot;
}

awaitable<Result<server::ServerConfig>> selected_server(Core& core)
{
    auto s = co_await core.state.lock();
    // No selection and a selected id missing from the list are refused with different texts.
    if (!s->selected_id)
        co_return fail("서버를 먼저 골라 주세요");
    for (auto const& c : s->servers) {
        if (c.id == *s->selected_id)
            co_return c;
    }
    co_return fail("이 PC에 설치되지 않은 서버예요");
}

awaitable<Result<std::string>> session_token(Core& core)
{
    auto s = co_await core.state.lock();
    if (!s->token)
        co_return fail("먼저 로그인해 주세요");
    co_return *s->token;
}

void ConsoleWrite::finish(Status status)
{
    {
        std::lock_guard lk(m_mutex);
        // Only the first finish records a status; later calls return without notifying.
        if (m_status)
            return;
        m_status = std::move(status);
    }
    // The notification is sent after the lock is released, and the status it announces is already
    // set.
    m_done.notify_one();
}

awaitable<Status> ConsoleWrite::wait()
{
    co_await m_done.wait();
    std::lock_guard lk(m_mutex);
    co_return *m_status;
}

awaitable<Status> reveal_folder(Core& core, fs::path folder)
{
    // The app may call back on any thread, so the result is posted to the handler's associated
    // executor, which is `core.executor` by default. The shared_ptr lets the callback be copied
    // while the move-only handler is invoked once.
    auto initiate = [&core, folder = std::move(folder)](auto handler) {
        auto ex = asio::get_associated_executor(handler, core.executor);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        core.app->reveal_folder(folder, [h, ex](Status status) {
            asio::post(ex, [h, status = std::move(status)]() mutable { std::move (*h)(std::move(status)); });
        });
    };
    co_return co_await asio::async_initiate<decltype(use_awaitable), void(Status)>(initiate, use_awaitable);
}

// Runs the task on the core executor and passes an exception that escapes it to `report_escape`.
void spawn_detached(Core& core, awaitable<void> task) { asio::co_spawn(core.executor, std::move(task), report_escape); }

} // namespace tarnwick
