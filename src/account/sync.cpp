#include "account/sync.hpp"

#include "account/relay.hpp"
#include "account/session.hpp"
#include "core/snapshot.hpp"

namespace tarnwick::account {

namespace {

    struct Fetched {
        RelayInfo relay_info;
        User user;
        std::vector<RemoteServer> servers;
    };

    // Exactly "approved": no trimming, no case folding.
    bool is_approved(User const& user) { return user.status == "approved"; }

    awaitable<Result<Fetched>> fetch_account(RelayApi relay, std::string token)
    {
        Fetched f;
        CO_TRY_ASSIGN(auto info, co_await fetch_relay_info(relay));
        f.relay_info = std::move(info);
        CO_TRY_ASSIGN(auto user, co_await fetch_user(relay, token));
        f.user = std::move(user);
        if (is_approved(f.user)) {
            CO_TRY_ASSIGN(auto servers, co_await fetch_servers(relay, token));
            f.servers = std::move(servers);
        }
        co_return std::move(f);
    }

    // Keeps a selection that is still on the account, else picks the first record, else none.
    void apply_selection(CoreState& s)
    {
        if (s.selected_id) {
            for (auto const& r : s.remote_servers) {
                if (r.id == *s.selected_id)
                    return;
            }
        }
        if (s.remote_servers.empty())
            s.selected_id.reset();
        else
            s.selected_id = s.remote_servers.front().id;
    }

} // namespace

awaitable<Status> sync_account(Core& core)
{
    if (!core.relay_api)
        co_return fail(no_relay_text);
    std::string token;
    // This copy's changes to the records while the requests run (a server created or deleted): the relay may have
    // made its answer before them, so they are applied again to the answer.
    auto const edits = std::make_shared<RecordEdits>();
    std::uint64_t number = 0;
    {
        auto s = co_await core.state.lock();
        if (!s->token)
            co_return Status {};
        token = *s->token;
        number = ++s->syncs_begun;
        s->record_edits.push_back(edits);
    }

    auto fetched = co_await fetch_account(*core.relay_api, token);

    {
        auto s = co_await core.state.lock();
        // A sign-out or another sign-in may have happened while the requests ran: the outcome belongs to
        // the token it was fetched with and is applied only while that token is still the session's, so
        // a late reply can neither bring back a session that was ended nor end one that replaced it.
        if (s->token == token) {
            if (fetched && number < s->newest_sync_applied) {
                // A sync that began after this one has already applied its answer, which the relay made later
                // than this one: this older view would bring back a deleted server or drop a new one.
                s->session = SessionState::SignedIn;
            } else if (fetched) {
                s->session = SessionState::SignedIn;
                s->relay_info = std::move(fetched->relay_info);
                s->user = std::move(fetched->user);
                auto records = std::move(fetched->servers);
                drop_repeated_ids(records);
                for (auto const& edit : edits->edits)
                    edit(records);
                s->remote_servers = std::move(records);
                s->newest_sync_applied = number;
                apply_selection(*s);
            } else if (fetched.failure().api_status() == std::uint16_t(401)) {
                clear_session(core.data_dir, *s);
            } else if (!s->user) {
                s->session = SessionState::Offline;
            }
        }
    }
    co_await emit_state(core);
    if (!fetched)
        co_return std::move(fetched).failure();
    co_return Status {};
}

void start_account_refresh(CorePtr const& core)
{
    spawn_detached(*core, [](CorePtr core) -> awaitable<void> { (void)co_await sync_account(*core); }(core));
}

} // namespace tarnwick::account
