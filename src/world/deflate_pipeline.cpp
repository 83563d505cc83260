#include "world/deflate_pipeline.hpp"

#include "world/archive_io.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace tarnwick::world::archive_io {

namespace {

    constexpr std::size_t window_pieces = 32;
    constexpr std::uint64_t window_bytes = 32u << 20;
    constexpr int deflate_level = 6;

} // namespace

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
    // The file's last planned piece was read whole and the file has more now: it goes on in another piece.
    bool more { false };
};

// Reads the sources front to back, one piece after the other: each file is opened once and read once, and
// the last 32 KiB read of it go on as the next piece's dictionary. So the compressed bytes, the
// dictionaries and the CRC all come from the same read, even while another program writes to the file;
// a file that shrinks meanwhile ends early, and one that grows is read to the end it has when the read gets
// there (its last planned piece says so, and the pipeline adds pieces after it).
class SourceReader {
public:
    explicit SourceReader(std::vector<ArchiveSource> const& sources)
        : m_sources(sources)
    {
    }

    Result<ReadSpan> read(Piece& piece, char* input)
    {
        auto const& source = m_sources[piece.source];
        if (piece.first) {
            m_tail.clear();
            m_error.reset();
            m_position = 0;
            m_fd = open_source(source);
            if (!m_fd)
                m_error = source.path.string() + ": " + errno_text(errno);
            struct stat st { };
            if (m_fd && ::fstat(m_fd.get(), &st) == 0 && S_ISREG(st.st_mode))
                piece.opened_size = static_cast<std::uint64_t>(st.st_size);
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
        m_position += span.size;
        auto total = span.dictionary + span.size;
        auto keep = std::min<std::size_t>(total, dictionary_size);
        m_tail.assign(input + total - keep, keep);
        if (piece.last) {
            // A short read met the end; a whole one asks the file how far it goes now.
            struct stat st { };
            span.more = span.size == piece.length && ::fstat(m_fd.get(), &st) == 0 && S_ISREG(st.st_mode)
                && static_cast<std::uint64_t>(st.st_size) > m_position;
            if (!span.more)
                m_fd.reset();
        }
        return span;
    }

private:
    // Opens the file, errno telling why not; a link is followed only where the walk chose to read through it.
    Fd open_source(ArchiveSource const& source)
    {
        int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (source.through_link ? 0 : O_NOFOLLOW);
        if (!source.at)
            return Fd(::open(source.path.c_str(), flags));
        auto folder = m_folders.open(*source.at);
        if (!folder) {
            errno = m_folders.last_error();
            return Fd();
        }
        return Fd(::openat(*folder, source.leaf.c_str(), flags));
    }

    std::vector<ArchiveSource> const& m_sources;
    FolderCursor m_folders;
    Fd m_fd;
    std::uint64_t m_position { 0 };
    std::string m_tail;
    // The current file's failure, which its later pieces share.
    std::optional<std::string> m_error;
};

namespace {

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

} // namespace

Pipeline::Pipeline(std::vector<ArchiveSource> const& sources, asio::thread_pool& pool, unsigned tasks)
    : m_reader(std::make_unique<SourceReader>(sources))
    , m_pool(pool)
    , m_tasks(tasks)
{
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto size = sources[i].listed_size;
        std::uint64_t offset = 0;
        do {
            auto p = std::make_unique<Piece>();
            p->source = i;
            p->first = offset == 0;
            p->length = std::min(piece_size, size - offset);
            offset += p->length;
            p->last = offset >= size;
            m_pieces.push_back(std::move(p));
        } while (offset < size);
    }
}

Pipeline::~Pipeline() = default;

Piece* Pipeline::take(std::size_t index)
{
    std::unique_lock lk(m_mutex);
    pump(lk);
    auto& piece = *m_pieces[index];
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

void Pipeline::release(std::size_t index)
{
    std::unique_lock lk(m_mutex);
    auto& piece = *m_pieces[index];
    std::string().swap(piece.deflated);
    m_window_bytes -= piece.length;
    ++m_next_consume;
    pump(lk);
}

void Pipeline::close()
{
    std::unique_lock lk(m_mutex);
    m_closed = true;
    m_changed.notify_all();
    m_changed.wait(lk, [&] { return m_active == 0; });
}

void Pipeline::pump(std::unique_lock<std::mutex>&)
{
    while (m_next_admit < m_pieces.size() && m_next_admit - m_next_consume < window_pieces
        && (m_window_bytes < window_bytes || m_next_admit == m_next_consume)) {
        auto& piece = *m_pieces[m_next_admit++];
        piece.state = Piece::State::Queued;
        m_window_bytes += piece.length;
    }
    auto queued = m_next_admit - m_next_claim;
    while (!m_closed && m_posted < m_tasks && queued > m_posted) {
        ++m_posted;
        asio::post(m_pool, [self = shared_from_this()] { self->work(); });
    }
}

// Claims the next queued piece, reads it with the reader and deflates it; called with the lock held, the
// reader free and a queued piece left, and returns with the lock held.
void Pipeline::run_next(std::unique_lock<std::mutex>& lk)
{
    auto& piece = *m_pieces[m_next_claim++];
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
    auto span = m_reader->read(piece, scratch->input());
    lk.lock();
    if (span && span->more) {
        // The file grew past its listing: one more piece of it, next in line, read before any other file.
        auto next = std::make_unique<Piece>();
        next->source = piece.source;
        next->length = piece_size;
        next->last = true;
        next->state = Piece::State::Queued;
        m_pieces.insert(m_pieces.begin() + static_cast<std::ptrdiff_t>(m_next_claim), std::move(next));
        ++m_next_admit;
        m_window_bytes += piece_size;
        piece.last = false;
    }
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

void Pipeline::work()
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

} // namespace tarnwick::world::archive_io

namespace tarnwick::world {

unsigned compression_tasks()
{
    auto cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 1;
}

} // namespace tarnwick::world
