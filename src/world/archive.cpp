#include "world/archive.hpp"

#include "util/archive.hpp"
#include "util/unicode_text.hpp"

#include <boost/asio/post.hpp>

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace tarnwick::world {

namespace {

    // A piece is the unit of parallel work: big enough that the sync-flush marker and the restart of the
    // match search cost nothing measurable (the previous 32 KiB become its dictionary), small enough that a
    // window of them stays a few dozen MiB.
    constexpr std::uint64_t piece_size = 2u << 20;
    constexpr std::uint64_t dictionary_size = 32u << 10;
    constexpr std::size_t window_pieces = 32;
    constexpr std::uint64_t window_bytes = 32u << 20;
    constexpr int deflate_level = 6;
    constexpr std::size_t extract_buffer = 256u << 10;
    constexpr unsigned max_extract_tasks = 8;

    std::string errno_text(int e) { return error_text({ e, std::system_category() }); }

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

    Status write_all(int fd, char const* data, std::size_t length)
    {
        std::size_t done = 0;
        while (done < length) {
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

    // ---- Writing ----

    // A 32-bit size or offset field at this value says that the large-file (ZIP64) record holds the real one,
    // so every value from it up needs that record.
    constexpr std::uint64_t zip32_limit = 0xFFFFFFFFu;
    constexpr std::uint32_t entry_count_limit = 0xFFFFu;
    constexpr std::size_t output_buffer = 1u << 20;

    struct Piece {
        std::size_t source { 0 };
        std::uint64_t length { 0 };
        bool first { false };
        bool last { false };
        enum class State { Waiting, Queued, Running, Done } state { State::Waiting };
        std::string deflated;
        std::uint64_t read { 0 };
        uLong crc { 0 };
        std::optional<std::string> error;
    };

    // What one piece's work needs, kept for the next piece: the bytes read (the dictionary, then the piece),
    // the compressor's output before it is moved to the piece, and the compressor itself, reset between
    // pieces. Reusing them spares the allocation and first touch of several MiB per piece.
    class Scratch {
    public:
        static constexpr std::size_t input_capacity = dictionary_size + piece_size;
        static constexpr std::size_t output_capacity = piece_size + piece_size / 8 + 1024;

        Scratch() = default;
        Scratch(Scratch const&) = delete;
        Scratch& operator=(Scratch const&) = delete;
        ~Scratch()
        {
            if (m_ready)
                deflateEnd(&m_z);
        }

        char* input() { return m_input.get(); }
        char* output() { return m_output.get(); }

        // The compressor, reset as if new; none when zlib could not set it up.
        z_stream* compressor()
        {
            if (!m_ready) {
                if (deflateInit2(&m_z, deflate_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                    return nullptr;
                m_ready = true;
            } else if (deflateReset(&m_z) != Z_OK) {
                return nullptr;
            }
            return &m_z;
        }

    private:
        std::unique_ptr<char[]> m_input { new char[input_capacity] };
        std::unique_ptr<char[]> m_output { new char[output_capacity] };
        z_stream m_z {};
        bool m_ready { false };
    };

    // Where a piece's bytes lie in the scratch input: the dictionary first, then the piece.
    struct ReadSpan {
        std::size_t dictionary { 0 };
        std::size_t size { 0 };
    };

    // Reads the sources front to back, one piece after the other: each file is opened once and read once, and
    // the last 32 KiB read of it go on as the next piece's dictionary. So the compressed bytes, the
    // dictionaries and the CRC all come from the same read, even while another program writes to the file;
    // a file that shrinks meanwhile ends early, one that grows is read up to its listed size.
    class SourceReader {
    public:
        explicit SourceReader(std::vector<ArchiveSource> const& sources)
            : m_sources(sources)
        {
        }

        Result<ReadSpan> read(Piece const& piece, char* input)
        {
            auto const& source = m_sources[piece.source];
            if (piece.first) {
                m_tail.clear();
                m_error.reset();
                m_fd = Fd(::open(
                    source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (source.through_link ? 0 : O_NOFOLLOW)));
                if (!m_fd)
                    m_error = source.path.string() + ": " + errno_text(errno);
            }
            if (m_error)
                return fail(*m_error);
            ReadSpan span { m_tail.size(), 0 };
            std::memcpy(input, m_tail.data(), span.dictionary);
            auto* data = input + span.dictionary;
            while (span.size < piece.length) {
                auto n = ::read(m_fd.get(), data + span.size, piece.length - span.size);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    m_error = source.path.string() + ": " + errno_text(errno);
                    return fail(*m_error);
                }
                if (n == 0)
                    break;
                span.size += static_cast<std::size_t>(n);
            }
            auto total = span.dictionary + span.size;
            auto keep = std::min<std::size_t>(total, dictionary_size);
            m_tail.assign(input + total - keep, keep);
            if (piece.last)
                m_fd.reset();
            return span;
        }

    private:
        std::vector<ArchiveSource> const& m_sources;
        Fd m_fd;
        std::string m_tail;
        // The current file's failure, which its later pieces share.
        std::optional<std::string> m_error;
    };

    // Deflates one piece on its own: its dictionary first, then its bytes, ended with a sync flush (a
    // byte-aligned empty stored block without the final bit) unless it is the file's last piece, so the
    // pieces of a file joined in order are one valid Deflate stream.
    void deflate_piece(Piece& piece, Scratch& scratch, ReadSpan span)
    {
        auto* z = scratch.compressor();
        if (!z) {
            piece.error = "deflateInit2 failed";
            return;
        }
        auto const* data = reinterpret_cast<Bytef const*>(scratch.input() + span.dictionary);
        if (span.dictionary > 0)
            deflateSetDictionary(
                z, reinterpret_cast<Bytef const*>(scratch.input()), static_cast<uInt>(span.dictionary));
        auto* out = reinterpret_cast<Bytef*>(scratch.output());
        z->next_in = const_cast<Bytef*>(data);
        z->avail_in = static_cast<uInt>(span.size);
        z->next_out = out;
        z->avail_out = static_cast<uInt>(Scratch::output_capacity);
        int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
        bool ok = false;
        for (;;) {
            int rc = deflate(z, flush);
            if (rc == Z_STREAM_ERROR)
                break;
            // A sync flush is complete once the input is used up and room is left over.
            bool done = flush == Z_FINISH ? rc == Z_STREAM_END : (z->avail_in == 0 && z->avail_out > 0);
            piece.deflated.append(scratch.output(), Scratch::output_capacity - z->avail_out);
            if (done) {
                ok = true;
                break;
            }
            z->next_out = out;
            z->avail_out = static_cast<uInt>(Scratch::output_capacity);
        }
        if (!ok) {
            piece.error = "deflate failed";
            std::string().swap(piece.deflated);
            return;
        }
        piece.read = span.size;
        piece.crc = crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(span.size));
    }

    // The pieces of every file in archive order. Pieces enter a window in order; whoever takes the next piece
    // (a bounded number of pool tasks, or the writer) reads it while holding the one reader, then deflates it
    // while the next one is read. The writer takes pieces in order and, when the one it needs has not been
    // started, runs it itself, so the writer never waits on a task that the pool has not run.
    class Pipeline : public std::enable_shared_from_this<Pipeline> {
    public:
        Pipeline(std::vector<ArchiveSource> const& sources, asio::thread_pool& pool, unsigned tasks)
            : m_reader(sources)
            , m_pool(pool)
            , m_tasks(tasks)
        {
            for (std::size_t i = 0; i < sources.size(); ++i) {
                m_first_piece.push_back(m_pieces.size());
                auto size = sources[i].listed_size;
                std::uint64_t offset = 0;
                do {
                    Piece p;
                    p.source = i;
                    p.first = offset == 0;
                    p.length = std::min(piece_size, size - offset);
                    offset += p.length;
                    p.last = offset >= size;
                    m_pieces.push_back(std::move(p));
                } while (offset < size);
            }
            m_first_piece.push_back(m_pieces.size());
        }

        std::size_t first_piece(std::size_t source) const { return m_first_piece[source]; }
        std::size_t end_piece(std::size_t source) const { return m_first_piece[source + 1]; }

        // The writer's side: the piece, deflated, or its failure. Pieces are taken in order.
        Piece* take(std::size_t index)
        {
            std::unique_lock lk(m_mutex);
            pump(lk);
            auto& piece = m_pieces[index];
            for (;;) {
                if (piece.state == Piece::State::Done)
                    return &piece;
                // Every piece before this one is done, so nobody holds the reader.
                if (piece.state == Piece::State::Queued && m_next_claim == index && !m_reading) {
                    run_next(lk);
                    continue;
                }
                m_changed.wait(lk);
            }
        }

        void release(std::size_t index)
        {
            std::unique_lock lk(m_mutex);
            auto& piece = m_pieces[index];
            std::string().swap(piece.deflated);
            m_window_bytes -= piece.length;
            ++m_next_consume;
            pump(lk);
        }

        // Stops handing out work and waits for the tasks that are reading or deflating.
        void close()
        {
            std::unique_lock lk(m_mutex);
            m_closed = true;
            m_changed.notify_all();
            m_changed.wait(lk, [&] { return m_active == 0; });
        }

    private:
        void pump(std::unique_lock<std::mutex>&)
        {
            while (m_next_admit < m_pieces.size() && m_next_admit - m_next_consume < window_pieces
                && (m_window_bytes < window_bytes || m_next_admit == m_next_consume)) {
                auto& piece = m_pieces[m_next_admit++];
                piece.state = Piece::State::Queued;
                m_window_bytes += piece.length;
            }
            auto queued = m_next_admit - m_next_claim;
            while (!m_closed && m_posted < m_tasks && queued > m_posted) {
                ++m_posted;
                asio::post(m_pool, [self = shared_from_this()] { self->work(); });
            }
        }

        // Claims the next queued piece, reads it with the reader and deflates it; called with the lock held,
        // the reader free and a queued piece left, and returns with the lock held.
        void run_next(std::unique_lock<std::mutex>& lk)
        {
            auto& piece = m_pieces[m_next_claim++];
            piece.state = Piece::State::Running;
            m_reading = true;
            std::unique_ptr<Scratch> scratch;
            if (!m_scratch.empty()) {
                scratch = std::move(m_scratch.back());
                m_scratch.pop_back();
            }
            lk.unlock();
            if (!scratch)
                scratch = std::make_unique<Scratch>();
            auto span = m_reader.read(piece, scratch->input());
            lk.lock();
            m_reading = false;
            m_changed.notify_all();
            lk.unlock();
            if (span)
                deflate_piece(piece, *scratch, *span);
            else
                piece.error = span.failure().message();
            lk.lock();
            m_scratch.push_back(std::move(scratch));
            piece.state = Piece::State::Done;
            m_changed.notify_all();
        }

        void work()
        {
            std::unique_lock lk(m_mutex);
            ++m_active;
            while (!m_closed && m_next_claim < m_next_admit) {
                // Another task is reading: the next piece is free once it has.
                if (m_reading) {
                    m_changed.wait(lk);
                    continue;
                }
                run_next(lk);
            }
            --m_active;
            --m_posted;
            m_changed.notify_all();
        }

        SourceReader m_reader;
        // Scratch space of finished work, for the next piece.
        std::vector<std::unique_ptr<Scratch>> m_scratch;
        asio::thread_pool& m_pool;
        unsigned const m_tasks;
        std::vector<Piece> m_pieces;
        std::vector<std::size_t> m_first_piece;
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::size_t m_next_admit { 0 };
        std::size_t m_next_claim { 0 };
        std::size_t m_next_consume { 0 };
        std::uint64_t m_window_bytes { 0 };
        unsigned m_posted { 0 };
        unsigned m_active { 0 };
        bool m_reading { false };
        bool m_closed { false };
    };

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

    std::uint16_t name_flags(std::string const& name)
    {
        bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        return ascii ? 0 : flag_utf8;
    }

    // Whether the local header needs the large-file record, decided before the data is written: when the
    // listed size, or the most that Deflate can make of that many bytes (stored blocks, and the end marker of
    // every piece), reaches the marker value. More bytes than listed are never read.
    bool needs_local_zip64(std::uint64_t listed)
    {
        auto pieces = listed / piece_size + 1;
        auto bound = listed + (listed >> 12) + (listed >> 14) + (listed >> 25) + pieces * 32;
        return listed >= zip32_limit || bound >= zip32_limit;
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
            out.m_fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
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
        for (std::size_t i = 0; i < sources.size(); ++i) {
            WrittenEntry e;
            e.name = &sources[i].name;
            e.offset = out.position();
            e.local_zip64 = needs_local_zip64(sources[i].listed_size);
            TRY_STATUS(out.write(local_header(e)));
            for (auto p = pipeline.first_piece(i); p < pipeline.end_piece(i); ++p) {
                auto* piece = pipeline.take(p);
                if (piece->error)
                    return fail(*piece->error);
                TRY_STATUS(out.write(piece->deflated));
                e.crc = static_cast<std::uint32_t>(
                    e.size == 0 ? piece->crc : crc32_combine(e.crc, piece->crc, static_cast<z_off_t>(piece->read)));
                e.size += piece->read;
                e.compressed += piece->deflated.size();
                pipeline.release(p);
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

    // ---- Reading and writing below a folder without following links ----

    class SafeFolder {
    public:
        static Result<SafeFolder> open_root(fs::path const& root)
        {
            std::error_code ec;
            fs::create_directories(root, ec);
            if (ec)
                return fail(root.string() + ": " + error_text(ec));
            Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!fd)
                return fail(root.string() + ": " + errno_text(errno));
            SafeFolder f;
            f.m_root = std::move(fd);
            f.m_path = root;
            return f;
        }

        // The folder of these components, created where missing; a link or a file in the way fails.
        Result<Fd> folder(std::vector<std::string> const& components, std::size_t count) const
        {
            Fd current(::dup(m_root.get()));
            if (!current)
                return fail(errno_text(errno));
            for (std::size_t i = 0; i < count; ++i) {
                auto const& name = components[i];
                if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                    return fail(describe(components, i + 1) + ": " + errno_text(errno));
                Fd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!next)
                    return fail(describe(components, i + 1) + ": " + errno_text(errno));
                current = std::move(next);
            }
            return current;
        }

        // A new or emptied file at these components; a link standing there is replaced, never followed.
        Result<Fd> create_file(std::vector<std::string> const& components) const
        {
            auto parent = folder(components, components.size() - 1);
            if (!parent)
                return std::move(parent).failure();
            auto const& name = components.back();
            int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
            Fd fd(::openat(parent->get(), name.c_str(), flags, 0644));
            if (!fd && errno == ELOOP) {
                ::unlinkat(parent->get(), name.c_str(), 0);
                fd = Fd(::openat(parent->get(), name.c_str(), flags | O_EXCL, 0644));
            }
            if (!fd)
                return fail(describe(components, components.size()) + ": " + errno_text(errno));
            return fd;
        }

        std::string describe(std::vector<std::string> const& components, std::size_t count) const
        {
            auto p = m_path;
            for (std::size_t i = 0; i < count; ++i)
                p /= components[i];
            return p.string();
        }

    private:
        Fd m_root;
        fs::path m_path;
    };

    struct ZipCloser {
        void operator()(zip_t* z) const { zip_discard(z); }
    };
    using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

    Result<ZipHandle> open_zip(fs::path const& archive)
    {
        int code = 0;
        zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &code);
        if (!z) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            std::string text = zip_error_strerror(&error);
            zip_error_fini(&error);
            return fail(text);
        }
        return ZipHandle(z);
    }

    struct PlannedEntry {
        zip_uint64_t index { 0 };
        std::vector<std::string> components;
    };

    Status extract_one(zip_t* z, SafeFolder const& folder, PlannedEntry const& entry)
    {
        auto out = folder.create_file(entry.components);
        if (!out)
            return std::move(out).failure();
        zip_file_t* file = zip_fopen_index(z, entry.index, 0);
        if (!file)
            return fail(folder.describe(entry.components, entry.components.size()) + ": " + zip_strerror(z));
        std::string buffer(extract_buffer, '\0');
        Status result;
        for (;;) {
            auto n = zip_fread(file, buffer.data(), buffer.size());
            if (n < 0) {
                result = fail(folder.describe(entry.components, entry.components.size()) + ": "
                    + zip_error_strerror(zip_file_get_error(file)));
                break;
            }
            if (n == 0)
                break;
            auto written = write_all(out->get(), buffer.data(), static_cast<std::size_t>(n));
            if (!written) {
                result = fail(
                    folder.describe(entry.components, entry.components.size()) + ": " + written.failure().message());
                break;
            }
        }
        zip_fclose(file);
        return result;
    }

    // Runs `work` on the calling thread and on up to `helpers` pool tasks. Tasks that the pool has not
    // started by the time the caller is done never run their share, so the caller never waits on them.
    class Crew : public std::enable_shared_from_this<Crew> {
    public:
        template <typename F> static void run(asio::thread_pool& pool, unsigned helpers, F work)
        {
            auto crew = std::make_shared<Crew>();
            auto shared = std::make_shared<F>(std::move(work));
            for (unsigned i = 0; i < helpers; ++i) {
                asio::post(pool, [crew, shared] {
                    {
                        std::lock_guard lk(crew->m_mutex);
                        if (crew->m_closed)
                            return;
                        ++crew->m_active;
                    }
                    (*shared)();
                    std::lock_guard lk(crew->m_mutex);
                    --crew->m_active;
                    crew->m_done.notify_all();
                });
            }
            (*shared)();
            std::unique_lock lk(crew->m_mutex);
            crew->m_closed = true;
            crew->m_done.wait(lk, [&] { return crew->m_active == 0; });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_done;
        unsigned m_active { 0 };
        bool m_closed { false };
    };

} // namespace

unsigned compression_tasks()
{
    auto cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 1;
}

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

std::optional<std::vector<std::string>> safe_entry_components(std::string_view name)
{
    // Archives made on Windows may separate with '\\' and name a drive or share; neither may leave the folder.
    if (!name.empty() && name.front() == '\\')
        return std::nullopt;
    if (name.size() >= 2 && name[1] == ':'
        && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
        return std::nullopt;
    std::string slashed(name);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return safe_path_components(slashed);
}

Result<std::vector<std::string>> read_entry_names(fs::path const& archive)
{
    auto z = open_zip(archive);
    if (!z)
        return std::move(z).failure();
    auto count = zip_get_num_entries(z->get(), 0);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z->get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return fail(zip_strerror(z->get()));
        names.emplace_back(st.name);
    }
    return names;
}

Status extract_archive(
    fs::path const& archive, fs::path const& destination, ExtractOptions const& options, asio::thread_pool& pool)
{
    auto z = open_zip(archive);
    if (!z)
        return std::move(z).failure();
    auto root = SafeFolder::open_root(destination);
    if (!root)
        return std::move(root).failure();

    std::vector<std::vector<std::string>> folders;
    std::vector<PlannedEntry> files;
    std::map<std::vector<std::string>, std::size_t> seen;
    auto count = zip_get_num_entries(z->get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z->get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return fail(zip_strerror(z->get()));
        std::string_view name = st.name;
        auto components = safe_entry_components(name);
        if (!components)
            continue;
        if (components->size() < options.root.size()
            || !std::equal(options.root.begin(), options.root.end(), components->begin()))
            continue;
        components->erase(components->begin(), components->begin() + static_cast<std::ptrdiff_t>(options.root.size()));
        if (components->empty())
            continue;
        if (options.accept && !options.accept(*components))
            continue;
        if (name.back() == '/' || name.back() == '\\') {
            folders.push_back(std::move(*components));
            continue;
        }
        // The same path twice: the later entry wins, as it would when written one after the other.
        if (auto it = seen.find(*components); it != seen.end()) {
            files[it->second].components.clear();
            it->second = files.size();
        } else {
            seen.emplace(*components, files.size());
        }
        files.push_back({ static_cast<zip_uint64_t>(i), std::move(*components) });
    }
    z.value().reset();

    for (auto const& f : folders) {
        auto made = root->folder(f, f.size());
        if (!made)
            return std::move(made).failure();
    }

    std::atomic<std::size_t> next { 0 };
    std::atomic<bool> stop { false };
    std::mutex failure_mutex;
    std::optional<Failure> failure;
    auto const& folder = *root;
    auto work = [&] {
        auto own = open_zip(archive);
        if (!own) {
            std::lock_guard lk(failure_mutex);
            if (!failure)
                failure = own.failure();
            stop = true;
            return;
        }
        while (!stop) {
            auto i = next++;
            if (i >= files.size())
                break;
            if (files[i].components.empty())
                continue;
            auto done = extract_one(own->get(), folder, files[i]);
            if (!done) {
                std::lock_guard lk(failure_mutex);
                if (!failure)
                    failure = done.failure();
                stop = true;
            }
        }
    };
    auto helpers = std::min<std::size_t>(std::min(max_extract_tasks, compression_tasks()), files.size());
    Crew::run(pool, helpers > 0 ? static_cast<unsigned>(helpers - 1) : 0, work);
    if (failure)
        return *failure;
    return {};
}

Status copy_folder(fs::path const& source, fs::path const& destination)
{
    auto root = SafeFolder::open_root(destination);
    if (!root)
        return std::move(root).failure();

    struct Pending {
        fs::path path;
        std::vector<std::string> components;
    };
    std::vector<Pending> stack { { source, {} } };
    while (!stack.empty()) {
        auto current = std::move(stack.back());
        stack.pop_back();
        auto made = root->folder(current.components, current.components.size());
        if (!made)
            return std::move(made).failure();
        std::error_code ec;
        fs::directory_iterator it(current.path, ec);
        if (ec)
            return fail(current.path.string() + ": " + error_text(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                return fail(current.path.string() + ": " + error_text(ec));
            auto name = it->path().filename().string();
            auto components = current.components;
            components.push_back(name);
            struct stat st { };
            if (::lstat(it->path().c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                stack.push_back({ it->path(), std::move(components) });
                continue;
            }
            if (name == "session.lock")
                continue;
            // Pipes, sockets and devices are no map data; opening a pipe would wait for a writer.
            Fd in(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (!in)
                return fail(it->path().string() + ": " + errno_text(errno));
            struct stat in_st { };
            if (::fstat(in.get(), &in_st) != 0)
                return fail(it->path().string() + ": " + errno_text(errno));
            if (!S_ISREG(in_st.st_mode) && !S_ISDIR(in_st.st_mode))
                continue;
            auto out = root->create_file(components);
            if (!out)
                return std::move(out).failure();
            for (;;) {
                auto n = ::copy_file_range(in.get(), nullptr, out->get(), nullptr, 1u << 30, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                    // Older kernels and some file systems: copy through a buffer.
                    std::string buffer(extract_buffer, '\0');
                    for (;;) {
                        auto r = ::read(in.get(), buffer.data(), buffer.size());
                        if (r < 0 && errno == EINTR)
                            continue;
                        if (r < 0)
                            return fail(it->path().string() + ": " + errno_text(errno));
                        if (r == 0)
                            break;
                        auto written = write_all(out->get(), buffer.data(), static_cast<std::size_t>(r));
                        if (!written)
                            return fail(it->path().string() + ": " + written.failure().message());
                    }
                    break;
                }
                if (n < 0)
                    return fail(it->path().string() + ": " + errno_text(errno));
                if (n == 0)
                    break;
            }
        }
    }
    return {};
}

} // namespace tarnwick::world
