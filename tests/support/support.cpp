/*
 * Shared test helpers: per-test sandboxes, polling bounded by hang_guard, file-tree inspection,
 * standard-error capture, a Shell that records calls, and TestApp, which runs an App on a sandbox
 * and turns its answer-by-callback command dispatch into blocking calls. RecordingShell keeps
 * every recorded list under one mutex, so core threads can record while the test thread reads
 * copies.
 */
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace tarnwick::test {

Sandbox::Sandbox()
{
    std::random_device rd;
    auto base = fs::temp_directory_path() / "tarnwick-tests";
    fs::create_directories(base);
    // create_directory returns false when the name already exists, so the loop draws new random
    // names until it makes a folder of its own.
    for (;;) {
        m_path = base / ("t" + std::to_string(rd()));
        if (fs::create_directory(m_path))
            break;
    }
}

Sandbox::~Sandbox()
{
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_path, ec);
}

void Sandbox::write(std::string const& relative, std::string_view bytes) const
{
    auto p = m_path / relative;
    // Parent folders are made first, so a nested path such as "a/b/c.json" works in an empty
    // sandbox.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

#ifdef TARNWICK_TEST_SANITIZED
    constexpr int hang_guard_build_factor = 5;
#else
    constexpr int hang_guard_build_factor = 1;
#endif

} // namespace

std::chrono::milliseconds hang_guard()
{
    // Worked out once, on the first call; later changes to the variable have no effect.
    static std::chrono::milliseconds const guard = [] {
        if (char const* text = std::getenv("TARNWICK_TEST_HANG_GUARD_SECONDS")) {
            char* end = nullptr;
            auto seconds = std::strtol(text, &end, 10);
            // Only text made wholly of digits within 1..86400 is taken: "30" gives 30000 ms, while
            // "30s", "" or "0" print the warning and fall through to the default.
            if (end != text && *end == '\0' && seconds > 0 && seconds <= 86400)
                return std::chrono::milliseconds(std::chrono::seconds(seconds));
            std::fprintf(stderr, "TARNWICK_TEST_HANG_GUARD_SECONDS is not a whole number of seconds: %s\n", text);
        }
        // 60000 ms normally, 300000 ms with the sanitizer factor of 5.
        return std::chrono::milliseconds(std::chrono::seconds(60) * hang_guard_build_factor);
    }();
    return guard;
}

bool wait_for(std::function<bool()> const& pred, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        // Polls every 5 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts; a zero limit checks exactly once.
    return pred();
}

long dead_pid()
{
    long limit = 4194304; // the largest limit the system allows
    // With pid_max reading 32768 the result is 32769; text that is not a number makes std::stol
    // throw.
    if (auto text = read_file("/proc/sys/kernel/pid_max"))
        limit = std::stol(*text);
    return limit + 1;
}

void make_old(fs::path const& path, std::chrono::seconds age)
{
    // times[0] is the access time and times[1] the modification time; both become now minus `age`,
    // e.g. an hour ago by default.
    struct timespec times[2] {};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(age.count());
    times[1] = times[0];
    // AT_SYMLINK_NOFOLLOW changes a link itself rather than what it points to.
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string text_or_missing(fs::path const& path)
{
    auto r = read_file(path);
    return r ? *r : std::string("<missing>");
}

bool is_world_lock(fs::path const& path)
{
    std::error_code ec;
    // symlink_status keeps a link with this name from counting; with error codes, unreadable
    // entries give false instead of throwing.
    return path.filename() == ".tarnwick.lock" && fs::is_regular_file(fs::symlink_status(path, ec))
        && fs::file_size(path, ec) == 0;
}

std::map<std::string, std::string> file_tree(fs::path const& root)
{
    std::map<std::string, std::string> out;
    // The iterator does not follow links to folders by default, so such links are listed but never
    // entered.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto relative = it->path().lexically_relative(root).string();
        if (is_world_lock(it->path()))
            continue;
        // Checked before is_directory, which follows links; a link to a folder is therefore
        // recorded as its target.
        if (it->is_symlink())
            out[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[relative] = "<folder>";
        else
            out[relative] = text_or_missing(it->path());
    }
    return out;
}

StderrCapture::StderrCapture()
{
    // Flushes first so text buffered before the capture still goes to the real standard error.
    std::fflush(stderr);
    // Keeps the original descriptor so restore can put it back.
    m_saved = ::dup(STDERR_FILENO);
    m_file = std::tmpfile();
    ::dup2(::fileno(m_file), STDERR_FILENO);
}

std::string StderrCapture::peek()
{
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    off_t offset = 0;
    for (;;) {
        // pread reads from an explicit offset without moving the shared file offset, so later
        // writes keep appending and peek can be called again.
        auto n = ::pread(::fileno(m_file), buf, sizeof buf, offset);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

std::string StderrCapture::text()
{
    // Restoring first flushes pending output into the file and ends the capture, so nothing
    // written afterwards is included.
    restore();
    return peek();
}

void StderrCapture::restore()
{
    // m_saved becomes -1 after the first restore, so text() followed by the destructor restores
    // only once.
    if (m_saved >= 0) {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
}

void RecordingShell::emit(std::string_view event, std::string payload)
{
    std::lock_guard lk(m_mutex);
    m_events.push_back({ std::string(event), std::move(payload) });
}

void RecordingShell::reveal_folder(fs::path const& folder, std::function<void(Status)> done)
{
    Status status;
    {
        std::lock_guard lk(m_mutex);
        m_revealed.push_back(folder);
        if (m_reveal_failure)
            status = fail(*m_reveal_failure);
    }
    // The callback runs after the lock is released, so it may call back into the shell without
    // blocking on m_mutex.
    done(std::move(status));
}

// Does nothing, so a core asking to exit leaves the test process running.
void RecordingShell::exit_loop(int) { }

std::vector<RecordingShell::Event> RecordingShell::events() const
{
    std::lock_guard lk(m_mutex);
    // Returns a copy taken under the lock, so the caller can iterate while the core keeps
    // emitting.
    return m_events;
}

void RecordingShell::clear_events()
{
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

std::vector<std::string> RecordingShell::events_named(std::string_view name) const
{
    std::lock_guard lk(m_mutex);
    std::vector<std::string> out;
    for (auto const& e : m_events) {
        if (e.name == name)
            out.push_back(e.payload);
    }
    return out;
}

std::vector<fs::path> RecordingShell::revealed() const
{
    std::lock_guard lk(m_mutex);
    return m_revealed;
}

void RecordingShell::fail_reveal_with(std::string text)
{
    std::lock_guard lk(m_mutex);
    m_reveal_failure = std::move(text);
}

Result<fs::path> RecordingShell::installed_executable()
{
    std::lock_guard lk(m_mutex);
    // Fails until set_installed_executable has been called.
    if (!m_installed)
        return fail("the test program is not an installation");
    return *m_installed;
}

Status RecordingShell::restart(fs::path const& executable)
{
    std::lock_guard lk(m_mutex);
    // Recorded before the failure check, so a failed restart is still listed.
    m_restarts.push_back(executable);
    if (m_restart_failure)
        return fail(*m_restart_failure);
    return {};
}

void RecordingShell::fail_restart_with(std::string text)
{
    std::lock_guard lk(m_mutex);
    m_restart_failure = std::move(text);
}

void RecordingShell::set_installed_executable(fs::path executable)
{
    std::lock_guard lk(m_mutex);
    m_installed = std::move(executable);
}

std::vector<fs::path> RecordingShell::restarts() const
{
    std::lock_guard lk(m_mutex);
    return m_restarts;
}

TestApp::TestApp(fs::path data_dir, std::optional<std::string> api_base, Endpoints endpoints, Timings timings,
    HttpClientOptions http)
    : m_shell(std::make_shared<RecordingShell>())
    , m_app(std::make_unique<App>(m_shell, 4))
{
    // The update loop starts with every app: tests never ask the real release site.
    if (endpoints.updates == Endpoints {}.updates)
        endpoints.updates.clear();
    auto status
        = m_app->setup({ data_dir.string(), std::move(api_base) }, std::move(endpoints), timings, std::move(http));
    // The diagnostic is read only when setup failed.
    EXPECT_TRUE(status.ok()) << (status ? "" : status.failure().diagnostic());
}

bool TestApp::wait_for_start_up_refresh()
{
    // On timeout the events are kept and false is returned.
    if (!wait_for([&] { return !m_shell->events_named("state").empty(); }))
        return false;
    m_shell->clear_events();
    return true;
}

bool ends_with_line(std::vector<std::string> logs, std::string const& line, std::string const& command)
{
    // Example: logs {"Done", "> stop"} with line "Done" and command "stop" gives true; only one
    // trailing echo is set aside, and `logs` is a copy, so the caller's vector is untouched.
    if (!command.empty() && !logs.empty() && logs.back() == "> " + command)
        logs.pop_back();
    return !logs.empty() && logs.back() == line;
}

void store_session_token(fs::path const& data_dir, std::string const& token)
{
    fs::create_directories(data_dir);
    // The file holds {"token":"<token>"}.
    auto status = write_file_atomic(data_dir / "account.json", json { { "token", token } }.dump());
    EXPECT_TRUE(status.ok()) << (status ? "" : status.failure().diagnostic());
}

CommandReply TestApp::invoke(std::string const& name, json args)
{
    std::promise<CommandReply> promise;
    auto future = promise.get_future();
    // The callback may run on another thread; invoke waits in future.get() until it has set the
    // reply, so the local promise outlives it, and waits without limit if no reply comes.
    dispatch_command(*m_app, name, std::move(args), [&promise](CommandReply r) { promise.set_value(std::move(r)); });
    return future.get();
}

} // namespace tarnwick::test
