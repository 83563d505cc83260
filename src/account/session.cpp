#include "account/session.hpp"

#include "account/relay.hpp"
#include "account/sync.hpp"
#include "core/snapshot.hpp"

namespace tarnwick::account {

namespace {

    fs::path account_file(fs::path const& data_dir) { return data_dir / "account.json"; }

    using SessionCall = awaitable<Result<Session>> (*)(RelayApi, std::string, std::string);

    awaitable<Status> sign_in_with(Core& core, SessionCall call, std::string username, std::string password)
    {
        if (!core.relay_api)
            co_return fail(no_relay_text);
        CO_TRY_ASSIGN(auto session, co_await call(*core.relay_api, std::move(username), std::move(password)));
        co_return co_await apply_session(core, std::move(session));
    }

} // namespace

void save_token(fs::path const& data_dir, std::optional<std::string> const& token)
{
    auto path = account_file(data_dir);
    if (token) {
        json document = json::object();
        document["token"] = *token;
        // The token is a bearer secret: only the owner may read the file, and a link in its place is replaced
        // rather than followed, so the secret never lands (nor a mode change) in a file elsewhere.
        (void)write_file_atomic(path, dump_compact(document), FileMode::OwnerOnly, AtLink::Replace);
    } else {
        std::error_code ec;
        fs::remove(path, ec);
    }
}

void clear_session(fs::path const& data_dir, CoreState& state)
{
    save_token(data_dir, std::nullopt);
    state.session = SessionState::SignedOut;
    state.token.reset();
    state.user.reset();
    state.remote_servers.clear();
    state.selected_id.reset();
}

awaitable<Status> apply_session(Core& core, Session session)
{
    save_token(core.data_dir, session.token);
    {
        auto s = co_await core.state.lock();
        s->token = std::move(session.token);
        s->user = std::move(session.user);
        s->session = SessionState::SignedIn;
    }
    co_return co_await sync_account(core);
}

awaitable<Status> signup(Core& core, std::string username, std::string password)
{
    co_return co_await sign_in_with(core, signup_request, std::move(username), std::move(password));
}

awaitable<Status> login(Core& core, std::string username, std::string password)
{
    co_return co_await sign_in_with(core, login_request, std::move(username), std::move(password));
}

awaitable<Status> change_password(Core& core, std::string current, std::string new_password)
{
    CO_TRY_ASSIGN(auto token, co_await session_token(core));
    if (!core.relay_api)
        co_return fail(no_relay_text);
    CO_TRY_ASSIGN(auto session,
        co_await password_request(*core.relay_api, std::move(token), std::move(current), std::move(new_password)));
    save_token(core.data_dir, session.token);
    {
        auto s = co_await core.state.lock();
        s->token = std::move(session.token);
        s->user = std::move(session.user);
    }
    co_await emit_state(core);
    co_return Status {};
}

awaitable<Status> logout(Core& core)
{
    std::optional<std::string> token;
    {
        auto s = co_await core.state.lock();
        // One hold of the lock for the test and the clear, so no start or job slips in between.
        if (s->status != ServerStatus::Idle || s->busy)
            co_return fail("켜져 있는 서버를 끈 뒤에 로그아웃해 주세요");
        token = s->token;
        clear_session(core.data_dir, *s);
    }
    co_await emit_state(core);
    if (core.relay_api && token) {
        // The local sign-out is complete; the relay's answer changes nothing.
        (void)co_await logout_request(*core.relay_api, std::move(*token));
    }
    co_return Status {};
}

} // namespace tarnwick::account
