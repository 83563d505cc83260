#include "install/create.hpp"

#include "account/relay.hpp"
#include "core/server_config.hpp"
#include "core/snapshot.hpp"
#include "install/install.hpp"
#include "server/registry.hpp"

#include <algorithm>

namespace tarnwick::install {

using server::ServerConfig;

awaitable<Status> create_server(CorePtr core, CreateServerRequest request)
{
    if (!request.eula)
        co_return server::eula_required_error();
    CO_TRY_ASSIGN(auto name, server::validate_server_name(request.name));
    CO_TRY_ASSIGN(auto slug, server::validate_slug(request.slug));
    CO_TRY_STATUS(server::check_memory(*core, request.memory_mb));
    CO_TRY_STATUS(check_slug_folder_free(core->data_dir, slug));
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
        else if (auto usable = check_slug_folder_free(core->data_dir, record.slug); !usable)
            installed = std::move(usable).failure().with_cause("the relay answered the slug \"" + record.slug + "\"");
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
            // An account sync that ended meanwhile may already list the new record: it is kept once.
            edit_remote_servers(*s, upsert_record(record));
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
