/*
 * Finds, measures and describes a server's world folders and brackets operations on them. The
 * world's name comes from level-name in server.properties, falling back to "world" when missing or
 * unusable; the world folders are the entries named exactly that or that followed by '_', that are
 * folders once links are followed, minus links leading to or above the server folder.
 * read_world_info combines their sizes with other properties and the backup list, and world_info
 * runs it as a job. begin_world_operation takes the core's busy flag and a hold on the server
 * folder; end_world_operation releases both and is the pairing call for each successful begin.
 */
#include "world/folders.hpp"

#include "core/log.hpp"
#include "core/server_config.hpp"
#include "server/process.hpp"
#include "server/props.hpp"
#include "util/unicode_text.hpp"
#include "world/folder_cursor.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tarnwick::world {

namespace {

    // Stored in lower case: is_reserved_folder_name lowers only the name it is given before
    // comparing.
    constexpr std::array reserved_names {
        "backups",
        "plugins",
        "mods",
        "libraries",
        "logs",
        "config",
        "defaultconfigs",
        "crash-reports",
        "cache",
        "versions",
        "bundler",
        "runtime",
        "downloads",
        "resourcepacks",
        "datapacks",
        "world-backups",
    };

    // Enough lines about left-out files to read at a glance; the rest are counted.
    constexpr std::size_t max_left_out_lines = 20;

    char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

    // Text that is not valid UTF-8 is lowered byte by byte in ASCII only, leaving other bytes as
    // they are.
    std::string lower_text(std::string_view text)
    {
        auto points = decode_utf8(text);
        if (!points) {
            std::string out(text);
            std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
            return out;
        }
        // Full lower-casing is wider than ASCII, but "flat" is the only word looked for; this covers the
        // letters a level type is written in.
        std::u32string lowered;
        for (char32_t c : *points) {
            // ASCII capitals move by 32, 'A' to 'a'; the range 0xC0 to 0xDE except 0xD7 gets the
            // same shift.
            if (c >= U'A' && c <= U'Z')
                c += 32;
            else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7))
                c += 32;
            lowered.push_back(c);
        }
        return encode_utf8(lowered);
    }

} // namespace

// ASCII letters of any case match, so "Backups" is reserved, while "backups2" fails the size test.
bool is_reserved_folder_name(std::string_view name)
{
    for (std::string_view reserved : reserved_names) {
        if (reserved.size() == name.size()
            && std::equal(
                name.begin(), name.end(), reserved.begin(), [](char a, char b) { return ascii_lower(a) == b; }))
            return true;
    }
    return false;
}

bool is_usable_level_name(std::string_view name)
{
    // Separators of either system and ':' are refused, so the name cannot reach outside the server
    // folder or name a drive.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos)
        return false;
    // Control bytes, 0x00 to 0x1F and 0x7F, are refused.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return false;
    return !is_reserved_folder_name(name);
}

// Surrounding white space is trimmed first: "  survival " gives "survival", while "logs" or "a/b"
// give "world".
std::string level_name(fs::path const& server_folder)
{
    auto value = server::read_property(server_folder / "server.properties", "level-name");
    if (!value)
        return "world";
    std::string_view name = trim_white_space(*value);
    return is_usable_level_name(name) ? std::string(name) : "world";
}

// A missing or empty value passes, matching level_name's fallback to "world"; only a value that
// level_name would replace with "world" fails.
Status check_level_name(fs::path const& server_folder)
{
    auto value = server::read_property(server_folder / "server.properties", "level-name");
    if (!value)
        return {};
    std::string_view name = trim_white_space(*value);
    if (name.empty() || is_usable_level_name(name))
        return {};
    // The name is quoted in the message only when it is at most 40 bytes and has no control bytes.
    bool printable = name.size() <= 40 && std::none_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    std::string shown = printable ? "(" + std::string(name) + ")" : "";
    return fail(
        "server.properties의 level-name" + shown + "은 월드 폴더 이름으로 쓸 수 없어요. 다른 이름으로 바꿔 주세요",
        is_reserved_folder_name(name) ? "level-name names a folder that the server keeps for other files"
                                      : "level-name is not a plain folder name");
}

namespace {

    // With `whole` false every listing problem gives an empty result. With `whole` true only a
    // server folder that surely does not exist gives an empty result; other listing failures and a
    // listing that stopped partway fail.
    Result<std::vector<fs::path>> find_world_folders(
        fs::path const& server_folder, std::string const& level, bool whole)
    {
        std::vector<fs::path> out;
        auto listing = list_folder(server_folder);
        if (!listing) {
            std::error_code ec;
            if (!whole || (!fs::exists(server_folder, ec) && !ec))
                return out;
            return std::move(listing).failure();
        }
        if (whole && listing->error)
            return fail(*listing->error);
        auto prefix = level + "_";
        std::optional<fs::path> canonical_server;
        for (auto const& name : listing->names) {
            // With level "world", "world", "world_nether" and "world_the_end" match, while
            // "worlds" does not.
            if (name != level && name.compare(0, prefix.size(), prefix) != 0)
                continue;
            auto path = server_folder / name;
            struct stat st { };
            // stat follows links, so a link to a folder counts; a file, or a link whose target is
            // missing, is skipped.
            if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                continue;
            struct stat link_st { };
            if (::lstat(path.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
                // A link that leads to the server folder or above it would make the server's own files (and
                // the archive being written) part of the world.
                std::error_code ec;
                // The server folder is resolved once, on the first link met.
                if (!canonical_server)
                    canonical_server = fs::canonical(server_folder, ec);
                auto target = fs::canonical(path, ec);
                if (ec || path_within(*canonical_server, target))
                    continue;
            }
            out.push_back(std::move(path));
        }
        // Sorted by folder name so the order does not depend on the listing.
        std::sort(out.begin(), out.end(),
            [](fs::path const& a, fs::path const& b) { return a.filename().string() < b.filename().string(); });
        return out;
    }

} // namespace

// Never fails: any listing problem gives no folders.
std::vector<fs::path> world_folders(fs::path const& server_folder, std::string const& level)
{
    auto found = find_world_folders(server_folder, level, false);
    return found ? std::move(*found) : std::vector<fs::path> {};
}

Result<std::vector<fs::path>> read_world_folders(fs::path const& server_folder, std::string const& level)
{
    return find_world_folders(server_folder, level, true);
}

// A link is resolved to its final target; anything else, or a link that cannot be resolved, is
// returned as given.
fs::path world_folder_place(fs::path const& folder)
{
    std::error_code ec;
    if (!fs::is_symlink(folder, ec))
        return folder;
    auto target = fs::canonical(folder, ec);
    return ec ? folder : target;
}

std::uint64_t folder_size(fs::path const& folder)
{
    // Walked by handles, one name at a time below an open folder, so a file deeper than the longest path the
    // system accepts is counted too. The folder itself is entered where its link leads (a world moved to
    // another disk); the links inside count their own size and are never followed.
    auto root = std::make_shared<archive_io::Fd const>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened counts as 0 bytes.
    if (!*root)
        return 0;
    std::uint64_t total = 0;
    FolderCursor cursor;
    std::vector<FolderAt> pending { FolderAt { root, {} } };
    // Last in, first out gives a depth-first walk, the order in which the cursor reuses the most
    // descriptors; folders that cannot be opened or listed add nothing instead of failing.
    while (!pending.empty()) {
        auto at = std::move(pending.back());
        pending.pop_back();
        auto opened = cursor.open(at);
        if (!opened)
            continue;
        auto listing = list_open_folder(*opened, folder.string());
        if (!listing)
            continue;
        for (auto const& name : listing->names) {
            struct stat st { };
            if (::fstatat(*opened, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(st.st_mode)) {
                auto components = at.components;
                components.push_back(name);
                pending.push_back({ at.root, std::move(components) });
            } else {
                // A link adds its own size, since fstatat does not follow it.
                total += static_cast<std::uint64_t>(st.st_size);
            }
        }
    }
    return total;
}

// For example 25 lines give the first 20 and one line counting the 5 more.
awaitable<void> log_left_out(Core& core, std::vector<std::string> const& left_out, std::string_view what)
{
    std::string heading(what);
    for (std::size_t i = 0; i < left_out.size() && i < max_left_out_lines; ++i)
        co_await push_log(core, "[Tarnwick] " + heading + ": " + left_out[i]);
    if (left_out.size() > max_left_out_lines) {
        auto more = std::to_string(left_out.size() - max_left_out_lines);
        co_await push_log(core, "[Tarnwick] " + heading + "이 " + more + "개 더 있어요");
    }
}

// The order matters: config and level name are checked before anything is taken, the busy flag is
// set under the core lock, and the folder hold is taken after; if the hold fails the flag is
// cleared again.
awaitable<Result<WorldOperation>> begin_world_operation(Core& core)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    auto folder = server::server_folder(core.data_dir, config);
    // Read before the slot is taken (and outside the lock): a refusal changes nothing.
    CO_TRY_STATUS(check_level_name(folder));
    {
        auto s = co_await core.state.lock();
        // Refused while the server is not Idle or another operation holds the flag.
        if (s->status != ServerStatus::Idle)
            co_return fail("서버를 끈 뒤에 할 수 있어요");
        if (s->busy)
            co_return fail("다른 작업이 진행 중이에요");
        s->busy = true;
    }
    // Taken once the slot is this operation's, outside the core lock: it opens a file.
    auto locked = co_await server::hold_server_folder(core, folder);
    if (!locked) {
        auto s = co_await core.state.lock();
        s->busy = false;
        co_return std::move(locked).failure();
    }
    co_return WorldOperation { std::move(folder), std::move(*locked) };
}

// The folder hold is released before the busy flag, so a new operation cannot start while this one
// still holds the folder.
awaitable<void> end_world_operation(Core& core, WorldOperation& operation)
{
    operation.hold.reset();
    auto s = co_await core.state.lock();
    s->busy = false;
}

// The size is the total of all world folders, and `exists` is true when at least one was found.
WorldInfo read_world_info(fs::path const& server_folder)
{
    WorldInfo info;
    info.level_name = level_name(server_folder);
    auto folders = world_folders(server_folder, info.level_name);
    for (auto const& f : folders)
        info.size += folder_size(f);
    info.seed = server::read_property(server_folder / "server.properties", "level-seed").value_or("");
    auto type = server::read_property(server_folder / "server.properties", "level-type");
    // Any case matches, so "FLAT" or "minecraft:flat" both set `flat`.
    info.flat = type && lower_text(*type).find("flat") != std::string::npos;
    info.backups = list_backups(server_folder);
    info.exists = !folders.empty();
    return info;
}

json to_json(WorldInfo const& info)
{
    json backups = json::array();
    for (auto const& b : info.backups) {
        json entry = json::object();
        entry["fileName"] = b.file_name;
        entry["size"] = b.size;
        entry["createdAt"] = b.created_at;
        // A backup without a reason gets an explicit null rather than a missing key.
        entry["reason"] = b.reason ? json(*b.reason) : json(nullptr);
        backups.push_back(std::move(entry));
    }
    json out = json::object();
    out["levelName"] = info.level_name;
    out["exists"] = info.exists;
    out["size"] = info.size;
    out["seed"] = info.seed;
    out["flat"] = info.flat;
    out["backups"] = std::move(backups);
    return out;
}

awaitable<Result<WorldInfo>> world_info(Core& core)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    auto folder = server::server_folder(core.data_dir, config);
    // The folder is captured by value, since the job outlives this frame's locals only through its
    // own copy.
    auto job = [folder] { return read_world_info(folder); };
    auto info = co_await run_job<WorldInfo>(core, std::move(job));
    if (!info)
        co_return info.failure().wrap("월드 정보를 읽지 못했어요");
    co_return info;
}

} // namespace tarnwick::world
