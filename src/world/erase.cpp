#include "world/erase.hpp"

#include "world/folder_cursor.hpp"
#include "world/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::world {

namespace {

    using archive_io::errno_text;
    using archive_io::Fd;

    // Enough of a name to find the file by: its end, where the file's own name is.
    constexpr std::size_t max_shown_bytes = 120;

    std::string shown(std::string const& name)
    {
        auto text = name_text(name);
        if (text.size() <= max_shown_bytes)
            return text;
        auto start = text.size() - max_shown_bytes;
        while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            ++start;
        return "\xE2\x80\xA6" + text.substr(start);
    }

    Failure not_backed_up(std::string const& name, std::string const& why)
    {
        return fail("백업에 담기지 않은 파일(" + shown(name)
                + ")이 있어서 월드를 지우지 않았어요. 이 파일을 월드 폴더 밖으로 옮긴 뒤에 다시 해 주세요",
            name_text(name) + ": " + why);
    }

    Failure not_deleted(std::string const& name, int error)
    {
        return fail("기존 월드 폴더를 지우지 못했어요", name_text(name) + ": " + errno_text(error));
    }

    enum class Pass {
        Check, // nothing changes: every entry must be in the archive
        Delete,
    };

    // Walks the contents of one world folder depth first, by handles: in the check pass it only looks, in the
    // delete pass it removes each entry and then each emptied folder. Entries are named from `top`, as the
    // archive names them.
    Status walk(
        SharedFd const& root, std::string const& top, BackupManifest const& backed_up, Pass pass, ErasedWorld& erased)
    {
        struct Frame {
            std::vector<std::string> components;
            std::string name;
            bool listed { false };
        };
        std::vector<Frame> stack { { {}, top } };
        FolderCursor cursor;
        while (!stack.empty()) {
            if (stack.back().listed) {
                // Everything below it is gone: the folder itself goes.
                auto frame = std::move(stack.back());
                stack.pop_back();
                if (pass == Pass::Check || frame.components.empty())
                    continue;
                auto leaf = std::move(frame.components.back());
                frame.components.pop_back();
                auto parent = cursor.open({ root, std::move(frame.components) });
                if (!parent)
                    return not_deleted(frame.name, cursor.last_error());
                if (::unlinkat(*parent, leaf.c_str(), AT_REMOVEDIR) != 0)
                    return not_deleted(frame.name, errno);
                continue;
            }
            stack.back().listed = true;
            auto const components = stack.back().components;
            auto const name = stack.back().name;
            auto opened = cursor.open({ root, components });
            if (!opened)
                return not_deleted(name, cursor.last_error());
            int const folder = *opened;
            // An entry the listing missed could be a file that no archive holds.
            auto listing = list_open_folder(folder, name_text(name));
            if (!listing)
                return listing.failure().wrap("기존 월드 폴더를 지우지 못했어요");
            if (listing->error)
                return fail("기존 월드 폴더를 지우지 못했어요", *listing->error);
            for (auto const& entry : listing->names) {
                auto entry_name = name + "/" + entry;
                struct stat st { };
                if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return not_backed_up(entry_name, errno_text(errno));
                if (S_ISDIR(st.st_mode)) {
                    auto below = components;
                    below.push_back(entry);
                    stack.push_back({ std::move(below), std::move(entry_name) });
                    continue;
                }
                bool held = backed_up.held.contains(entry_name);
                if (!held && !backed_up.links_and_locks.contains(entry_name))
                    return not_backed_up(entry_name,
                        S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? "not in the archive just written"
                                                                   : "no file that an archive can hold");
                if (pass == Pass::Check)
                    continue;
                if (::unlinkat(folder, entry.c_str(), 0) != 0)
                    return not_deleted(entry_name, errno);
                if (!held && S_ISLNK(st.st_mode))
                    erased.links.push_back(name_text(entry_name));
            }
        }
        return {};
    }

} // namespace

Result<ErasedWorld> delete_world_folders(fs::path const& server_folder, BackupManifest const& backed_up)
{
    auto folders = read_world_folders(server_folder, level_name(server_folder));
    if (!folders)
        return folders.failure().wrap("기존 월드 폴더를 지우지 못했어요");
    struct World {
        fs::path path;
        SharedFd fd;
        bool link { false };
    };
    std::vector<World> worlds;
    for (auto const& path : *folders) {
        struct stat st { };
        if (::lstat(path.c_str(), &st) != 0)
            return not_deleted(path.filename().string(), errno);
        // A world folder that is a link is emptied where it leads.
        auto fd = std::make_shared<Fd const>(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!*fd)
            return not_deleted(path.filename().string(), errno);
        worlds.push_back({ path, std::move(fd), S_ISLNK(st.st_mode) });
    }
    ErasedWorld erased;
    // The whole world is checked before the first deletion, so a refusal leaves everything in place.
    for (auto pass : { Pass::Check, Pass::Delete }) {
        for (auto const& world : worlds) {
            auto top = world.path.filename().string();
            TRY_STATUS(walk(world.fd, top, backed_up, pass, erased));
            if (pass == Pass::Delete && !world.link && ::rmdir(world.path.c_str()) != 0)
                return not_deleted(top, errno);
        }
    }
    return erased;
}

} // namespace tarnwick::world
