#include "update/installation.hpp"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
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

} // namespace

Result<Installation> replaceable_installation(fs::path const& executable)
{
    std::error_code ec;
    auto exe = fs::weakly_canonical(executable, ec);
    if (ec)
        return fail(cannot_update, executable.string() + ": " + error_text(ec));
    auto bin = exe.parent_path();
    auto root = bin.parent_path();
    if (bin.filename() != "bin" || root.empty() || root == root.root_path())
        return fail(cannot_update, exe.string() + " does not lie in the bin folder of an installed tree");
    if (!fs::is_regular_file(root / self_update_marker, ec))
        return fail(cannot_update,
            root.string()
                + " was not unpacked from a release package; the package manager that installed it updates it");
    for (auto const& folder : { root, root.parent_path() }) {
        if (::access(folder.c_str(), W_OK) != 0)
            return fail(cannot_update, "no permission to change " + folder.string() + ": " + error_text(last_error()));
    }
    return Installation { root, exe };
}

fs::path staging_folder(Installation const& installation) { return sibling(installation.root, ".update"); }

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
