/*
 * Keeps folder descriptors open between FolderCursor::open calls and turns a descriptor back into
 * a path. open keeps the longest shared beginning of the previous names, drops the descriptors
 * past it, and opens the remaining names one at a time from the deepest folder still held.
 */
#include "world/folder_cursor.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::world {

// With more names than m_held holds, only m_tail stands for the folder of all of them.
int FolderCursor::current() const
{
    if (m_path.empty())
        return m_root->get();
    return m_path.size() <= m_held.size() ? m_held[m_path.size() - 1].get() : m_tail.get();
}

Result<int> FolderCursor::open(FolderAt const& at)
{
    auto const& wanted = at.components;
    // Names are relative to the root, so a different root makes everything held meaningless.
    if (at.root != m_root) {
        m_root = at.root;
        m_path.clear();
        m_held.clear();
        m_tail.reset();
    }
    std::size_t common = 0;
    while (common < m_path.size() && common < wanted.size() && m_path[common] == wanted[common])
        ++common;
    // For example from a/b/c to a/b/d: common is 2, a and b stay open and only d is opened. At
    // depth 70 with 64 held and common 66, the walk restarts from depth 64, since m_tail is only
    // valid for the full old path.
    if (common < m_path.size()) {
        // Back up to the deepest folder held on the way to the one wanted.
        auto keep = std::min(common, m_held.size());
        m_held.resize(keep);
        m_path.resize(keep);
        m_tail.reset();
    }
    for (auto depth = m_path.size(); depth < wanted.size(); ++depth) {
        archive_io::Fd next(
            ::openat(current(), wanted[depth].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The names opened before the failure stay recorded with their descriptors, so the cursor
        // stays consistent for the next call.
        if (!next) {
            m_error = errno;
            return fail(wanted[depth] + ": " + archive_io::errno_text(m_error));
        }
        m_path.push_back(wanted[depth]);
        // A new descriptor is kept in m_held only while every shallower level is held and the
        // limit is not reached; otherwise it becomes the tail.
        if (m_held.size() + 1 == m_path.size() && m_held.size() < max_held)
            m_held.push_back(std::move(next));
        else
            m_tail = std::move(next);
    }
    return current();
}

std::optional<fs::path> path_of(int fd)
{
    auto link = "/proc/self/fd/" + std::to_string(fd);
    std::string buffer(PATH_MAX, '\0');
    auto n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // A result that fills the whole buffer may be cut off, so it is refused; so is anything not
    // starting with '/'.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() || buffer.front() != '/')
        return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    // A removed file or folder is named with this ending; it is nowhere now.
    if (buffer.ends_with(" (deleted)"))
        return std::nullopt;
    return fs::path(buffer);
}

} // namespace tarnwick::world
