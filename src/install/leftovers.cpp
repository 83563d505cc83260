#include "install/leftovers.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::install {

namespace {

    // The first line of the marker; a marker without it (an older program's) vouches for nothing.
    constexpr std::string_view marker_header = "tarnwick install leftovers 1";

    std::optional<EntryStamp> stamp_entry(fs::path const& path)
    {
        struct stat st { };
        if (::lstat(path.c_str(), &st) != 0)
            return std::nullopt;
        EntryStamp stamp;
        stamp.type = S_ISREG(st.st_mode) ? 'f' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'o';
        stamp.inode = st.st_ino;
        stamp.size = static_cast<std::uint64_t>(st.st_size);
        stamp.change_seconds = st.st_ctim.tv_sec;
        stamp.change_nanoseconds = st.st_ctim.tv_nsec;
        return stamp;
    }

    // Names are bytes of any kind (a line break included): the marker holds them in hexadecimal.
    std::string to_hex(std::string_view bytes)
    {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

    std::optional<std::string> from_hex(std::string_view hex)
    {
        if (hex.empty() || hex.size() % 2 != 0)
            return std::nullopt;
        std::string out;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
            if (ec != std::errc() || end != hex.data() + i + 2)
                return std::nullopt;
            out += static_cast<char>(value);
        }
        return out;
    }

    template <typename T> bool read_number(std::string_view& rest, T& out)
    {
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
        if (ec != std::errc() || end == rest.data() + rest.size() || *end != ' ')
            return false;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
        return true;
    }

    // One line: TYPE INODE SIZE SECONDS NANOSECONDS NAME-IN-HEX.
    std::optional<std::pair<std::string, EntryStamp>> parse_line(std::string_view line)
    {
        if (line.size() < 2 || line[1] != ' ' || std::string_view("fdlo").find(line[0]) == std::string_view::npos)
            return std::nullopt;
        EntryStamp stamp;
        stamp.type = line[0];
        auto rest = line.substr(2);
        if (!read_number(rest, stamp.inode) || !read_number(rest, stamp.size)
            || !read_number(rest, stamp.change_seconds) || !read_number(rest, stamp.change_nanoseconds))
            return std::nullopt;
        auto name = from_hex(rest);
        if (!name || *name == "." || *name == ".." || name->find('/') != std::string::npos
            || name->find('\0') != std::string::npos)
            return std::nullopt;
        return std::make_pair(std::move(*name), stamp);
    }

    // The marker's entries; empty for a missing or malformed marker.
    FolderStamps read_marker(fs::path const& folder)
    {
        auto text = read_file(folder / install_marker_name);
        if (!text)
            return {};
        std::string_view rest(*text);
        auto next_line = [&rest]() -> std::optional<std::string_view> {
            auto end = rest.find('\n');
            if (end == std::string_view::npos)
                return std::nullopt;
            auto line = rest.substr(0, end);
            rest.remove_prefix(end + 1);
            return line;
        };
        if (next_line() != marker_header)
            return {};
        FolderStamps entries;
        while (!rest.empty()) {
            auto line = next_line();
            auto entry = line ? parse_line(*line) : std::nullopt;
            if (!entry)
                return {};
            entries.insert(std::move(*entry));
        }
        return entries;
    }

    // The file each kind downloads into the server folder; a mod loader's is its installer.
    std::optional<std::string_view> downloaded_file(std::string_view kind)
    {
        if (kind == "paper")
            return "paper.jar";
        if (kind == "purpur")
            return "purpur.jar";
        if (kind == "vanilla")
            return "server.jar";
        if (kind == "fabric")
            return "fabric-server-launch.jar";
        if (runs_loader_installer(kind))
            return "installer.jar";
        return std::nullopt;
    }

    constexpr std::string_view server_kinds[] = { "paper", "purpur", "vanilla", "fabric", "forge", "neoforge" };

    // What a Forge or NeoForge installer writes beside itself: its log (named after the installer jar), the
    // libraries, the start files of newer loaders, and the jars of older ones (forge-VERSION.jar, its -universal
    // or -shim form, minecraft_server.VERSION.jar).
    bool loader_installer_writes(std::string_view name)
    {
        static constexpr std::string_view exact[]
            = { "installer.jar.log", "libraries", "run.sh", "run.bat", "user_jvm_args.txt" };
        if (std::find(std::begin(exact), std::end(exact), name) != std::end(exact))
            return true;
        if (!name.ends_with(".jar") || name.find('/') != std::string_view::npos)
            return false;
        return name.starts_with("forge-") || name.starts_with("neoforge-") || name.starts_with("minecraft_server.");
    }

    // Deeper than any library tree of a loader; a folder nested past it is not walked and stays.
    constexpr int max_walk_depth = 64;

    class Descriptor {
    public:
        explicit Descriptor(int fd)
            : m_fd(fd)
        {
        }
        ~Descriptor()
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }
        Descriptor(Descriptor const&) = delete;
        Descriptor& operator=(Descriptor const&) = delete;
        int get() const { return m_fd; }
        explicit operator bool() const { return m_fd >= 0; }

    private:
        int m_fd;
    };

    // Opens a folder below `parent` by its name, never through a link.
    Descriptor open_folder_at(int parent, std::string const& name)
    {
        return Descriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }

    // The system's text of the last call's error.
    std::string errno_text() { return error_text(std::error_code(errno, std::system_category())); }

    ChangeTime change_time(struct stat const& st) { return { st.st_ctim.tv_sec, st.st_ctim.tv_nsec }; }

    // Whether every entry below the open folder last changed no later than `limit`, links not followed.
    bool unchanged_below(int folder, ChangeTime limit, int depth)
    {
        if (depth > max_walk_depth)
            return false;
        auto listing = list_open_folder(folder, {});
        if (!listing || listing->error || !listing->complete)
            return false;
        for (auto const& name : listing->names) {
            struct stat st { };
            if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || change_time(st) > limit)
                return false;
            if (S_ISDIR(st.st_mode)) {
                auto below = open_folder_at(folder, name);
                if (!below || !unchanged_below(below.get(), limit, depth + 1))
                    return false;
            }
        }
        return true;
    }

    // Whether the listed folder `name` in the open server folder is still the one the stamp names, with nothing
    // below it changed after `limit`.
    bool folder_untouched(int server_folder, std::string const& name, EntryStamp const& stamp, ChangeTime limit)
    {
        auto opened = open_folder_at(server_folder, name);
        struct stat st { };
        if (!opened || ::fstat(opened.get(), &st) != 0 || st.st_ino != stamp.inode)
            return false;
        return unchanged_below(opened.get(), limit, 1);
    }

    // Removes everything below the open folder, depth first, links as links. The first failure ends it, with
    // the path below the server folder that failed.
    Status empty_folder(int folder, std::string const& shown, int depth)
    {
        if (depth > max_walk_depth)
            return fail(shown + ": nested too deep");
        auto listing = list_open_folder(folder, shown);
        if (!listing)
            return std::move(listing).failure();
        if (listing->error)
            return fail(*listing->error);
        for (auto const& name : listing->names) {
            auto entry = shown + "/" + name;
            struct stat st { };
            if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(entry + ": " + errno_text());
            if (S_ISDIR(st.st_mode)) {
                auto below = open_folder_at(folder, name);
                if (!below)
                    return fail(entry + ": " + errno_text());
                TRY_STATUS(empty_folder(below.get(), entry, depth + 1));
            }
            if (::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
                return fail(entry + ": " + errno_text());
        }
        return {};
    }

} // namespace

bool runs_loader_installer(std::string_view kind) { return kind == "forge" || kind == "neoforge"; }

bool install_writes(InstallSteps const& steps, std::string_view name)
{
    auto began = [&steps](InstallStage stage) { return steps.reached >= stage; };
    if (began(InstallStage::Settings) && (name == "eula.txt" || name == "server.properties"))
        return true;
    auto download = downloaded_file(steps.kind);
    if (!download || !began(InstallStage::Download))
        return false;
    // The download comes in under a part name and is renamed once checked; a cut-off one is removed, but a
    // crash can leave it.
    if (name == *download || name == std::string(*download) + ".part")
        return true;
    return runs_loader_installer(steps.kind) && began(InstallStage::LoaderInstaller) && loader_installer_writes(name);
}

bool any_install_writes(std::string_view name)
{
    return std::any_of(std::begin(server_kinds), std::end(server_kinds), [name](std::string_view kind) {
        return install_writes({ std::string(kind), InstallStage::Settings }, name);
    });
}

FolderStamps stamp_folder(fs::path const& folder)
{
    FolderStamps stamps;
    auto listing = list_folder(folder);
    if (!listing)
        return stamps;
    for (auto const& name : listing->names) {
        if (name == install_marker_name)
            continue;
        if (auto stamp = stamp_entry(folder / name))
            stamps.emplace(name, *stamp);
    }
    return stamps;
}

FolderStamps own_leftovers(fs::path const& folder)
{
    FolderStamps own;
    for (auto const& [name, stamp] : read_marker(folder)) {
        if (any_install_writes(name) && stamp_entry(folder / name) == stamp)
            own.emplace(name, stamp);
    }
    return own;
}

Leftovers vouched_leftovers(fs::path const& folder)
{
    Leftovers out;
    struct stat marker { };
    if (::lstat((folder / install_marker_name).c_str(), &marker) != 0)
        return out;
    out.marked = change_time(marker);
    auto own = own_leftovers(folder);
    Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (auto& [name, stamp] : own) {
        if (stamp.type == 'd' && (!opened || !folder_untouched(opened.get(), name, stamp, out.marked))) {
            out.changed_inside.push_back(name);
            continue;
        }
        out.entries.emplace(name, stamp);
    }
    return out;
}

LeftoverRemoval remove_leftovers(fs::path const& folder, Leftovers const& leftovers)
{
    LeftoverRemoval out;
    if (leftovers.entries.empty())
        return out;
    Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        auto why = errno_text();
        for (auto const& [name, stamp] : leftovers.entries)
            out.failed.emplace_back(name, why);
        return out;
    }
    for (auto const& [name, stamp] : leftovers.entries) {
        // Written again, replaced or removed since the install began: this install's or the user's now.
        if (stamp_entry(folder / name) != stamp)
            continue;
        if (stamp.type == 'd') {
            if (!folder_untouched(opened.get(), name, stamp, leftovers.marked)) {
                out.changed_inside.push_back(name);
                continue;
            }
            auto below = open_folder_at(opened.get(), name);
            auto emptied = below ? empty_folder(below.get(), name, 1) : fail(name + ": " + errno_text());
            if (!emptied) {
                out.failed.emplace_back(name, emptied.failure().diagnostic());
                continue;
            }
        }
        if (::unlinkat(opened.get(), name.c_str(), stamp.type == 'd' ? AT_REMOVEDIR : 0) != 0) {
            out.failed.emplace_back(name, errno_text());
            continue;
        }
        out.removed.push_back(name);
    }
    return out;
}

Status record_leftovers(
    fs::path const& folder, FolderStamps const& before, FolderStamps const& kept, InstallSteps const& steps)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return {};
    FolderStamps own;
    for (auto const& [name, stamp] : stamp_folder(folder)) {
        auto earlier = before.find(name);
        auto ours = kept.find(name);
        // New or changed under a name this install's steps write: what else appeared meanwhile is the user's.
        bool written = (earlier == before.end() || earlier->second != stamp) && install_writes(steps, name);
        bool left_before = ours != kept.end() && ours->second == stamp;
        if (written || left_before)
            own.emplace(name, stamp);
    }
    auto marker = folder / install_marker_name;
    if (own.empty()) {
        fs::remove(marker, ec);
        if (ec)
            return fail(error_text(ec));
        return {};
    }
    std::string text(marker_header);
    text += '\n';
    for (auto const& [name, stamp] : own) {
        text += stamp.type;
        text += ' ' + std::to_string(stamp.inode) + ' ' + std::to_string(stamp.size) + ' '
            + std::to_string(stamp.change_seconds) + ' ' + std::to_string(stamp.change_nanoseconds) + ' ' + to_hex(name)
            + '\n';
    }
    return write_file_atomic(marker, text, FileMode::Normal, AtLink::Replace);
}

} // namespace tarnwick::install
