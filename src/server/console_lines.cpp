#include "server/console_lines.hpp"

#include <utility>

namespace tarnwick::server {

namespace {

    // How many bytes at the end of `bytes` begin a UTF-8 sequence that is not complete: a cut made inside a
    // character leaves them, and they are dropped with the rest of the line.
    std::size_t incomplete_tail(std::string_view bytes)
    {
        for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
            auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
            if ((c & 0xC0) == 0x80)
                continue; // a continuation byte: look further back for its lead byte
            std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
            return length > back ? back : 0;
        }
        return 0;
    }

} // namespace

ConsoleLines::ConsoleLines(std::size_t max_line)
    : m_max(max_line)
{
    m_line.reserve(512);
}

void ConsoleLines::feed(std::string_view bytes) { m_pending = bytes; }

std::optional<ConsoleLine> ConsoleLines::next()
{
    if (std::exchange(m_complete, false))
        m_line.clear();
    while (!m_pending.empty()) {
        auto end = m_pending.find('\n');
        auto take = end == std::string_view::npos ? m_pending.size() : end + 1;
        if (m_dropping) {
            m_pending.remove_prefix(take);
            m_dropping = end == std::string_view::npos;
            continue;
        }
        auto content = end == std::string_view::npos ? take : take - 1;
        if (content <= m_max - m_line.size()) {
            m_line.append(m_pending.substr(0, take));
            m_pending.remove_prefix(take);
            if (end == std::string_view::npos)
                return std::nullopt;
            m_complete = true;
            return ConsoleLine { m_line, false };
        }
        // Longer than the limit: the line is cut at it (before a character the cut would split), and what
        // follows is dropped up to the line's end, which may come in a later read.
        m_line.append(m_pending.substr(0, m_max - m_line.size()));
        m_line.resize(m_line.size() - incomplete_tail(m_line));
        m_dropping = true;
        m_complete = true;
        return ConsoleLine { m_line, true };
    }
    return std::nullopt;
}

std::optional<ConsoleLine> ConsoleLines::finish()
{
    if (std::exchange(m_complete, false))
        m_line.clear();
    if (m_line.empty())
        return std::nullopt;
    m_complete = true;
    return ConsoleLine { m_line, false };
}

} // namespace tarnwick::server
