#include "world/archive.hpp"

#include "util/unicode_text.hpp"
#include "world/archive_io.hpp"
#include "world/deflate_pipeline.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace tarnwick::world {

namespace {

    using archive_io::errno_text;
    using archive_io::Fd;
    using archive_io::piece_size;
    using archive_io::Pipeline;
    using archive_io::write_all;

    // A 32-bit size or offset field at this value says that the large-file (ZIP64) record holds the real one,
    // so every value from it up needs that record.
    constexpr std::uint64_t zip32_limit = 0xFFFFFFFFu;
    constexpr std::uint32_t entry_count_limit = 0xFFFFu;
    constexpr std::size_t output_buffer = 1u << 20;

    void put16(std::string& out, std::uint64_t v)
    {
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>((v >> 8) & 0xff));
    }

    void put32(std::string& out, std::uint64_t v)
    {
        put16(out, v & 0xffff);
        put16(out, (v >> 16) & 0xffff);
    }

    void put64(std::string& out, std::uint64_t v)
    {
        put32(out, v & 0xffffffffu);
        put32(out, v >> 32);
    }

    // Every entry: made on Unix, dated 1980-01-01 00:00:00 in DOS time, a regular file of mode 0644.
    constexpr std::uint16_t made_by = (3u << 8) | 45u;
    constexpr std::uint16_t dos_time = 0;
    constexpr std::uint16_t dos_date = (1u << 5) | 1u;
    constexpr std::uint32_t unix_attributes = static_cast<std::uint32_t>(S_IFREG | 0644) << 16;
    constexpr std::uint16_t method_deflate = 8;
    constexpr std::uint16_t flag_utf8 = 1u << 11;

    struct WrittenEntry {
        std::string const* name { nullptr };
        std::uint64_t offset { 0 };
        std::uint64_t size { 0 };
        std::uint64_t compressed { 0 };
        std::uint32_t crc { 0 };
        bool local_zip64 { false };
    };

    // A name that is not UTF-8 (a file named in another encoding) is stored as its bytes without the flag, as
    // zip tools on this system store it, so that it comes back under the same name.
    std::uint16_t name_flags(std::string const& name)
    {
        bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        return ascii || !is_utf8(name) ? 0 : flag_utf8;
    }

    // What a file may grow by while it is read, beyond its size when it was opened, and still fit the local
    // header chosen before its data: a world file does not gain a GiB during one read.
    constexpr std::uint64_t growth_allowance = 1ull << 30;

    // Whether the local header needs the large-file record, decided before the data is written from the
    // larger of the listed size and the size when the file was opened: when that size with room to grow, or
    // the most that Deflate can make of that many bytes (stored blocks, and the end marker of every piece),
    // reaches the marker value. A file that outgrows even that fails the archive rather than being cut short.
    bool needs_local_zip64(std::uint64_t size)
    {
        auto grown = size + growth_allowance;
        auto pieces = grown / piece_size + 1;
        auto bound = grown + (grown >> 12) + (grown >> 14) + (grown >> 25) + pieces * 32;
        return size >= zip32_limit || bound >= zip32_limit;
    }

    // With the large-file record both 32-bit sizes are the marker and the record holds both real ones.
    std::string local_header(WrittenEntry const& e)
    {
        std::string out;
        put32(out, 0x04034b50);
        put16(out, e.local_zip64 ? 45 : 20);
        put16(out, name_flags(*e.name));
        put16(out, method_deflate);
        put16(out, dos_time);
        put16(out, dos_date);
        put32(out, e.crc);
        put32(out, e.local_zip64 ? zip32_limit : e.compressed);
        put32(out, e.local_zip64 ? zip32_limit : e.size);
        put16(out, e.name->size());
        put16(out, e.local_zip64 ? 20 : 0);
        out += *e.name;
        if (e.local_zip64) {
            put16(out, 1);
            put16(out, 16);
            put64(out, e.size);
            put64(out, e.compressed);
        }
        return out;
    }

    // The large-file record holds, in this order, each of the three values whose 32-bit field is the marker.
    std::string central_header(WrittenEntry const& e)
    {
        std::string extra;
        for (auto value : { e.size, e.compressed, e.offset })
            if (value >= zip32_limit)
                put64(extra, value);
        bool zip64 = e.local_zip64 || !extra.empty();
        std::string out;
        put32(out, 0x02014b50);
        put16(out, made_by);
        put16(out, zip64 ? 45 : 20);
        put16(out, name_flags(*e.name));
        put16(out, method_deflate);
        put16(out, dos_time);
        put16(out, dos_date);
        put32(out, e.crc);
        put32(out, std::min(e.compressed, zip32_limit));
        put32(out, std::min(e.size, zip32_limit));
        put16(out, e.name->size());
        put16(out, extra.empty() ? 0 : extra.size() + 4);
        put16(out, 0); // comment
        put16(out, 0); // disk
        put16(out, 0); // internal attributes
        put32(out, unix_attributes);
        put32(out, std::min(e.offset, zip32_limit));
        out += *e.name;
        if (!extra.empty()) {
            put16(out, 1);
            put16(out, extra.size());
            out += extra;
        }
        return out;
    }

    // The end records: the large-file end record and its locator when the count, the directory's size or its
    // offset do not fit, then the classic end record with the marker in each field that does not.
    std::string end_records(std::uint64_t count, std::uint64_t directory_offset, std::uint64_t directory_size)
    {
        std::string out;
        if (count >= entry_count_limit || directory_offset >= zip32_limit || directory_size >= zip32_limit) {
            auto record_offset = directory_offset + directory_size;
            put32(out, 0x06064b50);
            put64(out, 44);
            put16(out, made_by);
            put16(out, 45);
            put32(out, 0); // this disk
            put32(out, 0); // the directory's disk
            put64(out, count);
            put64(out, count);
            put64(out, directory_size);
            put64(out, directory_offset);
            put32(out, 0x07064b50);
            put32(out, 0);
            put64(out, record_offset);
            put32(out, 1);
        }
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, std::min<std::uint64_t>(count, entry_count_limit));
        put16(out, std::min<std::uint64_t>(count, entry_count_limit));
        put32(out, std::min(directory_size, zip32_limit));
        put32(out, std::min(directory_offset, zip32_limit));
        put16(out, 0); // comment
        return out;
    }

    // The archive file, written front to back through a buffer; `patch` completes a local header in place
    // once its entry's sizes and CRC are known, in the buffer or on disk.
    class OutputFile {
    public:
        static Result<OutputFile> create(fs::path const& path)
        {
            OutputFile out;
            out.m_fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!out.m_fd)
                return fail(path.string() + ": " + errno_text(errno));
            out.m_path = path;
            return out;
        }

        std::uint64_t position() const { return m_flushed + m_buffer.size(); }

        Status write(std::string_view bytes)
        {
            if (m_buffer.size() + bytes.size() <= output_buffer) {
                m_buffer += bytes;
                return {};
            }
            TRY_STATUS(flush());
            if (bytes.size() < output_buffer) {
                m_buffer += bytes;
                return {};
            }
            TRY_STATUS(written(write_all(m_fd.get(), bytes.data(), bytes.size())));
            m_flushed += bytes.size();
            return {};
        }

        Status patch(std::uint64_t offset, std::string_view bytes)
        {
            auto on_disk = offset < m_flushed ? std::min<std::uint64_t>(bytes.size(), m_flushed - offset) : 0;
            for (std::size_t done = 0; done < on_disk;) {
                auto n = ::pwrite(m_fd.get(), bytes.data() + done, on_disk - done, static_cast<off_t>(offset + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return fail(m_path.string() + ": " + errno_text(errno));
                done += static_cast<std::size_t>(n);
            }
            if (on_disk < bytes.size())
                std::memcpy(
                    m_buffer.data() + (offset + on_disk - m_flushed), bytes.data() + on_disk, bytes.size() - on_disk);
            return {};
        }

        Status flush()
        {
            TRY_STATUS(written(write_all(m_fd.get(), m_buffer.data(), m_buffer.size())));
            m_flushed += m_buffer.size();
            m_buffer.clear();
            return {};
        }

    private:
        Status written(Status status) const
        {
            if (!status)
                return fail(m_path.string() + ": " + status.failure().message());
            return status;
        }

        Fd m_fd;
        fs::path m_path;
        std::string m_buffer;
        std::uint64_t m_flushed { 0 };
    };

    // Writes the archive: each entry's local header, its pieces as they come, the header completed; then the
    // central directory and the end records.
    Status write_entries(OutputFile& out, std::vector<ArchiveSource> const& sources, Pipeline& pipeline)
    {
        std::vector<WrittenEntry> entries;
        entries.reserve(sources.size());
        std::size_t p = 0;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            WrittenEntry e;
            e.name = &sources[i].name;
            e.offset = out.position();
            // The first piece opens the file, so its size then is known before the header is written.
            auto* piece = pipeline.take(p);
            if (piece->error)
                return fail(*piece->error);
            e.local_zip64 = needs_local_zip64(std::max(sources[i].listed_size, piece->opened_size));
            TRY_STATUS(out.write(local_header(e)));
            for (;;) {
                if (piece->error)
                    return fail(*piece->error);
                TRY_STATUS(out.write(piece->deflated));
                e.crc = static_cast<std::uint32_t>(
                    e.size == 0 ? piece->crc : crc32_combine(e.crc, piece->crc, static_cast<z_off_t>(piece->read)));
                e.size += piece->read;
                e.compressed += piece->deflated.size();
                bool last = piece->last;
                pipeline.release(p++);
                if (last)
                    break;
                piece = pipeline.take(p);
            }
            if (!e.local_zip64 && (e.size >= zip32_limit || e.compressed >= zip32_limit))
                return fail(sources[i].name + ": larger than its header allows");
            TRY_STATUS(out.patch(e.offset, local_header(e)));
            entries.push_back(e);
        }
        auto directory_offset = out.position();
        for (auto const& e : entries)
            TRY_STATUS(out.write(central_header(e)));
        auto directory_size = out.position() - directory_offset;
        TRY_STATUS(out.write(end_records(entries.size(), directory_offset, directory_size)));
        return out.flush();
    }

} // namespace

Status write_zip(fs::path const& target, std::vector<ArchiveSource> const& sources, asio::thread_pool& pool)
{
    std::unordered_set<std::string_view> names;
    for (auto const& source : sources) {
        if (source.name.empty() || source.name.size() > 0xFFFF)
            return fail(source.name + ": not a usable entry name");
        if (!names.insert(source.name).second)
            return fail(source.name + ": the archive already has an entry of this name");
    }
    auto out = OutputFile::create(target);
    if (!out)
        return std::move(out).failure();
    auto pipeline = std::make_shared<Pipeline>(sources, pool, compression_tasks());
    auto written = write_entries(*out, sources, *pipeline);
    pipeline->close();
    if (!written) {
        // What was written is no archive.
        ::unlink(target.c_str());
        return written;
    }
    return {};
}

} // namespace tarnwick::world
