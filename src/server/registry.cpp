#include "server/registry.hpp"

#include "account/relay.hpp"
#include "core/server_config.hpp"
#include "core/snapshot.hpp"
#include "util/fs.hpp"
#include "util/unicode_text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::server {

namespace {

    constexpr char const* slug_rule_text = "주소 이름은 영문 소문자, 숫자, 하이픈(-)으로 3~20자여야 해요";

} // namespace

Result<std::string> validate_server_name(std::string_view name)
{
    auto trimmed = trim_white_space(name);
    if (trimmed.empty())
        return fail("서버 이름을 입력해 주세요");
    auto decoded = decode_utf8(trimmed);
    auto length = decoded ? decoded->size() : trimmed.size();
    if (length > 40)
        return fail("서버 이름은 40자 이내로 지어 주세요");
    return std::string(trimmed);
}

Result<std::string> validate_slug(std::string_view slug)
{
    std::string s(trim_white_space(slug));
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (s.size() < 3 || s.size() > 20 || s.front() == '-' || s.back() == '-')
        return fail(slug_rule_text);
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return fail(slug_rule_text);
    }
    return s;
}

bool is_normalised_slug(std::string_view slug)
{
    auto normalised = validate_slug(slug);
    return normalised && *normalised == slug;
}

Failure eula_required_error()
{
    return fail("마인크래프트 최종 사용자 사용권 계약(EULA)에 동의해야 서버를 만들 수 있어요");
}

Status check_memory(Core const& core, std::uint32_t memory_mb)
{
    if (memory_mb < 1024)
        return fail("메모리는 최소 1GB가 필요해요");
    if (memory_mb > std::max<std::uint64_t>(core.total_memory_mb, 2048))
        return fail("이 PC의 메모리보다 많이 줄 수는 없어요");
    return {};
}

awaitable<Status> select_server(Core& core, std::int64_t id)
{
    {
        auto s = co_await core.state.lock();
        if (s->status != ServerStatus::Idle)
            co_return fail("켜져 있는 서버를 끈 뒤에 다른 서버로 바꿀 수 있어요");
        auto const& records = s->remote_servers;
        if (std::none_of(records.begin(), records.end(), [&](auto const& r) { return r.id == id; }))
            co_return fail("없는 서버예요");
        s->selected_id = id;
        s->last_error.reset();
        s->logs.clear();
    }
    co_await emit_state(core);
    co_return Status();
}

awaitable<Status> set_server_icon(Core& core, std::int64_t id, std::string icon)
{
    CO_TRY_ASSIGN(auto token, co_await session_token(core));
    if (!core.relay_api)
        co_return fail(account::no_relay_text);
    CO_TRY_ASSIGN(
        auto record, co_await account::update_relay_server(*core.relay_api, token, id, std::nullopt, std::move(icon)));
    {
        auto s = co_await core.state.lock();
        edit_remote_servers(*s, [id, icon = record.icon](std::vector<account::RemoteServer>& records) {
            auto it = std::find_if(records.begin(), records.end(), [&](auto const& r) { return r.id == id; });
            if (it != records.end())
                it->icon = icon;
        });
    }
    co_await emit_state(core);
    co_return Status();
}

namespace {

    // Tries for a free name in `_deleted` before giving up: each is a second later than the one before.
    constexpr int deleted_name_tries = 1000;

    // The text a link needs to lead where `link` leads now from any other folder: a relative link is read from
    // its own folder, which a moved link is no longer in. The real path of what it leads to; for a target that
    // is gone, the real path of as much of it as exists and the rest as written, so the link finds it again if
    // it comes back.
    Result<fs::path> absolute_link_text(fs::path const& link)
    {
        std::error_code ec;
        auto text = fs::read_symlink(link, ec);
        if (ec)
            return fail(error_text(ec));
        if (text.is_absolute())
            return text;
        auto leads_to = fs::weakly_canonical(link.parent_path() / text, ec);
        if (ec)
            return fail(error_text(ec));
        return leads_to;
    }

    // A link of a server folder to be made again once the folder has moved: where it sits within the folder, the
    // text it has now and the text that leads to the same place from anywhere.
    struct LinkRewrite {
        fs::path within;
        fs::path old_text;
        fs::path new_text;
    };

    // A relative link inside a server folder that leads out of it (a world's data packs shared from beside the
    // servers) would lead elsewhere once the folder sits one level deeper in `_deleted`: each such link is to be made
    // again with the absolute text of where it leads now. Links within the folder move with it and keep their text;
    // folders behind links are not entered. Only looks: nothing is changed before the folder has moved.
    std::vector<LinkRewrite> outward_links(fs::path const& folder)
    {
        std::vector<LinkRewrite> rewrites;
        std::error_code ec;
        auto root = fs::canonical(folder, ec);
        if (ec)
            return rewrites;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code entry_ec;
            if (!it->is_symlink(entry_ec) || entry_ec)
                continue;
            auto old_text = fs::read_symlink(it->path(), entry_ec);
            if (entry_ec || old_text.is_absolute())
                continue;
            auto text = absolute_link_text(it->path());
            if (!text)
                continue;
            auto within = text->lexically_relative(root);
            if (!within.empty() && *within.begin() != "..")
                continue;
            rewrites.push_back({ it->path().lexically_relative(folder), std::move(old_text), std::move(*text) });
        }
        return rewrites;
    }

    // Makes the planned links again in the moved folder, each in place by a rename. Best effort: a link that cannot
    // be remade, or that is no longer the one that was looked at, keeps its text.
    void rewrite_links(fs::path const& moved, std::vector<LinkRewrite> const& rewrites)
    {
        for (auto const& rewrite : rewrites) {
            auto link = moved / rewrite.within;
            std::error_code ec;
            if (fs::read_symlink(link, ec) != rewrite.old_text || ec)
                continue;
            auto temp = owned_temp_path(link.parent_path(), "link");
            if (::symlink(rewrite.new_text.c_str(), temp.c_str()) != 0)
                continue;
            if (::rename(temp.c_str(), link.c_str()) != 0)
                ::unlink(temp.c_str());
        }
    }

    // Moves a deleted server's folder to `_deleted/SLUG-SECONDS`, never over an entry already there: a name in use
    // (the same slug deleted twice in one second) takes the next second's. A folder that is a link stays a link
    // to the same place, made again in `_deleted` with an absolute text, and the original link is removed: the
    // files it leads to are never moved or removed. A folder's own links that lead out of it keep leading there,
    // made again once the folder has moved: a move that fails leaves every link as it was.
    Status move_to_deleted(
        fs::path const& folder, fs::path const& archive, std::string const& slug, std::int64_t seconds)
    {
        std::optional<fs::path> link_text;
        std::vector<LinkRewrite> rewrites;
        if (std::error_code ec; fs::is_symlink(fs::symlink_status(folder, ec))) {
            auto text = absolute_link_text(folder);
            if (!text)
                return std::move(text).failure();
            link_text = std::move(*text);
        } else {
            rewrites = outward_links(folder);
        }
        for (int attempt = 0; attempt < deleted_name_tries; ++attempt) {
            auto to = archive / (slug + "-" + std::to_string(seconds + attempt));
            if (!link_text) {
                auto moved = rename_no_replace(folder, to);
                if (!moved)
                    return std::move(moved).failure();
                if (!*moved)
                    continue;
                rewrite_links(to, rewrites);
                return {};
            }
            if (::symlink(link_text->c_str(), to.c_str()) != 0) {
                if (errno == EEXIST)
                    continue;
                return fail(error_text({ errno, std::system_category() }));
            }
            if (link_text && ::unlink(folder.c_str()) != 0) {
                auto failed = errno;
                ::unlink(to.c_str());
                return fail(error_text({ failed, std::system_category() }));
            }
            return {};
        }
        return fail(error_text({ EEXIST, std::system_category() }));
    }

    // The relay record first, then the server's folder (`folder`, a name inside DATA/servers; none when nothing
    // local is the server's) into `_deleted`. The caller holds `busy` across all of it.
    awaitable<Status> delete_claimed(
        Core& core, std::int64_t id, std::string slug, std::optional<std::string> folder_name)
    {
        CO_TRY_ASSIGN(auto token, co_await session_token(core));
        if (!core.relay_api)
            co_return fail(account::no_relay_text);
        auto deleted = co_await account::delete_relay_server(*core.relay_api, token, id);
        if (!deleted)
            co_return deleted;

        // The slug comes from the relay: only a slug in its normalised form can name one of our folders, so any
        // other (empty, "..", a path) is never joined to the data folder and nothing local is moved.
        if (!folder_name || !is_normalised_slug(slug))
            co_return Status();
        auto folder = core.data_dir / "servers" / *folder_name;
        std::error_code ec;
        auto st = fs::symlink_status(folder, ec);
        if (ec || !fs::exists(st))
            co_return Status();
        auto archive = core.data_dir / "servers" / "_deleted";
        fs::create_directories(archive, ec);
        if (ec)
            co_return fail(error_text(ec));
        auto now = std::chrono::system_clock::now().time_since_epoch();
        auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
        // A walk of the folder and the move: file work, on the blocking pool.
        auto moved = co_await run_blocking(
            core.blocking, [&] { return std::optional<Status>(move_to_deleted(folder, archive, slug, seconds)); });
        if (!*moved)
            co_return std::move(*moved).failure().wrap(
                "서버 폴더를 보관함으로 옮기지 못했어요. 폴더를 연 프로그램이 있으면 닫아 주세요");
        co_return Status();
    }

} // namespace

awaitable<Status> delete_server(Core& core, std::int64_t id)
{
    std::string slug;
    std::optional<std::string> folder_name;
    {
        auto s = co_await core.state.lock();
        if (s->status != ServerStatus::Idle)
            co_return fail("켜져 있는 서버를 끈 뒤에 삭제해 주세요");
        if (s->busy)
            co_return fail("서버를 만드는 중에는 삭제할 수 없어요");
        auto const& records = s->remote_servers;
        auto it = std::find_if(records.begin(), records.end(), [&](auto const& r) { return r.id == id; });
        if (it == records.end())
            co_return fail("없는 서버예요");
        slug = it->slug;
        // An installed server's folder is the one it was found in. A server not installed here may still have
        // its slug's folder (one without a readable `tarnwick.json`), unless that folder is another server's.
        auto installed = std::find_if(s->servers.begin(), s->servers.end(), [&](auto const& c) { return c.id == id; });
        if (installed != s->servers.end())
            folder_name = server_folder(core.data_dir, *installed).filename().string();
        else if (std::none_of(s->servers.begin(), s->servers.end(),
                     [&](auto const& c) { return server_folder(core.data_dir, c).filename() == slug; }))
            folder_name = slug;
        // The world-operation guard, taken in the same hold that saw the status idle and kept until the folder
        // has moved: no start, install or backup may use the folder while it goes to `_deleted`.
        s->busy = true;
    }
    auto deleted = co_await delete_claimed(core, id, std::move(slug), std::move(folder_name));
    {
        auto s = co_await core.state.lock();
        s->busy = false;
        if (deleted) {
            edit_remote_servers(*s, erase_record(id));
            std::erase_if(s->servers, [&](auto const& c) { return c.id == id; });
            if (s->selected_id == id) {
                if (s->remote_servers.empty())
                    s->selected_id.reset();
                else
                    s->selected_id = s->remote_servers.front().id;
            }
        }
    }
    if (!deleted)
        co_return deleted;
    co_await emit_state(core);
    co_return Status();
}

awaitable<Status> open_server_folder(Core& core)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    co_return co_await reveal_folder(core, server_folder(core.data_dir, config));
}

} // namespace tarnwick::server
