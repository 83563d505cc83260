/*
 * Fd owns one descriptor and closes it on reset or destruction; a move leaves the source at -1, so
 * only one owner ever closes it. write_all keeps writing until every byte is out or an error stops
 * it.
 */
#pragma once

// What the archive writer, the compression pipeline and extraction share: an owned file descriptor and a
// write that finishes or fails.

#include "util/fs.hpp"
#include "util/result.hpp"

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tarnwick::world::archive_io {

inline std::string errno_text(int e) { return error_text({ e, std::system_category() }); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    Fd(Fd&& o) noexcept
        : m_fd(std::exchange(o.m_fd, -1))
    {
    }
    Fd& operator=(Fd&& o) noexcept
    {
        // Without this check, moving an Fd into itself would close the descriptor it then keeps.
        if (this != &o) {
            reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset()
    {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd { -1 };
};

inline Status write_all(int fd, char const* data, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        // A short write returns fewer bytes than asked, and the loop resumes after them. A call
        // cut short by a signal (EINTR) is tried again rather than failing.
        auto n = ::write(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace tarnwick::world::archive_io
