/*
 * Takes world backups around a running game and deletes backup files. Each backup claims `busy`
 * under the core lock, then takes a shared hold on the server folder, runs the archive on the
 * blocking pool, then drops the hold before clearing `busy`. While the game runs, its saving is
 * paused with "save-off" and "save-all flush", and the archive waits for the game's saved signal.
 * The saving is resumed with "save-on" afterwards, whatever the archive came to. The timer task
 * and the stop hook use this same path with the reason "auto", and they report only through log
 * lines.
 */
#include "world/online.hpp"

#include "core/log.hpp"
#include "core/server_config.hpp"
#include "server/console.hpp"
#include "world/backups.hpp"
#include "world/folders.hpp"

#include <cerrno>
#include <unistd.h>

namespace tarnwick::world {

namespace {

    using namespace asio::experimental::awaitable_operators;

    // `elapsed` is counted by adding `tick_seconds` once per tick, so this must stay equal to
    // `tick` in seconds, or the hours are miscounted.
    constexpr auto tick = std::chrono::milliseconds(30'000);
    constexpr std::uint64_t tick_seconds = 30;
    constexpr auto save_limit = std::chrono::milliseconds(60'000);

    std::vector<std::string> lines(std::initializer_list<char const*> texts) { return { texts.begin(), texts.end() }; }

    awaitable<void> release_busy(Core& core)
    {
        auto s = co_await core.state.lock();
        s->busy = false;
    }

    // The write (none when `refused` says why not) and, for "auto" archives, the prune that follows it whatever
    // the write came to.
    Result<BackupOutcome> backup_job(fs::path const& folder, std::optional<std::string> const& reason,
        std::uint32_t keep, asio::thread_pool& pool, std::optional<Failure> refused = std::nullopt)
    {
        // A refusal stands in for the write, so no archive is made, but the prune below still
        // runs.
        auto outcome = refused ? Result<BackupOutcome>(std::move(*refused)) : write_backup(folder, reason, pool);
        // An empty `reason` compares unequal here, so only "auto" archives are pruned.
        if (reason == "auto")
            prune_auto_backups(folder, keep);
        return outcome;
    }

} // namespace

awaitable<Status> online_backup(CorePtr core, std::optional<std::string> reason)
{
    fs::path folder;
    std::uint32_t keep = 0;
    {
        auto s = co_await core->state.lock();
        // Every refusal comes before `busy` is set, so none of these early returns has anything to
        // undo.
        if (s->status != ServerStatus::Running)
            co_return fail("서버가 켜져 있지 않아요");
        if (s->busy)
            co_return fail("다른 작업이 진행 중이에요");
        if (!s->running_id)
            co_return fail("켜져 있는 서버가 없어요");
        auto it
            = std::find_if(s->servers.begin(), s->servers.end(), [&](auto const& c) { return c.id == *s->running_id; });
        if (it == s->servers.end())
            co_return fail("서버 정보를 찾지 못했어요");
        // From here on, every return path must go through `release_busy`.
        s->busy = true;
        folder = server::server_folder(core->data_dir, *it);
        keep = it->auto_backup_keep;
    }
    // Another copy of the program restoring this folder meanwhile would give an archive of half a world. The
    // running server's own hold is shared: its process holds the folder for as long as the game runs.
    auto locked = co_await server::hold_server_folder(*core, folder);
    if (!locked) {
        co_await release_busy(*core);
        co_return std::move(locked).failure();
    }
    auto hold = std::move(*locked);

    // The place among the waiters is taken before the game is asked, so an answer printed at once counts.
    auto ticket = core->world_saved.enroll();
    auto pause = lines({ "save-off", "save-all flush" });
    auto sent = co_await server::send_console_lines(*core, std::move(pause), {});
    // The ticket is withdrawn on every path, so the waiter list never keeps a dead entry.
    if (!sent) {
        ticket.withdraw();
        co_await release_busy(*core);
        co_return sent;
    }

    // Index 0 is the game's saved signal and index 1 is the timer, so a silent game ends the wait
    // after the save limit, 60 s before `timings`.
    auto waited = co_await (core->world_saved.wait(ticket) || sleep_for(core->timings(save_limit)));
    ticket.withdraw();
    std::optional<Failure> refused;
    if (waited.index() == 1) {
        // Without the game's word the files on disk may be half written: such an archive is no backup. The
        // automatic backups are still pruned, as after any attempt.
        refused = fail("서버가 월드 저장을 끝내지 않아 백업하지 못했어요",
            "no \"Saved the game\" nor \"Saved the world\" within 60 s");
    }
    auto& pool = core->blocking;
    // The folder, reason and refusal are captured by value because the job runs on another thread,
    // while the pool is referenced.
    auto job = [folder, reason, keep, refused, &pool] { return backup_job(folder, reason, keep, pool, refused); };
    auto outcome = co_await run_job<BackupOutcome>(*core, std::move(job));

    auto resume = lines({ "save-on" });
    // This is sent even after a failed or refused archive, so the game never stays with saving
    // off; its own failure is ignored.
    [[maybe_unused]] auto resumed = co_await server::send_console_lines(*core, std::move(resume), {});
    // The hold goes first, then `busy`, in the order `end_world_operation` keeps.
    hold.reset();
    co_await release_busy(*core);
    if (outcome)
        co_await log_left_out(*core, outcome->left_out);

    if (!outcome)
        co_return std::move(outcome).failure();
    // No file name with no failure means there was no world to archive.
    if (!outcome->file_name)
        co_return fail("아직 월드가 없어요");
    co_await push_log(*core, "[Tarnwick] 월드를 백업했어요");
    co_return Status {};
}

awaitable<Status> world_backup(CorePtr core)
{
    ServerStatus status;
    {
        auto s = co_await core->state.lock();
        status = s->status;
    }
    // A running server gets the online path with no reason, so nothing is pruned.
    if (status == ServerStatus::Running)
        co_return co_await online_backup(core, std::nullopt);

    CO_TRY_ASSIGN(auto operation, co_await begin_world_operation(*core));
    auto& pool = core->blocking;
    // The server is stopped, so the files are archived without pausing the game.
    auto job = [path = operation.folder, &pool] { return write_backup(path, std::nullopt, pool); };
    auto outcome = co_await run_job<BackupOutcome>(*core, std::move(job));
    co_await end_world_operation(*core, operation);
    if (outcome)
        co_await log_left_out(*core, outcome->left_out);
    if (!outcome)
        co_return std::move(outcome).failure();
    if (!outcome->file_name)
        co_return fail("아직 월드가 없어요. 서버를 한 번 켜면 월드가 만들어져요");
    co_return Status {};
}

awaitable<void> auto_backup_task(CorePtr core, std::int64_t server_id)
{
    std::uint64_t run = 0;
    {
        auto s = co_await core->state.lock();
        // This is a snapshot of the run: a later start changes `run_counter`, and this task ends
        // at its next tick.
        run = s->run_counter;
    }
    std::uint64_t elapsed = 0;
    for (;;) {
        co_await sleep_for(core->timings(tick));
        std::uint32_t hours = 0;
        {
            auto s = co_await core->state.lock();
            if (s->run_counter != run || s->status != ServerStatus::Running)
                co_return;
            auto it
                = std::find_if(s->servers.begin(), s->servers.end(), [&](auto const& c) { return c.id == server_id; });
            // A server no longer in the list leaves `hours` at 0, which acts like turning the
            // timer off.
            if (it != s->servers.end())
                hours = it->auto_backup_hours;
        }
        // Resetting here means a timer turned back on counts a full interval from then.
        if (hours == 0) {
            elapsed = 0;
            continue;
        }
        elapsed += tick_seconds;
        // With hours = 2 the limit is 7200 s, so the backup comes on the 240th tick.
        if (elapsed < std::uint64_t { hours } * 3600)
            continue;
        // This is reset before the attempt, so a failed backup is next tried a whole interval
        // later, not at every tick.
        elapsed = 0;
        std::optional<std::string> reason = "auto";
        auto done = co_await online_backup(core, std::move(reason));
        if (!done)
            co_await push_log(*core, "[Tarnwick] 자동 백업을 만들지 못했어요");
    }
}

void start_auto_backup_timer(CorePtr core, std::int64_t server_id)
{
    // The reference is taken before `core` is moved into the task's arguments, and the shared
    // pointer moved into the task keeps the core alive.
    auto& c = *core;
    spawn_detached(c, auto_backup_task(std::move(core), server_id));
}

awaitable<void> backup_on_stop(CorePtr core, std::int64_t server_id)
{
    fs::path folder;
    std::uint32_t keep = 0;
    {
        auto s = co_await core->state.lock();
        auto it = std::find_if(s->servers.begin(), s->servers.end(), [&](auto const& c) { return c.id == server_id; });
        // Claimed only while the slot is still idle: a quick new start must not have its world archived while
        // it loads without "save-off".
        if (it == s->servers.end() || !it->auto_backup_on_stop || s->busy || s->status != ServerStatus::Idle)
            co_return;
        // Claimed only after the checks, as in `online_backup`, so the early return needs no
        // release.
        s->busy = true;
        folder = server::server_folder(core->data_dir, *it);
        keep = it->auto_backup_keep;
    }
    // The run's hold is still there until this backup ends, and is shared.
    auto locked = co_await server::hold_server_folder(*core, folder);
    if (!locked) {
        co_await release_busy(*core);
        co_await push_log(*core, "[Tarnwick] 자동 백업을 만들지 못했어요");
        co_return;
    }
    auto& pool = core->blocking;
    auto job = [folder, keep, &pool] { return backup_job(folder, std::string("auto"), keep, pool); };
    auto outcome = co_await run_job<BackupOutcome>(*core, std::move(job));
    // The hold is dropped before `busy` is cleared, in the same order as the other paths.
    locked->reset();
    co_await release_busy(*core);
    if (outcome)
        co_await log_left_out(*core, outcome->left_out);
    if (!outcome)
        co_await push_log(*core, "[Tarnwick] 자동 백업을 만들지 못했어요");
    else if (outcome->file_name)
        co_await push_log(*core, "[Tarnwick] 끄면서 월드를 백업했어요");
}

awaitable<Status> world_delete_backup(Core& core, std::string file_name)
{
    // Only a name accepted by `parse_backup_name` is joined below `backups`.
    if (!parse_backup_name(file_name))
        co_return fail("백업 파일 이름이 올바르지 않아요");
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    auto path = server::server_folder(core.data_dir, config) / "backups" / file_name;
    // The job answers the `errno` of a failed unlink, or 0 on success, so the failure is turned
    // into text on this side.
    auto job = [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
    auto removed = co_await run_job<int>(core, std::move(job));
    // This failure is something thrown inside the job, while a nonzero answer below is the
    // system's own refusal.
    if (!removed)
        co_return std::move(removed).failure().wrap("백업 파일을 지우지 못했어요");
    if (*removed != 0)
        co_return fail("백업 파일을 지우지 못했어요", error_text({ *removed, std::system_category() }));
    co_return Status {};
}

} // namespace tarnwick::world
