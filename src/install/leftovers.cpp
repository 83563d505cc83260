#include "install/leftovers.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::install {

namespace {

    // The first line of the marker. A marker of the first format (the last version's) names no vouched times: what
    // it names is vouched for until it was written. A marker without either header vouches for nothing.
    constexpr std::string_view marker_header = "tarnwick install leftovers 2";
    constexpr std::string_view first_marker_header = "tarnwick install leftovers 1";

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

    ChangeTime change_time(struct stat const& st) { return { st.st_ctim.tv_sec, st.st_ctim.tv_nsec }; }

    // One line: TYPE INODE SIZE SECONDS NANOSECONDS [VOUCHED-SECONDS VOUCHED-NANOSECONDS] NAME-IN-HEX, the vouched
    // time in the current format only.
    std::optional<std::pair<std::string, Leftover>> parse_line(std::string_view line, bool with_vouched)
    {
        if (line.size() < 2 || line[1] != ' ' || std::string_view("fdlo").find(line[0]) == std::string_view::npos)
            return std::nullopt;
        Leftover entry;
        auto& stamp = entry.stamp;
        stamp.type = line[0];
        auto rest = line.substr(2);
        if (!read_number(rest, stamp.inode) || !read_number(rest, stamp.size)
            || !read_number(rest, stamp.change_seconds) || !read_number(rest, stamp.change_nanoseconds))
            return std::nullopt;
        if (with_vouched
            && (!read_number(rest, entry.vouched.seconds) || !read_number(rest, entry.vouched.nanoseconds)))
            return std::nullopt;
        auto name = from_hex(rest);
        if (!name || *name == "." || *name == ".." || name->find('/') != std::string::npos
            || name->find('\0') != std::string::npos)
            return std::nullopt;
        return std::make_pair(std::move(*name), entry);
    }

    // The marker's entries; empty for a missing or malformed marker.
    LeftoverEntries read_marker(fs::path const& folder)
    {
        auto const path = folder / install_marker_name;
        struct stat marker { };
        if (::lstat(path.c_str(), &marker) != 0)
            return {};
        auto text = read_file(path);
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
        auto header = next_line();
        bool const first_format = header == first_marker_header;
        if (header != marker_header && !first_format)
            return {};
        LeftoverEntries entries;
        while (!rest.empty()) {
            auto line = next_line();
            auto entry = line ? parse_line(*line, !first_format) : std::nullopt;
            if (!entry)
                return {};
            if (first_format)
                entry->second.vouched = change_time(marker);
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

    // The latest change at or below the open folder, links not followed (a link counts as itself); none when part
    // of it cannot be read or it is nested too deep.
    std::optional<ChangeTime> latest_change(int folder, int depth)
    {
        struct stat st { };
        if (depth > max_walk_depth || ::fstat(folder, &st) != 0)
            return std::nullopt;
        auto latest = change_time(st);
        auto listing = list_open_folder(folder, {});
        if (!listing || listing->error || !listing->complete)
            return std::nullopt;
        for (auto const& name : listing->names) {
            if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::nullopt;
            latest = std::max(latest, change_time(st));
            if (S_ISDIR(st.st_mode)) {
                auto below = open_folder_at(folder, name);
                auto inner = below ? latest_change(below.get(), depth + 1) : std::nullopt;
                if (!inner)
                    return std::nullopt;
                latest = std::max(latest, *inner);
            }
        }
        return latest;
    }

    // The latest change at or below the folder `name` in the open server folder, while it is still the folder
    // `stamp` names.
    std::optional<ChangeTime> latest_change_of(int server_folder, std::string const& name, EntryStamp const& stamp)
    {
        auto opened = open_folder_at(server_folder, name);
        struct stat st { };
        if (!opened || ::fstat(opened.get(), &st) != 0 || st.st_ino != stamp.inode)
            return std::nullopt;
        return latest_change(opened.get(), 1);
    }

    // Whether the listed folder `name` in the open server folder is still the one the stamp names, with nothing at
    // or below it changed after `vouched`.
    bool folder_untouched(int server_folder, std::string const& name, Leftover const& leftover)
    {
        auto latest = latest_change_of(server_folder, name, leftover.stamp);
        return latest && *latest <= leftover.vouched;
    }

    // Whether the entry now under a name is still the one a stamp names: a file or link exactly as it was; a folder
    // the same folder, whatever happened inside it.
    bool same_entry(EntryStamp const& named, EntryStamp const& now)
    {
        if (named.type == 'd')
            return now.type == 'd' && now.inode == named.inode;
        return now == named;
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

std::optional<InstallStage> writing_step(std::string_view kind, std::string_view name)
{
    if (name == "eula.txt" || name == "server.properties")
        return InstallStage::Settings;
    auto download = downloaded_file(kind);
    if (!download)
        return std::nullopt;
    // The download comes in under a part name and is renamed once checked; a cut-off one is removed, but a
    // crash can leave it.
    if (name == *download || name == std::string(*download) + ".part")
        return InstallStage::Download;
    if (runs_loader_installer(kind) && loader_installer_writes(name))
        return InstallStage::LoaderInstaller;
    return std::nullopt;
}

bool any_install_writes(std::string_view name)
{
    return std::any_of(std::begin(server_kinds), std::end(server_kinds),
        [name](std::string_view kind) { return writing_step(kind, name).has_value(); });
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

LeftoverEntries own_leftovers(fs::path const& folder)
{
    LeftoverEntries own;
    for (auto const& [name, leftover] : read_marker(folder)) {
        auto now = stamp_entry(folder / name);
        if (any_install_writes(name) && now && same_entry(leftover.stamp, *now))
            own.emplace(name, Leftover { *now, leftover.vouched });
    }
    return own;
}

Leftovers vouched_leftovers(fs::path const& folder)
{
    Leftovers out;
    auto own = own_leftovers(folder);
    if (own.empty())
        return out;
    Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (auto& [name, leftover] : own) {
        bool const changed = leftover.stamp.type == 'd' && (!opened || !folder_untouched(opened.get(), name, leftover));
        (changed ? out.changed_inside : out.entries).emplace(name, leftover);
    }
    return out;
}

void begin_step(InstallSteps& steps, InstallStage stage, fs::path const& folder)
{
    steps.began.insert_or_assign(stage, StepStart { stamp_folder(folder), vouched_leftovers(folder) });
}

LeftoverRemoval remove_leftovers(fs::path const& folder, Leftovers const& leftovers)
{
    LeftoverRemoval out;
    if (leftovers.entries.empty())
        return out;
    Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        auto why = errno_text();
        for (auto const& [name, leftover] : leftovers.entries)
            out.failed.emplace_back(name, why);
        return out;
    }
    for (auto const& [name, leftover] : leftovers.entries) {
        auto const& stamp = leftover.stamp;
        // Written again, replaced or removed since the install began: this install's or the user's now.
        auto now = stamp_entry(folder / name);
        if (!now || !same_entry(stamp, *now))
            continue;
        if (stamp.type == 'd') {
            if (!folder_untouched(opened.get(), name, leftover)) {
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

namespace {

    // Whether a step of the install wrote the entry now under `name`: a step that writes that name began, and
    // the entry is new since it began, or was a leftover of ours untouched then (what the step did there is its
    // own, and so is what anyone put there while it wrote). What was there and someone else's when the step began
    // stays theirs: a file the step wrote again is the step's, but a folder only had things added.
    bool written_by_step(InstallSteps const& steps, std::string const& name, EntryStamp const& now)
    {
        auto stage = writing_step(steps.kind, name);
        auto began = stage ? steps.began.find(*stage) : steps.began.end();
        if (began == steps.began.end())
            return false;
        auto const& [entries, leftovers] = began->second;
        auto was = entries.find(name);
        if (was == entries.end() || leftovers.entries.contains(name))
            return true;
        return now.type != 'd' && was->second != now;
    }

    // A leftover the install found when it began, as the marker names it again while it is the same entry: with
    // the time it was vouched for until then, as the install did not write it.
    std::optional<Leftover> carried_over(InstallSteps const& steps, std::string const& name, EntryStamp const& now)
    {
        auto start = steps.began.find(InstallStage::Checks);
        if (start == steps.began.end())
            return std::nullopt;
        for (auto const* entries : { &start->second.leftovers.entries, &start->second.leftovers.changed_inside }) {
            auto found = entries->find(name);
            if (found != entries->end() && same_entry(found->second.stamp, now))
                return Leftover { now, found->second.vouched };
        }
        return std::nullopt;
    }

} // namespace

Status record_leftovers(fs::path const& folder, InstallSteps const& steps)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return {};
    Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    LeftoverEntries own;
    for (auto const& [name, stamp] : stamp_folder(folder)) {
        if (written_by_step(steps, name, stamp)) {
            Leftover written { stamp, { stamp.change_seconds, stamp.change_nanoseconds } };
            if (stamp.type == 'd') {
                // What is in it now is the step's: everything there so far, and nothing that comes later.
                auto latest = opened ? latest_change_of(opened.get(), name, stamp) : std::nullopt;
                if (!latest)
                    continue;
                written.vouched = *latest;
            }
            own.emplace(name, written);
        } else if (auto carried = carried_over(steps, name, stamp)) {
            own.emplace(name, *carried);
        }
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
    for (auto const& [name, leftover] : own) {
        auto const& stamp = leftover.stamp;
        text += stamp.type;
        text += ' ' + std::to_string(stamp.inode) + ' ' + std::to_string(stamp.size) + ' '
            + std::to_string(stamp.change_seconds) + ' ' + std::to_string(stamp.change_nanoseconds) + ' '
            + std::to_string(leftover.vouched.seconds) + ' ' + std::to_string(leftover.vouched.nanoseconds) + ' '
            + to_hex(name) + '\n';
    }
    return write_file_atomic(marker, text, FileMode::Normal, AtLink::Replace);
}

} // namespace tarnwick::install
