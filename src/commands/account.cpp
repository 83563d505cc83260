/*
 * Command bodies for the relay account and its administration. Each body reads all its named
 * arguments through Args before one check; when any is missing or mistyped it returns an empty
 * json at once, and the dispatcher answers with the argument error instead. Otherwise it calls the
 * account operation, and null_result turns the Status into a null reply or passes the failure on.
 * The administration bodies first go through admin_access, which asks for the session token and
 * then a configured relay, and hand both on by value.
 */
#include "account/admin.hpp"
#include "account/relay.hpp"
#include "account/session.hpp"
#include "account/sync.hpp"
#include "commands/bodies.hpp"

namespace tarnwick {

namespace commands {

    awaitable<Result<json>> signup(CommandContext& c)
    {
        auto username = c.args.text("username");
        auto password = c.args.text("password");
        // Both keys are read before this check. After the first failure later reads return
        // nothing, so the error names only the first bad key, and the dereferences below run only
        // when both strings were read.
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await account::signup(*c.core, std::move(*username), std::move(*password)));
    }

    awaitable<Result<json>> login(CommandContext& c)
    {
        auto username = c.args.text("username");
        auto password = c.args.text("password");
        if (!c.args.ok())
            co_return json();
        co_return null_result(co_await account::login(*c.core, std::move(*username), std::move(*password)));
    }

    // Takes no arguments, so Args is never read and stays ok.
    awaitable<Result<json>> logout(CommandContext& c) { co_return null_result(co_await account::logout(*c.core)); }

    awaitable<Result<json>> refresh_account(CommandContext& c)
    {
        // A failed sync comes back as this command's failure; the sync has already emitted the
        // state by then.
        co_return null_result(co_await account::sync_account(*c.core));
    }

    awaitable<Result<json>> change_password(CommandContext& c)
    {
        auto current = c.args.text("current");
        auto new_password = c.args.text("newPassword");
        if (!c.args.ok())
            co_return json();
        co_return null_result(
            co_await account::change_password(*c.core, std::move(*current), std::move(*new_password)));
    }

    // The administration commands need the signed-in token first, then a configured relay.
    awaitable<Result<std::pair<RelayApi, std::string>>> admin_access(Core& core)
    {
        // The token comes first, so without a session the failure is session_token's even when no
        // relay is configured either.
        CO_TRY_ASSIGN(auto token, co_await session_token(core));
        if (!core.relay_api)
            co_return fail(account::no_relay_text);
        // make_pair copies the relay out of the core's optional, so the request below owns its own
        // RelayApi.
        co_return std::make_pair(*core.relay_api, std::move(token));
    }

    awaitable<Result<json>> admin_users(CommandContext& c)
    {
        CO_TRY_ASSIGN(auto access, co_await admin_access(*c.core));
        // The relay and token are moved out of `access`, which is not used again.
        CO_TRY_ASSIGN(auto users, co_await account::admin_users(std::move(access.first), std::move(access.second)));
        json out = json::array();
        // One array element per user, in the order the relay returned them; no users gives [].
        for (auto const& u : users)
            out.push_back(account::to_json(u));
        co_return out;
    }

    awaitable<Result<json>> admin_set_status(CommandContext& c)
    {
        auto id = c.args.i64("id");
        auto status = c.args.text("status");
        // Arguments are checked before admin_access, so a malformed call never asks for the token
        // or touches the relay.
        if (!c.args.ok())
            co_return json();
        CO_TRY_ASSIGN(auto access, co_await admin_access(*c.core));
        co_return null_result(co_await account::admin_set_status(
            std::move(access.first), std::move(access.second), *id, std::move(*status)));
    }

    awaitable<Result<json>> admin_set_password(CommandContext& c)
    {
        auto id = c.args.i64("id");
        auto password = c.args.text("password");
        if (!c.args.ok())
            co_return json();
        CO_TRY_ASSIGN(auto access, co_await admin_access(*c.core));
        co_return null_result(co_await account::admin_set_password(
            std::move(access.first), std::move(access.second), *id, std::move(*password)));
    }

} // namespace commands

} // namespace tarnwick
