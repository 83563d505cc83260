/*
 * Adds, lists and deletes the files of a server's content folder. Each command first resolves the
 * selected server's target, which gives the folder and the required file ending. It then runs the
 * file-system work as a lambda on `core.blocking` through `run_blocking`. Names chosen by the user
 * pass through `check_content_file_name` before any path is built from them. Deletion also checks
 * that the server is idle, holding the core lock only for that check.
 */
#include "content/files.hpp"

#include "content/target.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/unicode_text.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace tarnwick::content {

namespace {

    Failure bad_name() { return fail("파일 이름이 올바르지 않아요"); }

    // C0 controls below 0x20, DEL (0x7F) and the C1 range 0x80–0x9F count as control characters,
    // so U+0085 is refused. The test runs on decoded code points, so a byte of a multi-byte UTF-8
    // sequence is never tested on its own.
    bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

} // namespace

Result<std::string> check_content_file_name(std::string_view name, std::string_view extension)
{
    // With no separator and no drive colon allowed, the name is its own last component unless it is "." or
    // "..", which never end in an extension anyway.
    if (name.find_first_of("/\\:") != std::string_view::npos || name == "." || name == "..")
        return bad_name();
    // Bytes that are not valid UTF-8 fail here, before the control check.
    auto code_points = decode_utf8(name);
    if (!code_points)
        return bad_name();
    if (std::any_of(code_points->begin(), code_points->end(), is_control))
        return bad_name();
    // The ending is compared on the lower-cased name while the original is returned, so "Pack.ZIP"
    // passes for ".zip" and is kept as "Pack.ZIP".
    if (!lower_case(name).ends_with(extension))
        return bad_name();
    return std::string(name);
}

awaitable<Result<std::string>> add_content_file(Core& core, std::string category, std::string path)
{
    CO_TRY_ASSIGN(auto target, co_await resolve_content_target(core, std::move(category)));
    // Resource packs have no folder in their target, so they cannot be added from a file.
    if (!target.folder)
        co_return fail("리소스팩은 파일로 넣을 수 없어요");

    // A path ending in a separator, such as "/a/b/", has an empty filename() and is refused below.
    auto picked = fs::path(path).filename().string();
    if (picked.empty() || picked == "." || picked == ".." || !decode_utf8(picked))
        co_return fail("파일 이름을 읽지 못했어요");
    auto checked = check_content_file_name(picked, target.extension);
    if (!checked)
        co_return std::move(checked).failure().wrap(target.extension + " 파일을 골라 주세요");

    // The folder and name are copied so that the lambda owns everything it uses on the blocking
    // pool.
    auto folder = *target.folder;
    auto name = *checked;
    auto copy = [folder, name, source = fs::path(path)]() -> Status {
        std::error_code ec;
        // Creates the folder the first time something is added to it.
        fs::create_directories(folder, ec);
        if (ec)
            return fail(error_text(ec));
        remove_stale_temp_files(folder);
        auto destination = folder / name;
        // The program's own short name: a 255-byte file name with anything added to it would not fit.
        auto temp = owned_temp_path(folder, "copy");
        // The copy goes to a temporary name in the same folder and is then renamed over the
        // destination. An existing file of that name is therefore replaced by a whole copy, not
        // overwritten in place.
        fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
        if (!ec)
            fs::rename(temp, destination, ec);
        if (ec) {
            std::error_code ignored;
            // The removal error is ignored so that the copy or rename error is the one reported.
            fs::remove(temp, ignored);
            return fail("파일을 복사하지 못했어요", error_text(ec));
        }
        return {};
    };
    CO_TRY_STATUS(co_await run_blocking(core.blocking, std::move(copy)));
    co_return name;
}

awaitable<std::vector<ContentItem>> list_content(Core& core, std::string category)
{
    auto target = co_await resolve_content_target(core, std::move(category));
    // A category that cannot be resolved, or one with no folder, lists as empty rather than
    // failing.
    if (!target || !target->folder)
        co_return std::vector<ContentItem> {};
    auto list = [folder = *target->folder, extension = target->extension]() {
        remove_stale_temp_files(folder);
        std::vector<std::pair<std::string, ContentItem>> keyed;
        // A read of the folder that fails part-way loses only the entry where it failed.
        auto listing = list_folder(folder);
        for (auto const& file_name : listing ? listing->names : std::vector<std::string> {}) {
            auto path = folder / file_name;
            std::error_code entry_ec;
            // symlink_status does not follow links, so symbolic links and folders are both
            // skipped.
            auto status = fs::symlink_status(path, entry_ec);
            if (entry_ec || !fs::is_regular_file(status))
                continue;
            auto size = fs::file_size(path, entry_ec);
            if (entry_ec)
                continue;
            // The lossy name is only for display. The lower-cased key drives both the ending test
            // and the sort.
            auto name = utf8_lossy(file_name);
            auto key = lower_case(name);
            if (!key.ends_with(extension))
                continue;
            keyed.push_back({ std::move(key), ContentItem { std::move(name), size } });
        }
        // A stable sort on the lower-cased key keeps "A.zip" and "a.zip" in the order the folder
        // listing gave them.
        std::stable_sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        std::vector<ContentItem> items;
        items.reserve(keyed.size());
        for (auto& [key, item] : keyed)
            items.push_back(std::move(item));
        return items;
    };
    co_return co_await run_blocking(core.blocking, std::move(list));
}

awaitable<Status> remove_content(Core& core, std::string category, std::string file_name)
{
    CO_TRY_ASSIGN(auto target, co_await resolve_content_target(core, std::move(category)));
    if (!target.folder)
        co_return fail("지울 파일이 없어요");
    // The name is checked so that no separator or "..", such as "../x", can reach outside the
    // folder.
    CO_TRY_ASSIGN(auto checked, check_content_file_name(file_name, target.extension));
    {
        // The lock is held only for the status check and is released before the file work.
        auto s = co_await core.state.lock();
        if (s->status != ServerStatus::Idle)
            co_return fail("서버를 끈 뒤에 삭제할 수 있어요");
    }
    // unlink removes only the name given: no wildcard, no recursion.
    auto remove = [path = *target.folder / checked]() -> Status {
        // unlink, not fs::remove: a missing file must fail, and a folder of that name is not ours to delete.
        if (::unlink(path.c_str()) != 0)
            return fail("파일을 지우지 못했어요", error_text({ errno, std::system_category() }));
        return {};
    };
    co_return co_await run_blocking(core.blocking, std::move(remove));
}

} // namespace tarnwick::content
