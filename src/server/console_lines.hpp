#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::server {

// The longest console line handled whole. A longer line is handled as its first bytes, shown cut.
inline constexpr std::size_t max_console_line = 1024 * 1024;

// One line as a console pipe delivers it: any bytes, its line end included when it had one.
struct ConsoleLine {
    std::string_view bytes;
    // The line was longer than the limit: `bytes` is its start, and the rest up to its line end was dropped.
    bool cut { false };
};

// Cuts a console pipe's bytes into lines, with one line buffer reused for every line, so a server that never
// writes a line end cannot make it grow past the limit. What follows a cut up to the line's end is dropped and
// never becomes a line of its own: a line is read as the game's own by the header at its start, and text past
// the cut may be a player's (chat that goes on past the limit would otherwise start a line of its own).
class ConsoleLines {
public:
    explicit ConsoleLines(std::size_t max_line = max_console_line);

    // Takes the next bytes read; `next` then gives the lines they complete. `bytes` must stay valid until `next`
    // has answered none.
    void feed(std::string_view bytes);

    // The next line the bytes fed so far complete; none when they are used up. The line's bytes stay valid until
    // the next call.
    std::optional<ConsoleLine> next();

    // At the end of the stream: a last line without its line end, when there is one.
    std::optional<ConsoleLine> finish();

private:
    std::size_t m_max;
    std::string m_line;
    std::string_view m_pending;
    bool m_complete { false }; // `m_line` holds a line handed out by the last call
    bool m_dropping { false }; // the rest of a cut line is being dropped, up to its line end
};

} // namespace tarnwick::server
