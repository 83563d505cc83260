/*
 * Decides whether an installed tree may replace itself, makes folders beside it for staging and
 * for the old tree, and swaps the staged tree into place. replaceable_installation accepts a tree
 * only when the executable lies in its bin folder, a marker's files list covers every entry, the
 * data folder lies outside, and both the root and its parent are writable. make_own_folder gives
 * each folder a mark file with a random token and records its path, token, device and inode in a
 * JSON record in the data folder. made_by_updater checks all four before any leftover folder is
 * removed, and the record is read and rewritten under one process-wide lock. swap_in exchanges the
 * trees in one step where the kernel allows and otherwise falls back to two renames through an
 * ".old" folder.
 */
#include "update/installation.hpp"

#include "util/json.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::update {

namespace {

    constexpr char const* cannot_update = "이 설치본은 스스로 업데이트할 수 없어요";

    // Reads errno, so it must be called right after the failing call, before anything else can
    // change it.
    std::error_code last_error() { return { errno, std::system_category() }; }

    // Appends the suffix to the last name and keeps the parent: /opt/tarnwick with ".update" gives
    // /opt/tarnwick.update.
    fs::path sibling(fs::path const& root, std::string_view suffix)
    {
        auto name = root.filename().string();
        name += suffix;
        return root.parent_path() / name;
    }

    // Errors are dropped; remove_own_folder checks afterwards with lstat whether anything is left.
    void remove_quietly(fs::path const& path)
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }

    // Whether `path` is `folder` or lies below it (both absolute and free of "." and "..").
    bool within(fs::path const& path, fs::path const& folder)
    {
        // The folder's components must all be used up. For folder /a/b, path /a/b/c gives true;
        // path /a ends first, leaving f on "b", so it gives false.
        auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
        return f == folder.end();
    }

    // Accepts a relative, slash-separated path whose names are neither empty, "." nor "..", with
    // one trailing slash allowed. "bin/" passes, while "/etc", "a//b" and "bin/../x" fail.
    bool plain_entry(std::string_view entry)
    {
        if (entry.empty() || entry.front() == '/')
            return false;
        if (entry.back() == '/')
            entry.remove_suffix(1);
        for (;;) {
            auto slash = entry.find('/');
            auto name = entry.substr(0, slash);
            if (name.empty() || name == "." || name == "..")
                return false;
            if (slash == std::string_view::npos)
                return true;
            entry.remove_prefix(slash + 1);
        }
    }

    // The first entry of the tree that its marker does not list, or none; a failure when the tree cannot be
    // read whole.
    Result<std::optional<std::string>> foreign_entry(fs::path const& root, std::set<std::string> const& listed)
    {
        std::error_code ec;
        // With no options, links to folders are listed but not descended into.
        fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // For example root/bin/tarnwick becomes "bin/tarnwick".
            auto relative = it->path().lexically_relative(root).generic_string();
            // A link is listed as what it is, never as the folder it may point to.
            auto status = it->symlink_status(ec);
            if (ec)
                break;
            // A folder must appear in the marker with its trailing slash, as "bin/", since
            // marker_entries keeps lines as written.
            if (fs::is_directory(status))
                relative += '/';
            if (!listed.contains(relative))
                return std::optional<std::string>(relative);
        }
        // Set either by the step to the next entry or by symlink_status; either way the tree
        // counts as unread rather than clean.
        if (ec)
            return fail(root.string() + " cannot be read whole: " + error_text(ec));
        return std::optional<std::string>();
    }

    constexpr std::string_view token_label = "token: ";

    // 128 random bits in hexadecimal; empty when the system gives no randomness.
    std::string random_token()
    {
        // 16 bytes give the 32 hexadecimal digits that mark_token's length check expects; the high
        // half of each byte comes first, so 0x3f becomes "3f".
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            return {};
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char b : bytes) {
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
        return out;
    }

    // The token a mark holds; none for a mark that is not a regular file, is not small, or holds no token.
    std::optional<std::string> mark_token(fs::path const& mark)
    {
        struct stat st { };
        // lstat refuses a link at the mark's place instead of following it, and the size bound
        // keeps the read small.
        if (::lstat(mark.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096)
            return std::nullopt;
        auto text = read_file(mark);
        if (!text)
            return std::nullopt;
        auto at = text->find(token_label);
        if (at == std::string::npos)
            return std::nullopt;
        // Only the 32 characters after the label are taken; a shorter tail fails the size check,
        // and text after them is ignored.
        auto token = text->substr(at + token_label.size(), 32);
        if (token.size() != 32 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
            return std::nullopt;
        return token;
    }

    // One folder the updater made: its place (as it was made, from the canonical installation root), the
    // token of its mark, and its identity on the file system.
    struct OwnFolder {
        std::string path;
        std::string token;
        std::uint64_t device { 0 };
        std::uint64_t inode { 0 };
    };

    // The record is read, changed and written under this lock, so two updates of one program never lose each
    // other's entries. (A second program on the same data folder may: its folder then stays, unremoved.)
    std::mutex g_record_mutex;

    fs::path record_path(fs::path const& data_dir) { return data_dir / own_folders_record; }

    // The record's entries; none when it is missing or unreadable (then nothing is the updater's own).
    std::vector<OwnFolder> read_record(fs::path const& data_dir)
    {
        std::vector<OwnFolder> out;
        auto text = read_file(record_path(data_dir));
        if (!text)
            return out;
        // Any parse failure yields an empty record, so no folder counts as the updater's own and
        // none is removed.
        auto parsed = parse_json_strict(*text);
        if (!parsed || !parsed->is_object())
            return out;
        auto folders = parsed->find("folders");
        if (folders == parsed->end() || !folders->is_array())
            return out;
        for (auto const& f : *folders) {
            if (!f.is_object())
                continue;
            auto path = f.find("path");
            auto token = f.find("token");
            auto device = f.find("device");
            auto inode = f.find("inode");
            // A malformed entry is skipped alone; the others still count.
            if (path == f.end() || !path->is_string() || token == f.end() || !token->is_string() || device == f.end()
                || !device->is_number_unsigned() || inode == f.end() || !inode->is_number_unsigned())
                continue;
            out.push_back({ path->get<std::string>(), token->get<std::string>(), device->get<std::uint64_t>(),
                inode->get<std::uint64_t>() });
        }
        return out;
    }

    Status write_record(fs::path const& data_dir, std::vector<OwnFolder> const& record)
    {
        json folders = json::array();
        for (auto const& f : record)
            folders.push_back(
                { { "path", f.path }, { "token", f.token }, { "device", f.device }, { "inode", f.inode } });
        std::error_code ec;
        // The error is ignored here; write_file_atomic reports the failure if the folder is still
        // missing.
        fs::create_directories(data_dir, ec);
        // The program's own record, made whole each time: a link in its place is replaced, not written through.
        return write_file_atomic(
            record_path(data_dir), dump_compact(json { { "folders", folders } }), FileMode::Normal, AtLink::Replace);
    }

    std::optional<OwnFolder> find_entry(std::vector<OwnFolder> const& record, fs::path const& folder)
    {
        // Normalized the same way make_own_folder stores paths, so spellings such as "a/./b" and
        // "a/b" match.
        auto key = folder.lexically_normal().string();
        for (auto const& f : record) {
            if (f.path == key)
                return f;
        }
        return std::nullopt;
    }

    Status record_folder(fs::path const& data_dir, OwnFolder folder)
    {
        std::lock_guard lk(g_record_mutex);
        auto record = read_record(data_dir);
        // Any older entry for the same path is replaced, keeping at most one per path.
        std::erase_if(record, [&](OwnFolder const& f) { return f.path == folder.path; });
        record.push_back(std::move(folder));
        return write_record(data_dir, record);
    }

} // namespace

// Skips every line up to one that is exactly "files:", then takes each non-blank line as an entry.
// "version: 1\nfiles:\nbin/\nbin/tarnwick\n" gives {"bin/", "bin/tarnwick"}. Nothing is returned
// when no "files:" line exists or any entry fails plain_entry.
std::optional<std::set<std::string>> marker_entries(std::string_view marker)
{
    std::set<std::string> entries;
    bool listing = false;
    while (!marker.empty()) {
        auto end = marker.find('\n');
        auto line = marker.substr(0, end);
        // A last line without a newline is consumed whole.
        marker.remove_prefix(end == std::string_view::npos ? marker.size() : end + 1);
        if (!listing) {
            listing = line == "files:";
            continue;
        }
        if (line.empty())
            continue;
        if (!plain_entry(line))
            return std::nullopt;
        entries.emplace(line);
    }
    if (!listing)
        return std::nullopt;
    return entries;
}

Result<Installation> replaceable_installation(fs::path const& executable, fs::path const& data_dir)
{
    std::error_code ec;
    // Links are resolved, so the root checked below is the real tree the executable sits in.
    auto exe = fs::weakly_canonical(executable, ec);
    if (ec)
        return fail(cannot_update, executable.string() + ": " + error_text(ec));
    auto bin = exe.parent_path();
    auto root = bin.parent_path();
    // The layout must be <root>/bin/<executable>, with a root that is neither empty nor the file
    // system root.
    if (bin.filename() != "bin" || root.empty() || root == root.root_path())
        return fail(cannot_update, exe.string() + " does not lie in the bin folder of an installed tree");
    auto marker_path = root / self_update_marker;
    // symlink_status makes a link at the marker's place fail this check, as does an error, since
    // neither yields a regular file.
    if (!fs::is_regular_file(fs::symlink_status(marker_path, ec)))
        return fail(cannot_update,
            root.string()
                + " was not unpacked from a release package; the package manager that installed it updates it");
    auto marker = read_file(marker_path);
    if (!marker)
        return std::move(marker).failure().wrap(marker_path.string() + " cannot be read").wrap(cannot_update);
    auto listed = marker_entries(*marker);
    if (!listed)
        return fail(cannot_update,
            marker_path.string()
                + " lists no files (an older package wrote it), so nothing shows that the tree holds only the "
                  "package's own; unpack a newer release by hand");

    auto data = fs::weakly_canonical(data_dir, ec);
    if (ec)
        return fail(cannot_update, data_dir.string() + ": " + error_text(ec));
    // The whole tree is moved aside during a swap, and the record lives in the data folder, so the
    // data folder must lie outside the tree.
    if (within(data, root))
        return fail(cannot_update, "the data folder " + data.string() + " lies inside " + root.string());
    // Three outcomes: a failure when the tree cannot be read whole, an entry the marker does not
    // list, or none.
    auto foreign = foreign_entry(root, *listed);
    if (!foreign)
        return std::move(foreign).failure().wrap(cannot_update);
    if (*foreign)
        return fail(cannot_update,
            root.string() + " holds " + **foreign
                + ", which the release package did not put there; only a tree holding nothing else is replaced");

    // The swap renames within the parent, and the updater's folders are made beside the root, so
    // both need write permission.
    for (auto const& folder : { root, root.parent_path() }) {
        if (::access(folder.c_str(), W_OK) != 0)
            return fail(cannot_update, "no permission to change " + folder.string() + ": " + error_text(last_error()));
    }
    return Installation { root, exe };
}

// True only for a real folder, not a link, owned by the effective user, whose mark holds a valid
// token and whose record entry at the same path has that token, device and inode. Another folder
// put at the same name differs in its inode.
bool made_by_updater(fs::path const& folder, fs::path const& data_dir)
{
    struct stat st { };
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    auto token = mark_token(folder / own_folder_mark);
    if (!token)
        return false;
    // Only the record read is locked; the lstat and mark checks come before it.
    std::lock_guard lk(g_record_mutex);
    auto entry = find_entry(read_record(data_dir), folder);
    return entry && entry->token == *token && entry->device == static_cast<std::uint64_t>(st.st_dev)
        && entry->inode == static_cast<std::uint64_t>(st.st_ino);
}

void remove_own_folder(fs::path const& folder, fs::path const& data_dir)
{
    remove_quietly(folder);
    struct stat st { };
    // The entry stays while anything remains at the path, or when lstat fails for another reason.
    if (::lstat(folder.c_str(), &st) == 0 || errno != ENOENT)
        return;
    std::lock_guard lk(g_record_mutex);
    auto record = read_record(data_dir);
    auto key = folder.lexically_normal().string();
    // A failed write is ignored, and the entry then stays in the record.
    if (std::erase_if(record, [&](OwnFolder const& f) { return f.path == key; }) > 0) [[maybe_unused]]
        auto written = write_record(data_dir, record);
}

std::vector<fs::path> own_folder_names(fs::path const& root, std::string_view suffix)
{
    // Twenty names in all: for /opt/t with ".old", /opt/t.old, then /opt/t.old-2 through
    // /opt/t.old-20.
    constexpr int last_number = 20;
    std::vector<fs::path> names { sibling(root, suffix) };
    for (int n = 2; n <= last_number; ++n)
        names.push_back(sibling(root, std::string(suffix) + "-" + std::to_string(n)));
    return names;
}

// First clears leftovers under any of these names that made_by_updater recognizes, then takes the
// first name mkdir can create.
Result<fs::path> make_own_folder(fs::path const& root, std::string_view suffix, fs::path const& data_dir)
{
    auto names = own_folder_names(root, suffix);
    for (auto const& name : names) {
        if (made_by_updater(name, data_dir))
            remove_own_folder(name, data_dir);
    }
    for (auto const& name : names) {
        // Only a name that is free now: mkdir never takes over what is there, a folder, a file or a link.
        if (::mkdir(name.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return fail(
                "a folder cannot be made beside the installation: " + name.string() + ": " + error_text(last_error()));
        }
        // The umask may have taken the owner's bits away.
        auto mark = name / own_folder_mark;
        int fd = -1;
        if (::chmod(name.c_str(), 0700) != 0
            || (fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) < 0) {
            auto failure = fail("the folder " + name.string() + " cannot be made ready: " + error_text(last_error()));
            remove_quietly(name);
            return failure;
        }
        auto token = random_token();
        auto text = "Made by Tarnwick's updater for one update; it removes this folder.\n" + std::string(token_label)
            + token + "\n";
        // An empty token counts as a failed write, so no folder keeps a mark that could never
        // match; a short write fails too.
        bool written = !token.empty() && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        struct stat st { };
        // The device and inode read here are what made_by_updater later compares.
        if (!written || ::lstat(name.c_str(), &st) != 0) {
            remove_quietly(name);
            return fail("the folder " + name.string() + " cannot be marked as the updater's own");
        }
        auto recorded = record_folder(data_dir,
            OwnFolder { name.lexically_normal().string(), token, static_cast<std::uint64_t>(st.st_dev),
                static_cast<std::uint64_t>(st.st_ino) });
        if (!recorded) {
            // A folder the record does not name is never removed by a later update: it is not made at all.
            remove_quietly(name);
            return std::move(recorded).failure().wrap("the folder " + name.string() + " cannot be recorded");
        }
        return name;
    }
    return fail("no free name beside the installation for the updater's folder: " + names.front().string() + " to "
        + names.back().string() + " are all taken");
}

Result<fs::path> make_staging(Installation const& installation, fs::path const& data_dir)
{
    // An old tree that an earlier update could not remove is of no use now that this one runs.
    for (auto const& name : own_folder_names(installation.root, ".old")) {
        if (made_by_updater(name, data_dir))
            remove_own_folder(name, data_dir);
    }
    return make_own_folder(installation.root, ".update", data_dir);
}

// The root moves into <aside>/tree and the staged tree into the root; between the two renames the
// root is missing. When the second rename fails, the old tree is moved back, and if that fails
// too, the aside folder is kept and its place is named in the failure.
Status swap_by_renames(fs::path const& staged, fs::path const& root, fs::path const& data_dir)
{
    auto aside = make_own_folder(root, ".old", data_dir);
    if (!aside)
        return std::move(aside).failure().wrap("the installed tree cannot be moved aside");
    auto old = *aside / "tree";
    if (::rename(root.c_str(), old.c_str()) != 0) {
        auto failure = fail("the installed tree cannot be moved aside: " + error_text(last_error()));
        // The aside folder holds nothing but its mark here.
        remove_own_folder(*aside, data_dir);
        return failure;
    }
    if (::rename(staged.c_str(), root.c_str()) != 0) {
        auto failure = fail("the new tree cannot be moved into place: " + error_text(last_error()));
        if (::rename(old.c_str(), root.c_str()) != 0)
            return std::move(failure).with_cause(
                "the old tree stays at " + old.string() + ": " + error_text(last_error()));
        remove_own_folder(*aside, data_dir);
        return failure;
    }
    // The old tree, now inside the aside folder, is removed with it.
    remove_own_folder(*aside, data_dir);
    return {};
}

Status swap_in(fs::path const& staged, fs::path const& root, fs::path const& data_dir)
{
    // One step: no moment exists in which ROOT is missing, whatever happens to the process.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
        remove_quietly(staged);
        return {};
    }
    // Only errors saying the file system or kernel cannot exchange fall back to renames; any other
    // failure leaves both trees where they were.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return fail("the new tree cannot be swapped in: " + error_text(last_error()));
    return swap_by_renames(staged, root, data_dir);
}

} // namespace tarnwick::update
