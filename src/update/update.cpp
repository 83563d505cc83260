#include "update/update.hpp"

#include "core/snapshot.hpp"
#include "update/updater.hpp"
#include "util/json.hpp"

namespace tarnwick::update {

// FIXME: awaited calls are made in statements of their own: GCC 12 destroys some co_await temporaries twice.

namespace {

    fs::path attempt_path(fs::path const& data_dir) { return data_dir / "update-attempt.json"; }

    // The install swapped the new tree in, but the program could not be started again.
    constexpr char const* new_version_in_place = "새 버전을 설치했어요. 프로그램을 다시 시작하면 적용돼요";

    awaitable<void> finish_install(Core& core)
    {
        {
            auto s = co_await core.state.lock();
            s->update_installing = false;
        }
        co_await emit_state(core);
    }

    // Steps 3 to 5 of an install up to the swap: check, record the attempt, download, verify, swap. Answers the
    // installed executable to start next; any failure is the cause.
    awaitable<Result<fs::path>> run_install(CorePtr core, std::uint64_t attempt)
    {
        CO_TRY_ASSIGN(auto updater, Updater::build(*core));
        CO_TRY_ASSIGN(auto offered, co_await updater.check());
        if (!offered)
            co_return fail("이미 최신 버전이에요");
        auto release = std::move(*offered);

        // The record must exist before the download starts; failing to write it does not stop the install.
        auto record = Attempt { release.version, seconds_since_epoch().value_or(0) };
        auto write_record = [data_dir = core->data_dir, record] { return write_attempt(data_dir, record); };
        auto writing = run_blocking(core->blocking, std::move(write_record));
        [[maybe_unused]] auto written = co_await std::move(writing);

        auto counter = std::make_shared<ProgressCounter>();
        DownloadProgress progress = [core, counter, attempt](std::size_t chunk, std::optional<std::uint64_t> total) {
            // Called on one transfer's thread at a time, so the counter needs no lock; the report does not wait.
            if (auto percent = counter->add(chunk, total))
                spawn_detached(*core, store_update_progress(core, attempt, *percent));
        };
        auto downloading = updater.download(std::move(release), std::move(progress));
        CO_TRY_ASSIGN(auto package, co_await std::move(downloading));
        auto executable = package.executable;
        auto installing = updater.install(std::move(package));
        CO_TRY_STATUS(co_await std::move(installing));
        co_return executable;
    }

} // namespace

std::string attempt_json(Attempt const& attempt)
{
    json v = json::object();
    v["version"] = attempt.version;
    v["at"] = attempt.at;
    return dump_compact(v);
}

std::optional<Attempt> read_attempt(fs::path const& data_dir)
{
    auto text = read_file(attempt_path(data_dir));
    if (!text)
        return std::nullopt;
    auto parsed = parse_json_strict(*text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto version = parsed->find("version");
    auto at = parsed->find("at");
    if (version == parsed->end() || !version->is_string() || at == parsed->end() || !at->is_number_unsigned())
        return std::nullopt;
    return Attempt { version->get<std::string>(), at->get<std::uint64_t>() };
}

Status write_attempt(fs::path const& data_dir, Attempt const& attempt)
{
    // The program's own record, made whole each time: a link in its place is replaced, not written through.
    return write_file_atomic(attempt_path(data_dir), attempt_json(attempt), FileMode::Normal, AtLink::Replace);
}

std::optional<std::uint64_t> seconds_since_epoch()
{
    auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    if (since.count() < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(since.count());
}

bool recently_attempted(
    std::optional<Attempt> const& record, std::string const& version, std::optional<std::uint64_t> now)
{
    if (!record || record->version != version)
        return false;
    if (!now)
        return true;
    auto elapsed = *now > record->at ? *now - record->at : 0;
    return elapsed < static_cast<std::uint64_t>(repeat_window.count());
}

std::optional<std::uint32_t> ProgressCounter::add(std::uint64_t chunk, std::optional<std::uint64_t> total)
{
    m_received += chunk;
    if (!total || *total == 0)
        return std::nullopt;
    // In 128 bits: received × 100 must not wrap for any 64-bit length.
    auto uncapped = static_cast<unsigned __int128>(m_received) * 100 / *total;
    auto capped = static_cast<std::uint32_t>(uncapped > 100 ? 100 : uncapped);
    if (capped >= m_last + 2 || (uncapped >= 100 && m_last != 100)) {
        m_last = capped;
        return capped;
    }
    return std::nullopt;
}

awaitable<Result<std::optional<std::string>>> check_for_update(Core& core)
{
    auto updater = Updater::build(core);
    if (!updater)
        co_return std::move(updater).failure().wrap("업데이트를 확인하지 못했어요");
    auto offered = co_await updater->check();
    if (!offered)
        co_return std::move(offered).failure().wrap("업데이트를 확인하지 못했어요");
    std::optional<std::string> version;
    if (*offered)
        version = (*offered)->version;
    {
        auto s = co_await core.state.lock();
        s->update_version = version;
    }
    co_await emit_state(core);
    co_return version;
}

awaitable<Status> install_app_update(CorePtr core)
{
    std::uint64_t attempt = 0;
    {
        auto s = co_await core->state.lock();
        if (s->status != ServerStatus::Idle || s->busy)
            co_return fail("서버를 끈 뒤에 업데이트할 수 있어요");
        if (s->update_installing)
            co_return fail("이미 업데이트하는 중이에요");
        s->update_installing = true;
        s->update_percent.reset();
        attempt = ++s->update_attempt;
    }
    co_await emit_state(*core);

    auto installing = run_install(core, attempt);
    auto installed = co_await std::move(installing);
    if (!installed) {
        co_await finish_install(*core);
        co_return std::move(installed).failure().wrap("업데이트하지 못했어요");
    }
    // The new tree is in place and this program is no longer the installed one. `installing` stays set until
    // the program ends, so nothing (a server start, another install) begins in the moments before it does.
    auto restarted = core->app->restart(*installed);
    if (!restarted) {
        // Nothing was started: this run goes on, and the next start runs the new version.
        co_await finish_install(*core);
        co_return std::move(restarted).failure().wrap(new_version_in_place);
    }
    co_return Status {};
}

awaitable<void> store_update_progress(CorePtr core, std::uint64_t attempt, std::uint32_t percent)
{
    auto fraction = static_cast<float>(percent) / 100.0f;
    {
        // Reports run detached and may take the lock out of order: a late 98 % must not replace 100 %, and a
        // report of an earlier install must not stand for this one.
        auto s = co_await core->state.lock();
        if (s->update_attempt != attempt)
            co_return;
        if (!s->update_percent || *s->update_percent < fraction)
            s->update_percent = fraction;
    }
    co_await emit_state(*core);
}

awaitable<void> auto_update_loop(CorePtr core)
{
    bool first = true;
    for (;;) {
        auto offered = co_await check_for_update(*core);
        if (first && offered && *offered) {
            auto read_record = [data_dir = core->data_dir] { return read_attempt(data_dir); };
            auto reading = run_blocking(core->blocking, std::move(read_record));
            auto record = co_await std::move(reading);
            if (!recently_attempted(record, **offered, seconds_since_epoch())) {
                auto installing = install_app_update(core);
                [[maybe_unused]] auto installed = co_await std::move(installing);
            }
        }
        first = false;
        co_await sleep_for(core->timings(loop_period));
    }
}

void start_update_loop(CorePtr const& core) { spawn_detached(*core, auto_update_loop(core)); }

} // namespace tarnwick::update
