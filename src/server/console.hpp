#pragma once

#include "core/core.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::server {

// Writes the lines, each followed by LF, to the running server's standard input under the core lock, and
// opens the console's quiet window for `quiet` (game-rule replies and command errors stay out of the log
// while it lasts). "서버가 켜져 있을 때만 할 수 있어요" unless running; "서버 입력이 닫혀 있어요" without an
// input; the system's text when the write fails.
awaitable<Status> send_console_lines(Core& core, std::vector<std::string> lines, std::chrono::steady_clock::duration quiet);

// A command typed by the user: trimmed, leading slashes removed, written and echoed "> TEXT" to the log.
awaitable<Status> send_command(Core& core, std::string command);

// Asks the server for the rules' values; answers the rules that replied, in the order asked.
awaitable<Result<std::vector<std::pair<std::string, std::string>>>> gamerules(Core& core, std::vector<std::string> names);

// Sets one rule and answers the value the server reports.
awaitable<Result<std::string>> set_gamerule(Core& core, std::string name, std::string value);

bool valid_rule_name(std::string_view name);
bool valid_rule_value(std::string_view value);

} // namespace tarnwick::server
