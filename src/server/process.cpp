#include "server/process.hpp"

#include "core/log.hpp"
#include "core/snapshot.hpp"
#include "platform/process.hpp"
#include "server/folder_lock.hpp"
#include "server/hooks.hpp"
#include "util/unicode_text.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <exception>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::server {

using namespace asio::experimental::awaitable_operators;

namespace {

    constexpr std::size_t read_buffer_size = 8 * 1024;
    constexpr auto stop_grace = std::chrono::milliseconds(45000);
    // After the process has ended, how long the exit watcher lets the readers drain what the pipes still hold.
    constexpr auto drain_limit = std::chrono::milliseconds(2000);

    std::string system_text(boost::system::error_code const& ec)
    {
        if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
            return error_text({ ec.value(), std::system_category() });
        return ec.message();
    }

    // The server's standard input, owned by the run. Writes leave in the order they were queued, one at a time,
    // from a drain task that runs only while the queue holds something; no lock is held while a write waits for
    // room in the pipe.
    class PipeWriter : public ConsoleInput, public std::enable_shared_from_this<PipeWriter> {
    public:
        // Every operation on the pipe runs on one strand, so closing it never races a write in progress.
        PipeWriter(asio::any_io_executor executor, int fd)
            : m_pipe(asio::make_strand(std::move(executor)), fd)
        {
        }

        std::shared_ptr<ConsoleWrite> queue(std::string bytes) override
        {
            auto write = std::make_shared<ConsoleWrite>();
            bool start = false;
            {
                std::lock_guard lk(m_mutex);
                if (m_closed) {
                    write->finish(fail("서버 입력이 닫혀 있어요"));
                    return write;
                }
                m_queue.push_back({ std::move(bytes), write });
                start = !std::exchange(m_draining, true);
            }
            // Detached: the drain reports every write's outcome to that write's waiter and has no failure of its own;
            // an escaped exception is still written to standard error.
            if (start)
                asio::co_spawn(m_pipe.get_executor(), drain(shared_from_this()), report_escape);
            return write;
        }

        void close() override
        {
            std::deque<Item> dropped;
            {
                std::lock_guard lk(m_mutex);
                if (m_closed)
                    return;
                m_closed = true;
                dropped.swap(m_queue);
            }
            for (auto& item : dropped)
                item.write->finish(fail("서버 입력이 닫혀 있어요"));
            // Ends a write that waits for room in a pipe nobody reads any more; the drain task fails it.
            asio::post(m_pipe.get_executor(), [self = shared_from_this()] {
                boost::system::error_code ec;
                self->m_pipe.close(ec);
            });
        }

    private:
        struct Item {
            std::string bytes;
            std::shared_ptr<ConsoleWrite> write;
        };

        static awaitable<void> drain(std::shared_ptr<PipeWriter> self)
        {
            for (;;) {
                Item item;
                {
                    std::lock_guard lk(self->m_mutex);
                    if (self->m_queue.empty()) {
                        self->m_draining = false;
                        co_return;
                    }
                    item = std::move(self->m_queue.front());
                    self->m_queue.pop_front();
                }
                auto [ec, n] = co_await asio::async_write(self->m_pipe, asio::buffer(item.bytes), use_tuple);
                item.write->finish(ec ? Status(fail(system_text(ec))) : Status {});
            }
        }

        asio::posix::stream_descriptor m_pipe;
        std::mutex m_mutex; // guards the queue and the two flags
        std::deque<Item> m_queue;
        bool m_draining { false };
        bool m_closed { false };
    };

    // The two readers of one run: the exit watcher waits (briefly) until both have reached the end of their pipes,
    // so everything the server printed is in the log before the exit is reported.
    struct Readers {
        std::atomic<int> open { 2 };
        Notify drained;
        void done()
        {
            if (open.fetch_sub(1) == 1)
                drained.notify_one();
        }
    };

    bool port_is_free(std::uint16_t port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // The game server's own listener sets SO_REUSEADDR, so connections of an earlier run lingering in
        // TIME_WAIT do not keep it from binding; only another listener does. The check asks the same.
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 128) == 0;
        ::close(fd);
        return ok;
    }

    std::uint64_t now_ms()
    {
        auto ms
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
        return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }

    bool ends_with(std::string_view s, std::string_view suffix)
    {
        return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
    }

    bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

    awaitable<void> stop_timeout_task(Core& core, std::shared_ptr<Notify> kill, std::uint64_t run)
    {
        co_await sleep_for(core.timings(stop_grace));
        auto s = co_await core.state.lock();
        if (s->run_counter == run && s->status == ServerStatus::Stopping && kill)
            kill->notify_one();
    }

    awaitable<void> read_console_stream(CorePtr core, int fd, std::shared_ptr<Readers> readers)
    {
        {
            asio::posix::stream_descriptor pipe(core->executor, fd);
            std::array<char, read_buffer_size> buffer;
            ConsoleLines lines;
            for (;;) {
                auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), use_tuple);
                if (ec || n == 0)
                    break;
                lines.feed(std::string_view(buffer.data(), n));
                while (auto line = lines.next())
                    co_await handle_raw_line(core, *line);
            }
            if (auto last = lines.finish())
                co_await handle_raw_line(core, *last);
        }
        readers->done();
    }

    // `hold` is the run's lock on its server folder: kept until the process has ended and the backup on stop is
    // over, so no other copy of the program changes the world while the game or its last backup reads it.
    awaitable<void> watch_server_exit(std::shared_ptr<platform::ChildProcess> process, std::shared_ptr<Notify> kill,
        std::shared_ptr<Readers> readers, CorePtr core, std::int64_t server_id, std::shared_ptr<FolderHold> hold)
    {
        // Whatever escapes the waits below, the run's state is settled: a status of `running` must not outlive
        // the process. The exception is passed on afterwards to the task's completion handler.
        std::exception_ptr escaped;
        try {
            auto first = co_await (process->wait_exit() || kill->wait());
            if (first.index() == 1) {
                if (process->kill())
                    co_await process->wait_exit();
            }
            co_await (readers->drained.wait() || sleep_for(drain_limit));

            co_await hooks::stop_tunnel(*core);
        } catch (...) {
            escaped = std::current_exception();
            // The process may not have been reaped yet: it is ended before the slot is given back.
            process->kill();
        }
        {
            auto s = co_await core->state.lock();
            auto previous = s->status;
            s->status = ServerStatus::Idle;
            s->running_id.reset();
            if (s->stdin_writer)
                std::exchange(s->stdin_writer, nullptr)->close();
            s->kill.reset();
            s->players.clear();
            s->started_at.reset();
            if (!s->last_error) {
                if (previous == ServerStatus::Starting)
                    s->last_error = "서버가 켜지다가 멈췄어요. 콘솔 탭에서 원인을 확인해 주세요";
                else if (previous == ServerStatus::Running)
                    s->last_error = "서버가 예기치 않게 꺼졌어요";
            }
        }
        co_await push_log(*core, "[Tarnwick] 서버가 꺼졌어요");
        co_await emit_state(*core);
        if (escaped)
            std::rethrow_exception(escaped);
        co_await hooks::backup_on_stop(core, server_id);
        hold.reset();
    }

    enum class Started { Yes, CancelledByStop };

    awaitable<Result<Started>> start_server_process(CorePtr core, ServerConfig config, std::uint64_t run,
        std::shared_ptr<Notify> kill, std::shared_ptr<FolderHold> hold)
    {
        if (!port_is_free(game_port))
            co_return fail(std::to_string(game_port)
                + "번 포트를 다른 프로그램이 쓰고 있어요. 이미 켜져 있는 마인크래프트 서버가 있는지 확인해 주세요");

        auto folder = server_folder(core->data_dir, config);
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            co_return fail("서버 폴더가 없어요");

        co_await push_log(*core, "[Tarnwick] 자바를 확인하는 중…");
        // A stop during the start fires the kill signal (there is no console yet to ask), which abandons a
        // Java download at once. Wrapped in an optional: the race's variant needs default-constructible values.
        auto fetch = [](Core& c, std::uint32_t major) -> awaitable<std::optional<Result<fs::path>>> {
            co_return co_await hooks::java_runtime(c, major);
        };
        auto java_or_stop = co_await (fetch(*core, config.java_major) || kill->wait());
        if (java_or_stop.index() == 1)
            co_return Started::CancelledByStop;
        CO_TRY_ASSIGN(auto java, std::move(*std::get<0>(java_or_stop)));

        std::uint32_t memory = std::max<std::uint32_t>(config.memory_mb, 1024);
        platform::SpawnOptions options;
        options.program = java;
        options.working_dir = folder;
        options.args.push_back("-Xms" + std::to_string(std::min<std::uint32_t>(memory, 1024)) + "M");
        options.args.push_back("-Xmx" + std::to_string(memory) + "M");
        options.args.insert(options.args.end(), config.java_flags.begin(), config.java_flags.end());
        for (auto const* fixed : { "-Dfile.encoding=UTF-8", "-Dstdout.encoding=UTF-8", "-Dstderr.encoding=UTF-8",
                 "-Dstdin.encoding=UTF-8", "-Dterminal.ansi=false" })
            options.args.emplace_back(fixed);
        options.args.insert(options.args.end(), config.launch.begin(), config.launch.end());

        // A stop asked while the port check or the Java download ran: no process is created at all.
        {
            auto s = co_await core->state.lock();
            if (s->run_counter != run || s->status != ServerStatus::Starting)
                co_return Started::CancelledByStop;
        }

        // Wrapped in an optional: the blocking pool's hand-back needs a default-constructible value.
        auto spawn_result = co_await run_blocking(core->blocking,
            [&options] { return std::optional<Result<platform::SpawnedChild>>(platform::spawn_child(options)); });
        auto spawned = std::move(*spawn_result);
        if (!spawned)
            co_return std::move(spawned).failure().wrap("자바를 실행하지 못했어요");

        auto process = std::make_shared<platform::ChildProcess>(core->executor, *spawned);
        auto readers = std::make_shared<Readers>();
        spawn_detached(*core, read_console_stream(core, spawned->stdout_fd, readers));
        spawn_detached(*core, read_console_stream(core, spawned->stderr_fd, readers));
        auto writer = std::make_shared<PipeWriter>(core->executor, spawned->stdin_fd);
        {
            auto s = co_await core->state.lock();
            s->stdin_writer = writer;
            // A stop that came in while the process was being created found no console to write to.
            if (s->status == ServerStatus::Stopping)
                writer->queue("stop\n");
        }
        co_await push_log(*core,
            "[Tarnwick] " + config.name + " 서버를 켜는 중… (" + config.kind + " " + config.version + ", 메모리 "
                + std::to_string(memory) + "MB)");
        spawn_detached(*core,
            watch_server_exit(
                std::move(process), std::move(kill), std::move(readers), core, config.id, std::move(hold)));
        co_return Started::Yes;
    }

} // namespace

std::string port_taken_text() { return std::to_string(game_port) + "번 포트를 다른 프로그램이 쓰고 있어요"; }

std::string strip_ansi_escapes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '\x1b') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() && !(text[j] >= '@' && text[j] <= '~'))
                ++j;
            i = j < text.size() ? j + 1 : text.size();
            continue;
        }
        // A lone ESC is dropped; what follows it is read by the same rules.
        ++i;
    }
    return out;
}

awaitable<void> handle_raw_line(CorePtr const& core, ConsoleLine line)
{
    auto text = strip_ansi_escapes(utf8_lossy(line.bytes));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    auto trimmed = trim_white_space(text);
    if (trimmed.empty() || trimmed == ">")
        co_return;
    // The mark goes on after the cleaning, so a cut inside an escape sequence cannot take it away.
    if (line.cut)
        text += "…";
    co_await handle_console_line(core, text);
}

std::string_view message_part(std::string_view line)
{
    // The header is one to four bracketed groups from the line's first character on, each followed by a
    // space, closed by ": " right after a group or by a logger name in round brackets and a space. Every
    // server's logger writes it before the message, so text a player chose never comes before its end:
    //   [12:34:56] [Server thread/INFO]: MESSAGE                              (vanilla, Fabric)
    //   [12:34:56 INFO]: MESSAGE                                              (Paper, Purpur, Spigot)
    //   [12:34:56] [Server thread/INFO] [minecraft/DedicatedServer]: MESSAGE  (Forge, NeoForge)
    //   [12:34:56] [Server thread/INFO] (Minecraft) MESSAGE                   (Fabric's own log layout)
    // A line without such a header (a stack trace, the JVM's own output) is its own message.
    constexpr int max_groups = 4;
    std::size_t at = 0;
    for (int group = 0; group < max_groups; ++group) {
        if (at >= line.size() || line[at] != '[')
            return line;
        auto close = line.find(']', at + 1);
        if (close == std::string_view::npos)
            return line;
        at = close + 1;
        if (line.substr(at, 2) == ": ")
            return line.substr(at + 2);
        if (line.substr(at, 1) != " ")
            return line;
        ++at;
        if (line.substr(at, 1) == "(") {
            auto end = line.find(") ", at + 1);
            return end == std::string_view::npos ? line : line.substr(end + 2);
        }
    }
    return line;
}

bool written_by_player(std::string_view message)
{
    // Since 1.19 the game marks chat it could not verify; the forms behind the mark are the same.
    constexpr std::string_view not_secure = "[Not Secure] ";
    if (message.substr(0, not_secure.size()) == not_secure)
        message.remove_prefix(not_secure.size());
    if (message.empty())
        return false;
    // Chat: "<NAME> text", NAME as shown in the game (a team's prefix included).
    if (message.front() == '<')
        return contains(message, "> ");
    // An emote (/me): "* NAME text". The game's own warnings begin "****".
    if (message.substr(0, 2) == "* ")
        return true;
    // A broadcast (/say): "[NAME] text". The game's notices of what an operator did read "[NAME: text]", and
    // those are the game's own words (a game rule an operator changed in the game).
    if (message.front() == '[') {
        auto close = message.find("] ");
        return close != std::string_view::npos && message.substr(0, close).find(':') == std::string_view::npos;
    }
    return false;
}

bool valid_player_name(std::string_view name)
{
    if (name.empty() || name.size() > 17)
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<std::pair<std::string, std::string>> parse_gamerule_answer(std::string_view message)
{
    // An operator's change is shown to the other operators (and logged) as "[NAME: ANSWER]", the answer whole
    // inside: the name is the operator's, the console's ("Server") or a command block's ("@").
    if (message.size() >= 2 && message.front() == '[' && message.back() == ']') {
        auto colon = message.find(": ");
        auto name = message.substr(1, colon == std::string_view::npos ? 0 : colon - 1);
        if (colon == std::string_view::npos || name.empty() || name.find_first_of("[]:") != std::string_view::npos)
            return std::nullopt;
        message = message.substr(colon + 2, message.size() - colon - 3);
    }
    std::string_view rest;
    for (std::string_view start : { "Gamerule ", "Game rule " }) {
        if (message.starts_with(start))
            rest = message.substr(start.size());
    }
    auto space = rest.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    auto name = rest.substr(0, space);
    rest.remove_prefix(space);
    std::string_view value;
    for (std::string_view marker : { " is currently set to: ", " is now set to: " }) {
        if (rest.starts_with(marker))
            value = trim_white_space(rest.substr(marker.size()));
    }
    if (value.empty() || contains(value, " "))
        return std::nullopt;
    while (name.starts_with("minecraft:"))
        name.remove_prefix(10);
    if (name.empty())
        return std::nullopt;
    return std::pair { std::string(name), std::string(value) };
}

awaitable<void> handle_console_line(CorePtr const& core, std::string const& line)
{
    auto message = message_part(line);
    // What a player wrote is shown and matched against nothing: chat that reads "Saved the game" or
    // "Alex joined the game" is not the game's word, and must not wake a backup or add a player.
    if (written_by_player(message)) {
        co_await push_log(*core, line);
        co_return;
    }
    auto answer = parse_gamerule_answer(message);
    {
        auto s = co_await core->state.lock();
        bool quiet = s->capture_until && std::chrono::steady_clock::now() < *s->capture_until;
        if (answer) {
            s->gamerule_answers[answer->first] = answer->second;
            if (quiet)
                co_return;
        } else if (quiet
            && (message.starts_with("Incorrect argument for command") || message.ends_with("<--[HERE]")
                || message.starts_with("Unknown or incomplete command"))) {
            co_return;
        }
    }
    co_await push_log(*core, line);

    // Only the game's report whole counts: a mob named "Saved the game" that kills a player, or a command a
    // player typed, puts the same words inside a longer message. The game before 1.13 says "Saved the world".
    if (message == "Saved the game" || message == "Saved the world")
        core->world_saved.notify_waiters();

    if (message.substr(0, 6) == "Done (") {
        std::optional<std::int64_t> id;
        {
            auto s = co_await core->state.lock();
            if (s->status != ServerStatus::Starting)
                co_return;
            s->status = ServerStatus::Running;
            s->started_at = now_ms();
            id = s->running_id;
        }
        if (!id)
            co_return;
        co_await emit_state(*core);
        co_await hooks::start_tunnel(core, *id);
        hooks::start_auto_backup_timer(core, *id);
        co_return;
    }

    std::optional<std::string_view> name;
    bool joins = false;
    if (message.size() >= 16 && ends_with(message, " joined the game")) {
        name = message.substr(0, message.size() - 16);
        joins = true;
    } else if (message.size() >= 14 && ends_with(message, " left the game")) {
        name = message.substr(0, message.size() - 14);
    }
    if (name && valid_player_name(*name)) {
        {
            auto s = co_await core->state.lock();
            std::erase(s->players, std::string(*name));
            if (joins)
                s->players.emplace_back(*name);
        }
        co_await emit_state(*core);
        co_return;
    }

    if (message.starts_with("**** FAILED TO BIND TO PORT")) {
        auto s = co_await core->state.lock();
        s->last_error = port_taken_text();
    }
}

awaitable<Status> start_server(CorePtr core)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(*core));

    auto refusal = [](CoreState const& s) -> std::optional<Failure> {
        if (s.status != ServerStatus::Idle)
            return fail("서버가 이미 켜져 있어요");
        if (s.busy)
            return fail("백업 같은 다른 작업이 끝난 뒤에 켜 주세요");
        if (s.update_installing)
            return fail("업데이트하는 중이에요");
        return std::nullopt;
    };
    {
        auto s = co_await core->state.lock();
        if (auto refused = refusal(*s))
            co_return std::move(*refused);
    }
    // The server folder's lock, held for the life of the game process: another copy of the program on this
    // data folder (another session, another PC on a network folder) must neither restore the world under the
    // running game nor have the game read a world it is still restoring. Taken before anything is changed or
    // downloaded, so a refusal leaves everything as it was; a refusal of this copy's own comes first, in its
    // own words.
    auto held = co_await hold_server_folder(*core, server_folder(core->data_dir, config));
    if (!held) {
        auto s = co_await core->state.lock();
        if (auto refused = refusal(*s))
            co_return std::move(*refused);
        co_return std::move(held).failure();
    }

    std::uint64_t run = 0;
    auto kill = std::make_shared<Notify>();
    {
        auto s = co_await core->state.lock();
        if (auto refused = refusal(*s))
            co_return std::move(*refused);
        s->status = ServerStatus::Starting;
        s->running_id = config.id;
        s->players.clear();
        s->logs.clear();
        s->gamerule_answers.clear();
        s->last_error.reset();
        run = ++s->run_counter;
        // The kill signal exists from the accepted start on, so a stop during the start can always end the run.
        s->kill = kill;
    }
    co_await emit_state(*core);

    auto started = co_await start_server_process(core, config, run, kill, std::move(*held));
    if (started && *started == Started::Yes)
        co_return Status {};

    {
        auto s = co_await core->state.lock();
        s->status = ServerStatus::Idle;
        s->running_id.reset();
        s->kill.reset();
        if (!started)
            s->last_error = started.failure().display();
    }
    if (started) {
        // Stopped before the process existed: the run ends as a stopped run does.
        co_await push_log(*core, "[Tarnwick] 서버가 꺼졌어요");
        co_await emit_state(*core);
        co_return Status {};
    }
    co_await emit_state(*core);
    co_return std::move(started).failure();
}

awaitable<void> stop_running_server(Core& core)
{
    std::shared_ptr<Notify> kill;
    std::uint64_t run = 0;
    {
        auto s = co_await core.state.lock();
        if (s->status != ServerStatus::Starting && s->status != ServerStatus::Running)
            co_return;
        s->status = ServerStatus::Stopping;
        if (s->stdin_writer) {
            // Queued only: a server that no longer reads its input is ended by the stop timeout below.
            s->stdin_writer->queue("stop\n");
        } else if (s->kill) {
            // Still starting, before the process has a console: nothing can be asked, so the start is ended
            // now (it gives up before creating the process, or the exit watcher kills what it created).
            s->kill->notify_one();
        }
        kill = s->kill;
        run = s->run_counter;
    }
    co_await emit_state(core);
    co_await hooks::stop_tunnel(core);
    spawn_detached(core, stop_timeout_task(core, std::move(kill), run));
}

} // namespace tarnwick::server
