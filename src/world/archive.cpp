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
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

    // Reads up to `length` bytes at `offset`; fewer only at the end of the file.
    Result<std::size_t> read_at(int fd, char* out, std::size_t length, std::uint64_t offset)
    {
        std::size_t done = 0;
        while (done < length) {
            auto n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return fail(errno_text(errno));
            }
            if (n == 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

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

    struct Piece {
        std::size_t source { 0 };
        std::uint64_t offset { 0 };
        std::uint64_t length { 0 };
        bool last { false };
        enum class State { Waiting, Queued, Running, Done } state { State::Waiting };
        std::string deflated;
        std::uint64_t read { 0 };
        uLong crc { 0 };
        std::optional<std::string> error;
    };

    // Deflates one piece on its own: the 32 KiB before it as the dictionary, ended with a sync flush (a
    // byte-aligned empty stored block without the final bit) unless it is the file's last piece, so the
    // pieces of a file joined in order are one valid Deflate stream.
    void deflate_piece(ArchiveSource const& source, Piece& piece)
    {
        Fd fd(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (source.through_link ? 0 : O_NOFOLLOW)));
        if (!fd) {
            piece.error = source.path.string() + ": " + errno_text(errno);
            return;
        }
        auto dict_length = std::min(piece.offset, dictionary_size);
        std::string input(dict_length + piece.length, '\0');
        auto got = read_at(fd.get(), input.data(), input.size(), piece.offset - dict_length);
        if (!got) {
            piece.error = source.path.string() + ": " + got.failure().message();
            return;
        }
        std::size_t data_length = *got > dict_length ? *got - dict_length : 0;
        auto const* data = reinterpret_cast<Bytef const*>(input.data() + dict_length);

        z_stream z {};
        if (deflateInit2(&z, deflate_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            piece.error = "deflateInit2 failed";
            return;
        }
        if (dict_length > 0 && *got >= dict_length)
            deflateSetDictionary(&z, reinterpret_cast<Bytef const*>(input.data()), static_cast<uInt>(dict_length));
        piece.deflated.resize(deflateBound(&z, data_length) + 64);
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(data_length);
        z.next_out = reinterpret_cast<Bytef*>(piece.deflated.data());
        z.avail_out = static_cast<uInt>(piece.deflated.size());
        int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
        bool ok = false;
        for (;;) {
            int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR)
                break;
            // A sync flush is complete once the input is used up and room is left over.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out > 0)) {
                ok = true;
                break;
            }
            auto used = piece.deflated.size() - z.avail_out;
            piece.deflated.resize(piece.deflated.size() * 2);
            z.next_out = reinterpret_cast<Bytef*>(piece.deflated.data() + used);
            z.avail_out = static_cast<uInt>(piece.deflated.size() - used);
        }
        piece.deflated.resize(piece.deflated.size() - z.avail_out);
        piece.deflated.shrink_to_fit();
        deflateEnd(&z);
        if (!ok) {
            piece.error = "deflate failed";
            piece.deflated.clear();
            return;
        }
        piece.read = data_length;
        piece.crc = crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(data_length));
    }

    // The pieces of every file in archive order. Pieces enter a window in order; a bounded number of pool
    // tasks deflate the queued ones; the writer takes them in order and, when the one it needs has not been
    // started, deflates it itself, so the writer never waits on a task that the pool has not run.
    class Pipeline : public std::enable_shared_from_this<Pipeline> {
    public:
        Pipeline(std::vector<ArchiveSource> const& sources, asio::thread_pool& pool, unsigned tasks)
            : m_sources(sources)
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
                    p.offset = offset;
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
                if (piece.state == Piece::State::Queued && m_next_queued == index) {
                    ++m_next_queued;
                    piece.state = Piece::State::Running;
                    lk.unlock();
                    deflate_piece(m_sources[piece.source], piece);
                    lk.lock();
                    piece.state = Piece::State::Done;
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

        // Stops handing out work and waits for the tasks that are deflating.
        void close()
        {
            std::unique_lock lk(m_mutex);
            m_closed = true;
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
            auto queued = m_next_admit - m_next_queued;
            while (!m_closed && m_posted < m_tasks && queued > m_posted) {
                ++m_posted;
                asio::post(m_pool, [self = shared_from_this()] { self->work(); });
            }
        }

        void work()
        {
            std::unique_lock lk(m_mutex);
            ++m_active;
            while (!m_closed && m_next_queued < m_next_admit) {
                auto& piece = m_pieces[m_next_queued++];
                piece.state = Piece::State::Running;
                lk.unlock();
                deflate_piece(m_sources[piece.source], piece);
                lk.lock();
                piece.state = Piece::State::Done;
                m_changed.notify_all();
            }
            --m_active;
            --m_posted;
            m_changed.notify_all();
        }

        std::vector<ArchiveSource> const& m_sources;
        asio::thread_pool& m_pool;
        unsigned const m_tasks;
        std::vector<Piece> m_pieces;
        std::vector<std::size_t> m_first_piece;
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::size_t m_next_admit { 0 };
        std::size_t m_next_queued { 0 };
        std::size_t m_next_consume { 0 };
        std::uint64_t m_window_bytes { 0 };
        unsigned m_posted { 0 };
        unsigned m_active { 0 };
        bool m_closed { false };
    };

    // The libzip source of one entry: hands over the deflated pieces as they come, then reports the sizes and
    // the CRC, so libzip copies the data as it is instead of compressing it again.
    struct EntrySource {
        Pipeline* pipeline { nullptr };
        std::uint64_t listed_size { 0 };
        std::size_t first { 0 };
        std::size_t end { 0 };
        std::size_t current { 0 };
        Piece* piece { nullptr };
        std::size_t position { 0 };
        std::uint64_t size { 0 };
        std::uint64_t compressed { 0 };
        uLong crc { 0 };
        bool finished { false };
        zip_error_t error {};
        std::optional<std::string>* failure { nullptr };

        zip_int64_t read(char* out, zip_uint64_t length)
        {
            for (;;) {
                if (current == end) {
                    finished = true;
                    return 0;
                }
                if (!piece) {
                    piece = pipeline->take(current);
                    position = 0;
                    if (piece->error) {
                        if (!*failure)
                            *failure = *piece->error;
                        zip_error_set(&error, ZIP_ER_READ, EIO);
                        return -1;
                    }
                }
                if (position < piece->deflated.size()) {
                    auto n = std::min<std::size_t>(length, piece->deflated.size() - position);
                    std::memcpy(out, piece->deflated.data() + position, n);
                    position += n;
                    return static_cast<zip_int64_t>(n);
                }
                crc = current == first ? piece->crc : crc32_combine(crc, piece->crc, static_cast<z_off_t>(piece->read));
                size += piece->read;
                compressed += piece->deflated.size();
                piece = nullptr;
                pipeline->release(current);
                ++current;
            }
        }

        static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t cmd)
        {
            auto* self = static_cast<EntrySource*>(user);
            switch (cmd) {
            case ZIP_SOURCE_OPEN:
                self->current = self->first;
                self->piece = nullptr;
                return 0;
            case ZIP_SOURCE_READ:
                return self->read(static_cast<char*>(data), length);
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD;
                st->comp_method = ZIP_CM_DEFLATE;
                st->size = self->finished ? self->size : self->listed_size;
                if (self->finished) {
                    st->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
                    st->crc = static_cast<zip_uint32_t>(self->crc);
                    st->comp_size = self->compressed;
                }
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, length);
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                    ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
            }
        }
    };

    std::string zip_text(zip_error_t* error) { return zip_error_strerror(error); }

    // 1980-01-01 00:00:00 in the DOS time of every entry; libzip converts through local time.
    std::time_t dos_epoch()
    {
        std::tm tm {};
        tm.tm_year = 80;
        tm.tm_mon = 0;
        tm.tm_mday = 1;
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    }

    // An archive without entries is only its end record; libzip writes no file at all for it.
    Status write_empty_zip(fs::path const& target)
    {
        static constexpr char end_record[22] = { 'P', 'K', 5, 6 };
        return write_file_atomic(target, std::string_view(end_record, sizeof end_record));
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
    if (sources.empty())
        return write_empty_zip(target);

    int code = 0;
    zip_t* z = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        auto text = zip_text(&error);
        zip_error_fini(&error);
        return fail(target.string() + ": " + text);
    }

    auto pipeline = std::make_shared<Pipeline>(sources, pool, compression_tasks());
    std::optional<std::string> failure;
    std::vector<std::unique_ptr<EntrySource>> entries;
    entries.reserve(sources.size());
    auto const mtime = dos_epoch();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto entry = std::make_unique<EntrySource>();
        entry->pipeline = pipeline.get();
        entry->listed_size = sources[i].listed_size;
        entry->first = pipeline->first_piece(i);
        entry->end = pipeline->end_piece(i);
        entry->failure = &failure;
        zip_error_init(&entry->error);
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* source = zip_source_function_create(EntrySource::callback, entry.get(), &error);
        zip_int64_t index = source ? zip_file_add(z, sources[i].name.c_str(), source, ZIP_FL_ENC_GUESS) : -1;
        if (index < 0) {
            std::string text = source ? zip_strerror(z) : zip_text(&error);
            if (source)
                zip_source_free(source);
            zip_error_fini(&error);
            zip_discard(z);
            return fail(sources[i].name + ": " + text);
        }
        zip_error_fini(&error);
        auto idx = static_cast<zip_uint64_t>(index);
        zip_file_set_mtime(z, idx, mtime, 0);
        zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFREG | 0644) << 16);
        entries.push_back(std::move(entry));
    }

    int closed = zip_close(z);
    std::string text;
    if (closed != 0) {
        text = zip_strerror(z);
        zip_discard(z);
    }
    pipeline->close();
    for (auto& e : entries)
        zip_error_fini(&e->error);
    if (closed != 0)
        return fail(failure ? *failure : text);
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
