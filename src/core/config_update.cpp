#include "core/config_update.hpp"

#include <algorithm>

namespace tarnwick::server {

namespace {

    ServerConfig* find_config(CoreState& s, std::int64_t id)
    {
        auto it = std::find_if(s.servers.begin(), s.servers.end(), [&](auto const& c) { return c.id == id; });
        return it == s.servers.end() ? nullptr : &*it;
    }

} // namespace

awaitable<Result<ServerConfig>> update_server_config(Core& core, std::int64_t id, ConfigChange change, StateChange also)
{
    auto turn = co_await core.config_writes.lock();

    ServerConfig updated;
    {
        auto s = co_await core.state.lock();
        auto* current = find_config(*s, id);
        if (!current)
            co_return fail("이 PC에 설치되지 않은 서버예요");
        updated = *current;
    }
    change(updated);

    CO_TRY_STATUS(save_server_config(core.data_dir, updated));

    {
        auto s = co_await core.state.lock();
        // Every field writer holds `config_writes`, so this entry still matches what was written; changing
        // only the caller's fields keeps it so even for a writer that went around this helper. A server
        // removed meanwhile stays removed.
        if (auto* current = find_config(*s, id))
            change(*current);
        if (also)
            also(*s);
    }
    co_return updated;
}

} // namespace tarnwick::server
