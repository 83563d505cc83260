/*
 * Appends console lines under the core lock, then emits each one after releasing it; readers get a
 * copy of the buffer.
 */
#include "core/log.hpp"

namespace tarnwick {

awaitable<void> push_log(Core& core, std::string line)
{
    {
        auto s = co_await core.state.lock();
        s->logs.push(line);
    }
    core.app->emit("log", dump_compact(json(line)));
}

awaitable<std::vector<std::string>> get_logs(Core& core)
{
    auto s = co_await core.state.lock();
    co_return std::vector<std::string>(s->logs.begin(), s->logs.end());
}

} // namespace tarnwick
