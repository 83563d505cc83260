/*
 * Checks game-rule names and values, writes console lines to the running server's standard input,
 * and asks for or changes game rules by polling for replies. Every write goes through
 * send_console_lines, which checks the status and input under the core lock and opens a quiet
 * window before queueing the bytes. The rule functions first erase the rules' entries in the
 * shared `gamerule_answers`, which they only clear and read. They then poll it at `poll_interval`
 * (passed through `core.timings`) until replies appear or the poll count runs out.
 */
#include "server/console.hpp"

#include "core/log.hpp"
#include "server/process.hpp"
#include "util/unicode_text.hpp"

#include <algorithm>

namespace tarnwick::server {

namespace {

    // More names than this are refused before anything is written.
    constexpr std::size_t max_rule_names = 80;
    constexpr auto poll_interval = std::chrono::milliseconds(100);
    constexpr int query_polls = 25;
    constexpr int change_polls = 20;
    constexpr int unchanged_polls_to_give_up = 5;
    constexpr auto query_quiet = std::chrono::milliseconds(3000);
    constexpr auto change_quiet = std::chrono::milliseconds(1500);

    bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

} // namespace

bool valid_rule_name(std::string_view name)
{
    // One to 64 ASCII letters, digits or underscores, so no space or line break can reach the
    // console line built from a name.
    return !name.empty() && name.size() <= 64
        && std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

bool valid_rule_value(std::string_view value)
{
    // Besides "true" and "false", at most seven characters: an optional sign, then at least one
    // digit. "-123456" passes, while "+" and "12345678" fail.
    if (value == "true" || value == "false")
        return true;
    if (value.empty() || value.size() > 7)
        return false;
    auto digits = value;
    if (digits.front() == '+' || digits.front() == '-')
        digits.remove_prefix(1);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

awaitable<Status> send_console_lines(
    Core& core, std::vector<std::string> lines, std::chrono::steady_clock::duration quiet)
{
    auto s = co_await core.state.lock();
    if (s->status != ServerStatus::Running)
        co_return fail("서버가 켜져 있을 때만 할 수 있어요");
    // The window is measured from now, before the write is queued.
    s->capture_until = std::chrono::steady_clock::now() + quiet;
    if (!s->stdin_writer)
        co_return fail("서버 입력이 닫혀 있어요");
    // All lines are joined into one queued write, each ended by LF.
    std::string bytes;
    for (auto const& line : lines) {
        bytes += line;
        bytes += '\n';
    }
    auto written = s->stdin_writer->queue(std::move(bytes));
    // The lock is dropped before waiting on the write, so a slow pipe does not hold up other users
    // of the state.
    s.release();
    co_return co_await written->wait();
}

awaitable<Status> send_command(Core& core, std::string command)
{
    std::string_view text = trim_white_space(command);
    // Trimming comes first, so " //say hi" becomes "say hi".
    while (!text.empty() && text.front() == '/')
        text.remove_prefix(1);
    if (text.empty())
        co_return fail("명령어를 입력해 주세요");
    // A line break would let one entry be read as several commands.
    if (text.find_first_of("\r\n") != std::string_view::npos)
        co_return fail("명령어는 한 줄로 입력해 주세요");
    std::string line(text);
    {
        auto s = co_await core.state.lock();
        if (s->status != ServerStatus::Running)
            co_return fail("서버가 켜져 있을 때만 명령어를 보낼 수 있어요");
        if (!s->stdin_writer)
            co_return fail("서버 입력이 닫혀 있어요");
        auto queued = s->stdin_writer->queue(line + "\n");
        s.release();
        auto written = co_await queued->wait();
        if (!written)
            co_return written;
    }
    // The echo is logged only after the write succeeded.
    co_await push_log(core, "> " + line);
    co_return Status {};
}

awaitable<Result<std::vector<std::pair<std::string, std::string>>>> gamerules(
    Core& core, std::vector<std::string> names)
{
    if (names.size() > max_rule_names)
        co_return fail("한 번에 물어볼 수 있는 규칙이 너무 많아요");
    for (auto const& name : names) {
        if (!valid_rule_name(name))
            co_return fail("규칙 이름이 올바르지 않아요");
    }
    std::vector<std::string> lines;
    lines.reserve(names.size());
    for (auto const& name : names)
        lines.push_back("gamerule " + name);
    {
        auto s = co_await core.state.lock();
        // Stale replies are removed so that only answers to this query are counted.
        for (auto const& name : names)
            s->gamerule_answers.erase(name);
    }
    CO_TRY_STATUS(co_await send_console_lines(core, std::move(lines), query_quiet));

    // Polling ends when every rule has answered, or after five polls in a row with no new answer
    // once at least one has come. With no answer at all, it runs every poll. Example with 3 names:
    // 2 answered at poll 0, then unchanged at polls 1 to 5, so it stops after poll 5.
    std::size_t previous = 0;
    int unchanged = 0;
    for (int poll = 0; poll < query_polls; ++poll) {
        co_await sleep_for(core.timings(poll_interval));
        std::size_t answered = 0;
        {
            auto s = co_await core.state.lock();
            for (auto const& name : names)
                answered += s->gamerule_answers.count(name);
        }
        if (answered == names.size())
            break;
        if (answered == previous) {
            ++unchanged;
            if (answered > 0 && unchanged >= unchanged_polls_to_give_up)
                break;
        } else {
            unchanged = 0;
            previous = answered;
        }
    }

    // Only rules that answered appear, in the order asked. A rule that never replied is left out
    // rather than failing the call.
    std::vector<std::pair<std::string, std::string>> result;
    auto s = co_await core.state.lock();
    for (auto const& name : names) {
        auto it = s->gamerule_answers.find(name);
        if (it != s->gamerule_answers.end())
            result.emplace_back(name, it->second);
    }
    co_return result;
}

awaitable<Result<std::string>> set_gamerule(Core& core, std::string name, std::string value)
{
    if (!valid_rule_name(name))
        co_return fail("규칙 이름이 올바르지 않아요");
    if (!valid_rule_value(value))
        co_return fail("규칙 값이 올바르지 않아요");
    {
        auto s = co_await core.state.lock();
        // Erased so that the poll below sees only the reply to this change.
        s->gamerule_answers.erase(name);
    }
    std::vector<std::string> lines;
    lines.push_back("gamerule " + name + " " + value);
    CO_TRY_STATUS(co_await send_console_lines(core, std::move(lines), change_quiet));
    // The first value found is returned as the server reported it. It fails only if `change_polls`
    // polls pass with no entry.
    for (int poll = 0; poll < change_polls; ++poll) {
        co_await sleep_for(core.timings(poll_interval));
        auto s = co_await core.state.lock();
        auto it = s->gamerule_answers.find(name);
        if (it != s->gamerule_answers.end())
            co_return it->second;
    }
    co_return fail("서버가 이 규칙을 바꾸지 못했어요");
}

} // namespace tarnwick::server
