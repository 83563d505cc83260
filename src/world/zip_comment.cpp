#include "world/archive.hpp"
#include "world/archive_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::world {

namespace {

    using archive_io::errno_text;
    using archive_io::Fd;

    constexpr std::size_t end_record_size = 22;
    constexpr std::size_t max_comment = 0xFFFF;

    std::uint16_t get16(std::string_view bytes, std::size_t at)
    {
        return static_cast<std::uint16_t>(
            static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8));
    }

    // The end of an archive: where its classic end record starts, and the comment that ends the file.
    struct ArchiveEnd {
        std::uint64_t record_offset { 0 };
        std::string comment;
    };

    // Reads at most the last end record and the longest comment (64 KiB and 22 bytes) of a plain file, never a
    // link, a pipe or a device, and finds the end record whose comment runs exactly to the end of the file,
    // nearest the end first. Anything else (too short, no such record) is no archive end.
    std::optional<ArchiveEnd> read_archive_end(int fd)
    {
        struct stat st { };
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(end_record_size))
            return std::nullopt;
        auto size = static_cast<std::uint64_t>(st.st_size);
        auto length = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_record_size + max_comment));
        std::string tail(length, '\0');
        std::size_t done = 0;
        while (done < length) {
            auto n = ::pread(fd, tail.data() + done, length - done, static_cast<off_t>(size - length + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        for (std::size_t at = length - end_record_size + 1; at-- > 0;) {
            if (tail.compare(at, 4, "PK\x05\x06") != 0)
                continue;
            std::size_t comment_length = get16(tail, at + 20);
            if (at + end_record_size + comment_length != length)
                continue;
            return ArchiveEnd { size - length + at, tail.substr(at + end_record_size) };
        }
        return std::nullopt;
    }

} // namespace

std::optional<std::string> read_zip_comment(fs::path const& archive)
{
    // Non-blocking, so that a pipe given an archive's name is never waited on.
    Fd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    auto end = read_archive_end(fd.get());
    if (!end)
        return std::nullopt;
    return std::move(end->comment);
}

Status set_zip_comment(fs::path const& archive, std::string_view comment)
{
    if (comment.size() > max_comment)
        return fail(archive.string() + ": a zip comment holds at most 65535 bytes");
    Fd fd(::open(archive.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return fail(archive.string() + ": " + errno_text(errno));
    auto end = read_archive_end(fd.get());
    if (!end)
        return fail(archive.string() + ": not a zip archive");
    std::string bytes;
    bytes.push_back(static_cast<char>(comment.size() & 0xFF));
    bytes.push_back(static_cast<char>(comment.size() >> 8));
    bytes += comment;
    auto offset = end->record_offset + end_record_size - 2;
    for (std::size_t done = 0; done < bytes.size();) {
        auto n = ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(archive.string() + ": " + errno_text(errno));
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(offset + bytes.size())) != 0)
        return fail(archive.string() + ": " + errno_text(errno));
    return {};
}

} // namespace tarnwick::world
