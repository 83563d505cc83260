#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace tarnwick {

// The console lines kept for the page to fetch when it opens: the newest lines, at most `max_lines` of them and at
// most `max_bytes` of text between them, the oldest dropped first. The console reader cuts a line at 1 MiB, but a
// mod that dumps data on every tick prints such lines again and again: the count alone would let 2000 of them hold
// about 2 GiB, so the text has a budget of its own. The newest line always stays, whatever its size.
class ConsoleLog {
public:
    static constexpr std::size_t max_lines = 2000;
    static constexpr std::size_t max_bytes = 32 * 1024 * 1024;

    // Appends a copy of `line` sized to its text, then drops the oldest lines beyond either limit.
    void push(std::string const& line)
    {
        m_lines.emplace_back(line);
        m_bytes += line.size();
        while (m_lines.size() > 1 && (m_lines.size() > max_lines || m_bytes > max_bytes)) {
            m_bytes -= m_lines.front().size();
            m_lines.pop_front();
        }
    }

    void clear()
    {
        m_lines.clear();
        m_bytes = 0;
    }

    std::size_t size() const { return m_lines.size(); }
    bool empty() const { return m_lines.empty(); }
    // The text held, in bytes (what the budget counts).
    std::size_t bytes() const { return m_bytes; }
    auto begin() const { return m_lines.begin(); }
    auto end() const { return m_lines.end(); }

private:
    std::deque<std::string> m_lines;
    std::size_t m_bytes { 0 };
};

} // namespace tarnwick
