#include "install/create.hpp"

#include "account/relay.hpp"
#include "core/server_config.hpp"
#include "core/snapshot.hpp"
#include "install/install.hpp"
#include "server/registry.hpp"

#include <algorithm>

namespace tarnwick::install {

using server::ServerConfig;

namespace {

    constexpr char const* folder_taken_text = "이 PC에 같은 주소 이름의 서버 폴더가 이미 있어요";

    constexpr char const* foreign_files_text
        = "같은 주소 이름의 폴더에 이 런처가 만들지 않은 서버 파일이 있어요. 다른 주소 이름을 쓰거나 그 폴더를 옮겨 "
          "주세요";
    constexpr char const* not_a_folder_text
        = "같은 주소 이름의 파일이 있어서 서버 폴더를 만들 수 없어요. 다른 주소 이름을 쓰거나 그 파일을 옮겨 주세요";

    // Anything at DATA/servers/SLUG/tarnwick.json counts (its attributes can be read); a folder without it does not.
    bool holds_server_config(fs::path const& data_dir, std::string const& slug)
    {
        std::error_code ec;
        auto st = fs::symlink_status(server::server_folder(data_dir, slug) / "tarnwick.json", ec);
        return !ec && fs::exists(st);
    }

    bool ends_with_jar(std::string_view name)
    {
        if (name.size() < 4)
            return false;
        auto end = name.substr(name.size() - 4);
        return end[0] == '.' && (end[1] | 0x20) == 'j' && (end[2] | 0x20) == 'a' && (end[3] | 0x20) == 'r';
    }

    // Creation installs into DATA/servers/SLUG and replaces the jar, eula.txt, the start files of a mod loader and
    // three server.properties values there. A folder that already holds such files, or a world, is a server of the
    // user's own that no record of ours accounts for: creation refuses it before any change rather than replacing
    // the user's jar and settings. An empty folder, one with other files only, and one that a failed install of
    // ours left (its marker is there) may be used. A link is judged by the folder it leads to; something there
    // that is no folder (a file, a link to nothing) cannot be installed into and is refused too.
    Status check_folder_usable(fs::path const& data_dir, std::string const& slug)
    {
        auto folder = server::server_folder(data_dir, slug);
        std::error_code ec;
        auto own = fs::symlink_status(folder, ec);
        if (ec || !fs::exists(own))
            return {};
        auto st = fs::status(folder, ec);
        if (ec || !fs::is_directory(st))
            return Failure(not_a_folder_text)
                .with_cause(folder.string() + (fs::is_symlink(own) ? " is a link to no folder" : " is not a folder"));
        if (fs::exists(fs::symlink_status(folder / install_marker_name, ec)))
            return {};
        auto listing = list_folder(folder);
        if (!listing)
            return std::move(listing).failure().wrap(foreign_files_text);
        static constexpr std::string_view server_files[]
            = { "server.properties", "eula.txt", "run.sh", "run.bat", "user_jvm_args.txt", "libraries" };
        for (auto const& name : listing->names) {
            auto path = folder / name;
            bool found = ends_with_jar(name)
                || std::find(std::begin(server_files), std::end(server_files), name) != std::end(server_files);
            // A world: a folder with its level.dat.
            found = found || (fs::is_directory(path, ec) && fs::exists(fs::symlink_status(path / "level.dat", ec)));
            if (found)
                return Failure(foreign_files_text).with_cause(folder.string() + " holds " + name);
        }
        if (!listing->complete)
            return Failure(foreign_files_text).with_cause(*listing->error);
        return {};
    }

} // namespace

awaitable<Status> create_server(CorePtr core, CreateServerRequest request)
{
    if (!request.eula)
        co_return server::eula_required_error();
    CO_TRY_ASSIGN(auto name, server::validate_server_name(request.name));
    CO_TRY_ASSIGN(auto slug, server::validate_slug(request.slug));
    CO_TRY_STATUS(server::check_memory(*core, request.memory_mb));
    if (holds_server_config(core->data_dir, slug))
        co_return fail(folder_taken_text);
    CO_TRY_STATUS(check_folder_usable(core->data_dir, slug));
    CO_TRY_ASSIGN(auto token, co_await session_token(*core));
    if (!core->relay_api)
        co_return fail(account::no_relay_text);
    CO_TRY_STATUS(co_await claim_install_slot(*core));

    // From here this command owns `busy` and releases it below whatever happens.
    auto relay = *core->relay_api;
    auto outcome = co_await [&]() -> awaitable<Result<std::pair<account::RemoteServer, ServerConfig>>> {
        CO_TRY_ASSIGN(auto record, co_await account::create_relay_server(relay, token, name, slug, request.icon));
        Result<ServerConfig> installed = fail(account::relay_format_text);
        // The reply's slug names the server folder: it must be in its normalised form, or nothing is
        // written and the new record is taken back like a failed install.
        if (!server::is_normalised_slug(record.slug))
            installed = Failure(account::relay_format_text).with_cause("the relay answered an invalid slug");
        // The relay may answer another slug than the one asked for: installing into a folder that holds another
        // server would overwrite that server's files and configuration.
        else if (holds_server_config(core->data_dir, record.slug))
            installed = Failure(folder_taken_text)
                            .with_cause("the relay answered the slug \"" + record.slug
                                + "\", whose folder holds another server's tarnwick.json");
        else if (auto usable = check_folder_usable(core->data_dir, record.slug); !usable)
            installed = std::move(usable).failure();
        else {
            // A named request: GCC 12 mis-destroys aggregate temporaries inside a co_await expression.
            InstallRequest install_request { core, record, request.kind, request.version, request.memory_mb };
            installed = co_await install_server_files(std::move(install_request));
        }
        if (!installed) {
            [[maybe_unused]] auto undone = co_await account::delete_relay_server(relay, token, record.id);
            co_return std::move(installed).failure();
        }
        co_return std::make_pair(std::move(record), std::move(*installed));
    }();

    {
        auto s = co_await core->state.lock();
        s->busy = false;
        if (outcome) {
            auto const& [record, config] = *outcome;
            s->selected_id = record.id;
            s->remote_servers.push_back(record);
            s->servers.push_back(config);
            s->icons.erase(record.id);
        }
    }
    co_await emit_state(*core);
    if (!outcome)
        co_return std::move(outcome).failure();
    co_return Status();
}

} // namespace tarnwick::install
