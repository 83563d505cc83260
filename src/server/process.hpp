#pragma once

#include "core/core.hpp"
#include "core/server_config.hpp"
#include "server/console_lines.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::server {

// The command `start_server`: starts the selected, installed server. Answers once the process exists or the
// start has failed (a Java download makes it take long). A failure is also recorded as `lastError`.
awaitable<Status> start_server(CorePtr core);

// Asks the running (or starting) server to stop: `stopping`, "stop" on its console, the tunnel closed, and a
// kill after the grace time when the same run is still stopping. Does nothing in any other state.
awaitable<void> stop_running_server(Core& core);

// Removes escape sequences: ESC '[' ... up to a final character in '@'..'~' (or to the end), and a lone ESC.
std::string strip_ansi_escapes(std::string_view text);

// One line as a console pipe delivers it (any bytes, its line end included or not): made valid UTF-8, escape
// sequences and the line end removed, then handed to `handle_console_line` unless only white space or the
// console's prompt (">") is left. A line that was cut at the limit ends with "…", so the log shows it cut.
awaitable<void> handle_raw_line(CorePtr const& core, ConsoleLine line);

// A cleaned console line from either pipe: records game-rule answers, logs, wakes `world_saved` (on a message
// that is exactly "Saved the game", or "Saved the world" from the game before 1.13), moves `starting` to
// `running` on the ready line, tracks players and records a bind failure (a message that begins "**** FAILED TO
// BIND TO PORT"). Each is the game's own message whole, never words found inside a longer one, which may be
// text a player chose (a mob's name in a death message, a logged command). A line that a player wrote is only
// logged.
awaitable<void> handle_console_line(CorePtr const& core, std::string const& line);

// The rule name and value of a game-rule reply, if the message is one: it begins "Gamerule NAME is now set to: "
// or "Gamerule NAME is currently set to: " ("Game rule" also), a value without spaces follows, and an operator's
// notice may wrap it whole as "[OPERATOR: REPLY]".
std::optional<std::pair<std::string, std::string>> parse_gamerule_answer(std::string_view message);

// The text after the header that the server's logger puts before each message (the time, the thread and
// level, a logger name), or the whole line when it has none.
std::string_view message_part(std::string_view line);

// Whether a message part is what a player wrote: chat ("<NAME> text"), an emote ("* NAME text") or a broadcast
// ("[NAME] text"), each also behind "[Not Secure] ".
bool written_by_player(std::string_view message);

bool valid_player_name(std::string_view name);

// "25565번 포트를 다른 프로그램이 쓰고 있어요"
std::string port_taken_text();

} // namespace tarnwick::server
