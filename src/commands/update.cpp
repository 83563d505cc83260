#include "update/update.hpp"
#include "commands/commands.hpp"

namespace tarnwick {

namespace {

    awaitable<Result<json>> check_update(CommandContext& c)
    {
        auto version = co_await update::check_for_update(*c.core);
        if (!version)
            co_return std::move(version).failure();
        co_return *version ? json(**version) : json(nullptr);
    }

    awaitable<Result<json>> install_update(CommandContext& c)
    {
        co_return null_result(co_await update::install_app_update(c.core));
    }

} // namespace

void add_update_commands(CommandTable& t)
{
    t.push_back({ "check_update", Diagnostics::Print, check_update });
    t.push_back({ "install_update", Diagnostics::Print, install_update });
}

} // namespace tarnwick
