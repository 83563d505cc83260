#include "update/installation.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::update {

namespace {

    constexpr char const* cannot_update = "이 설치본은 스스로 업데이트할 수 없어요";

    std::error_code last_error() { return { errno, std::system_category() }; }

    fs::path sibling(fs::path const& root, std::string_view suffix)
    {
        auto name = root.filename().string();
        name += suffix;
        return root.parent_path() / name;
    }

    void remove_quietly(fs::path const& path)
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }

    // Whether `path` is `folder` or lies below it (both absolute and free of "." and "..").
    bool within(fs::path const& path, fs::path const& folder)
    {
        auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
        return f == folder.end();
    }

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
        fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            auto relative = it->path().lexically_relative(root).generic_string();
            // A link is listed as what it is, never as the folder it may point to.
            auto status = it->symlink_status(ec);
            if (ec)
                break;
            if (fs::is_directory(status))
                relative += '/';
            if (!listed.contains(relative))
                return std::optional<std::string>(relative);
        }
        if (ec)
            return fail(root.string() + " cannot be read whole: " + error_text(ec));
        return std::optional<std::string>();
    }

} // namespace

std::optional<std::set<std::string>> marker_entries(std::string_view marker)
{
    std::set<std::string> entries;
    bool listing = false;
    while (!marker.empty()) {
        auto end = marker.find('\n');
        auto line = marker.substr(0, end);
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
    auto exe = fs::weakly_canonical(executable, ec);
    if (ec)
        return fail(cannot_update, executable.string() + ": " + error_text(ec));
    auto bin = exe.parent_path();
    auto root = bin.parent_path();
    if (bin.filename() != "bin" || root.empty() || root == root.root_path())
        return fail(cannot_update, exe.string() + " does not lie in the bin folder of an installed tree");
    auto marker_path = root / self_update_marker;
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
    if (within(data, root))
        return fail(cannot_update, "the data folder " + data.string() + " lies inside " + root.string());
    auto foreign = foreign_entry(root, *listed);
    if (!foreign)
        return std::move(foreign).failure().wrap(cannot_update);
    if (*foreign)
        return fail(cannot_update,
            root.string() + " holds " + **foreign
                + ", which the release package did not put there; only a tree holding nothing else is replaced");

    for (auto const& folder : { root, root.parent_path() }) {
        if (::access(folder.c_str(), W_OK) != 0)
            return fail(cannot_update, "no permission to change " + folder.string() + ": " + error_text(last_error()));
    }
    return Installation { root, exe };
}

fs::path staging_folder(Installation const& installation) { return sibling(installation.root, ".update"); }

Status prepare_staging(fs::path const& staging)
{
    std::error_code ec;
    auto found = fs::symlink_status(staging, ec);
    if (fs::is_symlink(found))
        return fail("the staging folder " + staging.string() + " is a link; it is left as it is");
    if (fs::exists(found)) {
        fs::remove_all(staging, ec);
        if (ec)
            return fail("the staging folder " + staging.string() + " cannot be removed: " + error_text(ec));
    }
    // Made here and now, so whatever was planted at the path before is never used: a folder that appears in
    // between makes mkdir fail.
    if (::mkdir(staging.c_str(), 0700) != 0)
        return fail("the staging folder " + staging.string() + " cannot be made: " + error_text(last_error()));
    // The umask may have taken the owner's bits away.
    if (::chmod(staging.c_str(), 0700) != 0)
        return fail("the staging folder " + staging.string() + " cannot be made private: " + error_text(last_error()));
    return {};
}

Status swap_by_renames(fs::path const& staged, fs::path const& root)
{
    auto old = sibling(root, ".old");
    remove_quietly(old);
    if (::rename(root.c_str(), old.c_str()) != 0)
        return fail("the installed tree cannot be moved aside: " + error_text(last_error()));
    if (::rename(staged.c_str(), root.c_str()) != 0) {
        auto failure = fail("the new tree cannot be moved into place: " + error_text(last_error()));
        if (::rename(old.c_str(), root.c_str()) != 0)
            return std::move(failure).with_cause(
                "the old tree stays at " + old.string() + ": " + error_text(last_error()));
        return failure;
    }
    remove_quietly(old);
    return {};
}

Status swap_in(fs::path const& staged, fs::path const& root)
{
    // One step: no moment exists in which ROOT is missing, whatever happens to the process.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
        remove_quietly(staged);
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return fail("the new tree cannot be swapped in: " + error_text(last_error()));
    return swap_by_renames(staged, root);
}

} // namespace tarnwick::update
