/*
 * Extracts zip archives into a folder and copies folders, creating everything below the
 * destination through SafeFolder, which opens each folder from its parent's descriptor and
 * replaces a link standing in the way instead of following it. extract_archive first reads the
 * whole entry list with one zip handle, keeping only entries under options.root that
 * options.accept takes and the last entry for a repeated path. It then makes the folders and lets
 * Crew run one worker on the calling thread and on pool tasks; each worker opens its own zip
 * handle and takes file indices from a shared counter. copy_folder follows links the way a reader
 * of the world would, skipping looping ones into left_out, while copy_plain_folder follows none.
 */
#include "world/archive.hpp"

#include "util/archive.hpp"
#include "util/unicode_text.hpp"
#include "world/archive_io.hpp"

#include <boost/asio/post.hpp>

#include <zip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::world {

namespace {

    using archive_io::errno_text;
    using archive_io::Fd;
    using archive_io::write_all;

    // Buffer size for one extracted entry and for the buffered copy fallback: 256u << 10 is
    // 262,144 bytes, allocated once per call.
    constexpr std::size_t extract_buffer = 256u << 10;
    // Upper bound on threads working on one extraction, the caller included; extract_archive also
    // bounds it by compression_tasks() and by the number of files.
    constexpr unsigned max_extract_tasks = 8;

    // The root descriptor is the anchor for every open below it; m_path is only turned into text
    // for messages by describe and never opened.
    class SafeFolder {
    public:
        // The root and its parents are created by path and opened without O_NOFOLLOW, so a root
        // that is itself a link is followed; only the names below it are held to the no-link rule.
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

        // The folder of these components, created where missing; a link standing there is replaced by the folder,
        // never followed, and a file in the way fails.
        Result<Fd> folder(std::vector<std::string> const& components, std::size_t count) const
        {
            // A duplicate lets the loop replace `current` at each step without closing the root
            // descriptor that later calls still need.
            Fd current(::dup(m_root.get()));
            if (!current)
                return fail(errno_text(errno));
            int const flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            // Only the first `count` names are walked, so create_file can ask for the parent with
            // components.size() - 1.
            for (std::size_t i = 0; i < count; ++i) {
                auto const& name = components[i];
                // EEXIST is accepted here because whether the existing name is a usable folder is
                // decided by the O_NOFOLLOW open just below.
                if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                    return fail(describe(components, i + 1) + ": " + errno_text(errno));
                Fd next(::openat(current.get(), name.c_str(), flags));
                struct stat st { };
                // An O_NOFOLLOW open of a link fails; only then is the name checked with lstat
                // semantics, the link itself unlinked (its target untouched) and a real folder
                // made in its place. A regular file in the way is not a link, so it falls through
                // to the failure.
                if (!next && ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                    && S_ISLNK(st.st_mode) && ::unlinkat(current.get(), name.c_str(), 0) == 0
                    && ::mkdirat(current.get(), name.c_str(), 0755) == 0)
                    next = Fd(::openat(current.get(), name.c_str(), flags));
                if (!next)
                    return fail(describe(components, i + 1) + ": " + errno_text(errno));
                current = std::move(next);
            }
            return current;
        }

        // A new or emptied file at these components; a link standing there is replaced, never followed.
        Result<Fd> create_file(std::vector<std::string> const& components) const
        {
            // Callers pass at least one name: the last is the file, and all the ones before it are
            // folders created or entered on the way.
            auto parent = folder(components, components.size() - 1);
            if (!parent)
                return std::move(parent).failure();
            auto const& name = components.back();
            int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
            Fd fd(::openat(parent->get(), name.c_str(), flags, 0644));
            // O_NOFOLLOW makes opening a link fail with ELOOP; the link is removed and the file
            // created with O_EXCL, so if something appears at that name in between the open fails
            // rather than reusing or following it.
            if (!fd && errno == ELOOP) {
                ::unlinkat(parent->get(), name.c_str(), 0);
                fd = Fd(::openat(parent->get(), name.c_str(), flags | O_EXCL, 0644));
            }
            if (!fd)
                return fail(describe(components, components.size()) + ": " + errno_text(errno));
            return fd;
        }

        // Text only: for example root /srv/x with components {"world","level.dat"} and count 2
        // gives /srv/x/world/level.dat.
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

    // zip_discard closes without writing anything back, which fits an archive opened with
    // ZIP_RDONLY.
    struct ZipCloser {
        void operator()(zip_t* z) const { zip_discard(z); }
    };
    using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

    // zip_open reports failure through an integer code, so the text is built from a temporary
    // zip_error_t that is released before returning.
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

    // `index` is the entry's position in the archive; `components` is its path below the
    // destination with options.root removed, and an empty vector marks an entry that a later one
    // with the same path replaced.
    struct PlannedEntry {
        zip_uint64_t index { 0 };
        std::vector<std::string> components;
    };

    // The output file is created and truncated before the entry is opened; the first read or write
    // error ends the loop and is returned after the entry is closed.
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
            // zip_fread gives a negative count on error and zero at the end of the entry's data.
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
        // Reached on every path once the entry is open, whether the loop ended at the end of data
        // or on an error.
        zip_fclose(file);
        return result;
    }

    // Runs `work` on the calling thread and on up to `helpers` pool tasks. Tasks that the pool has not
    // started by the time the caller is done never run their share, so the caller never waits on them.
    class Crew : public std::enable_shared_from_this<Crew> {
    public:
        // `work` must be safe to run on several threads at once. Each posted task holds the crew
        // and the work through shared pointers, so a task the pool starts after run has returned
        // still finds valid objects, sees m_closed and returns without calling work, which may
        // reference the caller's stack.
        template <typename F> static void run(asio::thread_pool& pool, unsigned helpers, F work)
        {
            auto crew = std::make_shared<Crew>();
            auto shared = std::make_shared<F>(std::move(work));
            for (unsigned i = 0; i < helpers; ++i) {
                asio::post(pool, [crew, shared] {
                    {
                        std::lock_guard lk(crew->m_mutex);
                        // Checking and counting under the same mutex that sets m_closed means no
                        // task can enter work after the caller has closed the crew and seen
                        // m_active reach zero.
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
            // Waits only for tasks that entered work before the crew was closed; each of them
            // notifies when it leaves.
            crew->m_done.wait(lk, [&] { return crew->m_active == 0; });
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_done;
        // Number of pool tasks currently inside work.
        unsigned m_active { 0 };
        // Set by the caller once its own share is done; from then on a starting task skips its
        // share.
        bool m_closed { false };
    };

} // namespace

// With backslash_separates false the name is returned as stored. Otherwise, for example,
// "world\\region\\r.0.0.mca" becomes "world/region/r.0.0.mca", while "\\\\host\\share\\x" and
// "C:\\world\\level.dat" give no path.
std::optional<std::string> entry_path(std::string_view name, bool backslash_separates)
{
    if (!backslash_separates)
        return std::string(name);
    // A name written on Windows that starts at a drive or a share is never inside the folder.
    if (!name.empty() && name.front() == '\\')
        return std::nullopt;
    // A letter followed by ':' is taken as a drive, in either case of the letter.
    if (name.size() >= 2 && name[1] == ':'
        && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
        return std::nullopt;
    std::string slashed(name);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return slashed;
}

// A missing result makes extract_archive skip the entry rather than fail.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view path)
{
    return safe_path_components(path);
}

namespace {

    // The path of entry `index` (whose name read as text is `name`): only an archive made on a Unix host keeps
    // '\\' as part of a file's name, as unzip reads it, and tells names apart by case; Windows tools write
    // either separator and take names of another case for the same file.
    std::optional<EntryPath> entry_path_at(zip_t* z, zip_uint64_t index, char const* name)
    {
        // When the attributes cannot be read the host is treated as DOS, so the name is read with
        // either separator and without regard to case.
        zip_uint8_t host = ZIP_OPSYS_DOS;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(z, index, 0, &host, &attributes) != 0)
            host = ZIP_OPSYS_DOS;
        // Any host other than Unix or macOS takes the Windows reading.
        if (host != ZIP_OPSYS_UNIX && host != ZIP_OPSYS_OS_X) {
            auto path = entry_path(name, true);
            if (!path)
                return std::nullopt;
            return EntryPath { std::move(*path), true };
        }
        // Here a name is its bytes: one that is not UTF-8 comes back under the bytes it was stored with, not
        // read as the old DOS code page.
        auto const* raw = zip_get_name(z, index, ZIP_FL_ENC_RAW);
        // entry_path with false always returns a value, so the dereference cannot meet an empty
        // optional.
        return EntryPath { *entry_path(raw ? raw : name, false), false };
    }

} // namespace

// A failing stat of any entry fails the whole read; names that entry_path_at rejects are dropped,
// so the result can hold fewer paths than the archive has entries.
Result<std::vector<EntryPath>> read_entry_paths(fs::path const& archive)
{
    auto z = open_zip(archive);
    if (!z)
        return std::move(z).failure();
    auto count = zip_get_num_entries(z->get(), 0);
    std::vector<EntryPath> paths;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z->get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return fail(zip_strerror(z->get()));
        if (auto path = entry_path_at(z->get(), static_cast<zip_uint64_t>(i), st.name))
            paths.push_back(std::move(*path));
    }
    return paths;
}

// Same order and filtering as read_entry_paths, without the case flag of each path.
Result<std::vector<std::string>> read_entry_names(fs::path const& archive)
{
    auto paths = read_entry_paths(archive);
    if (!paths)
        return std::move(paths).failure();
    std::vector<std::string> names;
    for (auto& p : *paths)
        names.push_back(std::move(p.path));
    return names;
}

// The exact comparison comes first, so lower-casing is only done for names that differ and only
// when the entry ignores case.
bool same_component(std::string_view a, std::string_view b, bool ignores_case)
{
    return a == b || (ignores_case && lower_case(a) == lower_case(b));
}

// Works in two passes: plan every entry with one handle, then create folders and write files;
// nothing is written if the archive cannot be opened or an entry's stat fails during planning.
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
    // Maps a file's components to its current slot in `files`, to find repeated paths.
    std::map<std::vector<std::string>, std::size_t> seen;
    auto count = zip_get_num_entries(z->get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(z->get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return fail(zip_strerror(z->get()));
        auto path = entry_path_at(z->get(), static_cast<zip_uint64_t>(i), st.name);
        if (!path)
            continue;
        std::string_view name = path->path;
        auto components = safe_entry_components(name);
        if (!components)
            continue;
        // The case rule is the entry's own, so options.root matches "World" for an archive made on
        // Windows but not for one made on Unix.
        auto same = [&](auto const& a, auto const& b) { return same_component(a, b, path->ignores_case); };
        // For example, with root {"world"} the entry "world/region/r.0.0.mca" keeps
        // {"region","r.0.0.mca"}, while "world/" becomes empty and is skipped as the root itself.
        if (components->size() < options.root.size()
            || !std::equal(options.root.begin(), options.root.end(), components->begin(), same))
            continue;
        components->erase(components->begin(), components->begin() + static_cast<std::ptrdiff_t>(options.root.size()));
        if (components->empty())
            continue;
        // `accept` sees the components relative to the root, after the prefix is removed.
        if (options.accept && !options.accept(*components))
            continue;
        // A trailing '/' marks a folder entry; since the path has its backslashes turned to '/', a
        // Windows "saves\\" entry counts as a folder too.
        if (name.back() == '/') {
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
    // Planning is done with this handle; each worker opens its own below.
    z.value().reset();

    // Folders, empty ones included, are made one after another before any file; create_file still
    // makes any parent a file needs.
    for (auto const& f : folders) {
        auto made = root->folder(f, f.size());
        if (!made)
            return std::move(made).failure();
    }

    // `next` hands out file slots to workers; `stop` ends all loops after the first failure, and
    // `failure` keeps only that first one.
    std::atomic<std::size_t> next { 0 };
    std::atomic<bool> stop { false };
    std::mutex failure_mutex;
    std::optional<Failure> failure;
    auto const& folder = *root;
    // Captures this frame by reference, which is only valid because Crew::run returns only once no
    // task is still inside this function.
    auto work = [&] {
        auto own = open_zip(archive);
        if (!own) {
            std::lock_guard lk(failure_mutex);
            if (!failure)
                failure = own.failure();
            stop = true;
            return;
        }
        // `stop` is checked between files, so a file already being written by another worker is
        // finished before that worker exits.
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
    // For example a limit of 8, compression_tasks() of 4 and 100 files give 4 workers: the caller
    // plus 3 pool tasks. With no files there are no helpers, and the caller's pass opens the
    // archive and finds nothing to do.
    auto helpers = std::min<std::size_t>(std::min(max_extract_tasks, compression_tasks()), files.size());
    Crew::run(pool, helpers > 0 ? static_cast<unsigned>(helpers - 1) : 0, work);
    if (failure)
        return *failure;
    return {};
}

namespace {

    // Copies the whole of `in` into `out`, with the system's in-kernel copy where it can.
    Status copy_contents(int in, int out, fs::path const& path)
    {
        for (;;) {
            // With null offsets the kernel reads and writes at each descriptor's own offset and
            // advances it, up to 1 GiB per call; zero means the end of the source.
            auto n = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // Because the offsets have advanced by what was already copied, the buffered loop
            // continues from there without repeating any bytes.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
                break; // older kernels and some file systems: copied through a buffer below
            if (n < 0)
                return fail(path.string() + ": " + errno_text(errno));
            if (n == 0)
                return {};
        }
        std::string buffer(extract_buffer, '\0');
        for (;;) {
            auto r = ::read(in, buffer.data(), buffer.size());
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return fail(path.string() + ": " + errno_text(errno));
            if (r == 0)
                return {};
            auto written = write_all(out, buffer.data(), static_cast<std::size_t>(r));
            if (!written)
                return fail(path.string() + ": " + written.failure().message());
        }
    }

} // namespace

// Walks the source depth first with an explicit stack; anything skipped goes into left_out as its
// path below the source plus a reason, while folders that cannot be listed or files that cannot be
// opened or written fail the whole copy.
Status copy_folder(fs::path const& source, fs::path const& destination, std::vector<std::string>& left_out)
{
    auto root = SafeFolder::open_root(destination);
    if (!root)
        return std::move(root).failure();
    // Where the copy is written: a link that leads there would copy the copy itself.
    std::error_code ec;
    // Falls back to the given path when it cannot be resolved, so the overlap check below still
    // has something to compare.
    auto written_to = fs::canonical(destination, ec);
    if (ec)
        written_to = destination;

    // A folder to copy, with the real folders that the copy is inside of on the way to it: the source, and the
    // folder of each link followed to reach it. A link to any of them (or to a folder holding one) would copy
    // that folder into itself again and again.
    struct Pending {
        fs::path path;
        std::vector<std::string> components;
        std::vector<fs::path> inside;
    };
    auto shown = [](std::vector<std::string> const& components) {
        std::string text;
        for (auto const& c : components)
            text += (text.empty() ? "" : "/") + c;
        return text;
    };
    // The source must resolve; its real path is the first folder the copy is inside of.
    auto real_source = fs::canonical(source, ec);
    if (ec)
        return fail(source.string() + ": " + error_text(ec));
    std::vector<Pending> stack { { source, {}, { real_source } } };
    while (!stack.empty()) {
        auto current = std::move(stack.back());
        stack.pop_back();
        // Each folder is made before it is listed, so empty folders are copied too.
        auto made = root->folder(current.components, current.components.size());
        if (!made)
            return std::move(made).failure();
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
            // lstat looks at the entry itself, so a link is seen as a link before deciding whether
            // to follow it.
            if (::lstat(it->path().c_str(), &st) != 0) {
                left_out.push_back(shown(components) + " (읽지 못했어요)");
                continue;
            }
            // A real folder is always entered; the session.lock name and the link checks apply
            // only to what is not a folder.
            if (S_ISDIR(st.st_mode)) {
                stack.push_back({ it->path(), std::move(components), current.inside });
                continue;
            }
            // Skipped without a line in left_out.
            if (name == "session.lock")
                continue;
            if (S_ISLNK(st.st_mode)) {
                // What the game reads through the link is what the copy holds.
                struct stat target_st { };
                std::error_code lec;
                auto target = fs::canonical(it->path(), lec);
                // Both canonical and stat follow the link; a link whose target is missing lands in
                // left_out instead of failing the copy.
                if (lec || ::stat(it->path().c_str(), &target_st) != 0) {
                    left_out.push_back(shown(components) + " (가리키는 곳이 없는 링크예요)");
                    continue;
                }
                if (S_ISDIR(target_st.st_mode)) {
                    auto here = fs::canonical(current.path, lec);
                    auto overlaps
                        = [&](fs::path const& a, fs::path const& b) { return path_within(a, b) || path_within(b, a); };
                    // For example, inside /srv/world/region a link to /srv/world holds the current
                    // folder, so it loops; a link whose target contains or lies inside the
                    // destination, or contains any folder in `inside`, is refused the same way.
                    bool loops = lec || path_within(here, target) || overlaps(target, written_to)
                        || std::any_of(current.inside.begin(), current.inside.end(),
                            [&](auto const& folder) { return path_within(folder, target); });
                    if (loops) {
                        left_out.push_back(shown(components) + " (이미 복사하는 폴더를 가리키는 링크예요)");
                        continue;
                    }
                    // The folder holding the link joins `inside`, so a deeper link back to it is
                    // refused as well.
                    auto inside = current.inside;
                    inside.push_back(here);
                    stack.push_back({ it->path(), std::move(components), std::move(inside) });
                    continue;
                }
            } else if (!S_ISREG(st.st_mode)) {
                left_out.push_back(shown(components) + " (파일이 아니에요)");
                continue;
            }
            // Pipes, sockets and devices are no map data; opening a pipe would wait for a writer.
            Fd in(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            if (!in)
                return fail(it->path().string() + ": " + errno_text(errno));
            struct stat in_st { };
            if (::fstat(in.get(), &in_st) != 0)
                return fail(it->path().string() + ": " + errno_text(errno));
            // Checked again on the opened descriptor: a link to a non-folder reaches here, and so
            // does something swapped in between lstat and open.
            if (!S_ISREG(in_st.st_mode)) {
                left_out.push_back(shown(components) + " (파일이 아니에요)");
                continue;
            }
            // A link standing at the destination name is replaced, not written through.
            auto out = root->create_file(components);
            if (!out)
                return std::move(out).failure();
            TRY_STATUS(copy_contents(in.get(), out->get(), it->path()));
        }
    }
    return {};
}

namespace {

    // Copies recursively by descriptor with one open folder per level; no link is followed, and
    // any entry that is neither a real folder nor a regular file fails the copy instead of being
    // left out.
    Status copy_plain_below(int source, SafeFolder const& root, std::vector<std::string> const& components)
    {
        auto shown = root.describe(components, components.size());
        auto made = root.folder(components, components.size());
        if (!made)
            return std::move(made).failure();
        auto listing = list_open_folder(source, shown);
        if (!listing)
            return std::move(listing).failure();
        // A listing that stopped partway counts as a failure, so the copy is never silently
        // incomplete.
        if (listing->error)
            return fail(*listing->error);
        for (auto const& name : listing->names) {
            auto below = components;
            below.push_back(name);
            struct stat st { };
            if (::fstatat(source, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(root.describe(below, below.size()) + ": " + errno_text(errno));
            if (S_ISDIR(st.st_mode)) {
                Fd folder(::openat(source, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!folder)
                    return fail(root.describe(below, below.size()) + ": " + errno_text(errno));
                TRY_STATUS(copy_plain_below(folder.get(), root, below));
                continue;
            }
            if (!S_ISREG(st.st_mode))
                return fail(root.describe(below, below.size()) + ": not a file");
            // O_NOFOLLOW makes a link swapped in after fstatat fail to open rather than be
            // followed.
            Fd in(::openat(source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!in)
                return fail(root.describe(below, below.size()) + ": " + errno_text(errno));
            auto out = root.create_file(below);
            if (!out)
                return std::move(out).failure();
            TRY_STATUS(copy_contents(in.get(), out->get(), root.describe(below, below.size())));
        }
        return {};
    }

} // namespace

// The source must itself be a real folder: O_NOFOLLOW refuses a source that is a link, while the
// destination root may be one.
Status copy_plain_folder(fs::path const& source, fs::path const& destination)
{
    auto root = SafeFolder::open_root(destination);
    if (!root)
        return std::move(root).failure();
    Fd top(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top)
        return fail(source.string() + ": " + errno_text(errno));
    return copy_plain_below(top.get(), *root, {});
}

} // namespace tarnwick::world
