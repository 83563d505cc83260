#pragma once

#include "commands/app.hpp"
#include "commands/commands.hpp"
#include "core/shell.hpp"
#include "util/async.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::test {

// A fresh temporary folder per test, removed afterwards.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    fs::path const& path() const { return m_path; }
    fs::path operator/(std::string const& name) const { return m_path / name; }
    void write(std::string const& relative, std::string_view bytes) const;

private:
    fs::path m_path;
};

// How long a test waits for something that must come before it calls it a hang: far longer than any wait needs
// on a loaded machine, since the test run's own per-test time limit is what ends a real hang. 60 s, five times
// that in the sanitizer build (whose code runs several times slower); TARNWICK_TEST_HANG_GUARD_SECONDS, a whole
// number from 1, sets it instead.
std::chrono::milliseconds hang_guard();

// Polls `pred` until it holds or the time is up (by default when a hang is assumed).
bool wait_for(std::function<bool()> const& pred, std::chrono::milliseconds limit = hang_guard());

// A process id that no process can have (above the system's limit), for temporary files of a crashed run.
long dead_pid();

// Sets a file's change time `age` into the past (not following a link).
void make_old(fs::path const& path, std::chrono::seconds age = std::chrono::hours(1));

// A file's whole text, or "<missing>" when it cannot be read, for comparing in assertions.
std::string text_or_missing(fs::path const& path);

// Whether the path is the empty lock file that world operations and a running server keep in a server folder
// (see server/folder_lock.hpp): it holds nothing of the user's, so the tree comparisons below leave it out.
bool is_world_lock(fs::path const& path);

// Every entry below a folder by its relative path, links never entered: a file's bytes, a link's "-> TARGET",
// a folder "<folder>". Two of them compare whole trees in assertions.
std::map<std::string, std::string> file_tree(fs::path const& root);

// Captures what the process writes to standard error while alive.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture() { restore(); }
    // Everything written so far; the capture goes on.
    std::string peek();
    // Everything written, after ending the capture.
    std::string text();

private:
    void restore();
    int m_saved { -1 };
    FILE* m_file { nullptr };
};

// A shell that records what the core asks of it.
class RecordingShell : public Shell {
public:
    struct Event {
        std::string name;
        std::string payload;
    };

    void emit(std::string_view event, std::string payload) override;
    void reveal_folder(fs::path const& folder, std::function<void(Status)> done) override;
    void exit_loop(int code) override;
    // The installation a self-update replaces: none unless a test names one.
    Result<fs::path> installed_executable() override;
    // Recorded instead of starting anything; fails (still recorded) once `fail_restart_with` was called.
    Status restart(fs::path const& executable) override;

    std::vector<Event> events() const;
    std::vector<std::string> events_named(std::string_view name) const;
    void clear_events();
    std::vector<fs::path> revealed() const;
    void fail_reveal_with(std::string text);
    void set_installed_executable(fs::path executable);
    std::vector<fs::path> restarts() const;
    void fail_restart_with(std::string text);

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::vector<fs::path> m_revealed;
    std::optional<std::string> m_reveal_failure;
    std::optional<fs::path> m_installed;
    std::vector<fs::path> m_restarts;
    std::optional<std::string> m_restart_failure;
};

// Runs a coroutine on the executor and waits for its result.
template <typename T> T run_sync(asio::any_io_executor ex, awaitable<T> task)
{
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(ex, std::move(task), [&promise](std::exception_ptr e, auto... value) {
        if (e)
            promise.set_exception(e);
        else
            promise.set_value(std::move(value)...);
    });
    return future.get();
}

inline void run_sync(asio::any_io_executor ex, awaitable<void> task)
{
    std::promise<void> promise;
    auto future = promise.get_future();
    asio::co_spawn(ex, std::move(task), [&promise](std::exception_ptr e) {
        if (e)
            promise.set_exception(e);
        else
            promise.set_value();
    });
    future.get();
}

// run_sync for results without a default value (Asio's hand-back needs one): wrapped in an optional.
template <typename T> Result<T> run_result(asio::any_io_executor ex, awaitable<Result<T>> task)
{
    auto wrapped
        = [](awaitable<Result<T>> t) -> awaitable<std::optional<Result<T>>> { co_return co_await std::move(t); };
    return *run_sync(ex, wrapped(std::move(task)));
}

// Whether a console's last line is `line`, a trailing echo of `command` ("> command") set aside: the line that
// ends a run comes a moment after the idle status, and the echo of a command that ended the run may follow it.
bool ends_with_line(std::vector<std::string> logs, std::string const& line, std::string const& command = {});

// Stores a session token in a data folder as the program stores it, for an app started on it afterwards.
void store_session_token(fs::path const& data_dir, std::string const& token = "tok");

// An App on a sandbox data folder with a recording shell; `invoke` calls a command and waits for its answer.
class TestApp {
public:
    explicit TestApp(fs::path data_dir, std::optional<std::string> api_base = std::string(), Endpoints endpoints = {},
        Timings timings = {}, HttpClientOptions http = {});
    CommandReply invoke(std::string const& name, json args = json::object());
    // For an app started on a folder with a stored session token (store_session_token): waits for the start-up
    // account refresh to end with its one `state` event, then forgets the events so far. A token put into the
    // state after the start instead would race that refresh, which could then ask the relay and send its
    // `state` in the middle of what a test looks at, or overwrite what the test set.
    bool wait_for_start_up_refresh();
    App& app() { return *m_app; }
    Core& core() { return *m_app->core(); }
    RecordingShell& shell() { return *m_shell; }

private:
    std::shared_ptr<RecordingShell> m_shell;
    std::unique_ptr<App> m_app;
};

} // namespace tarnwick::test
