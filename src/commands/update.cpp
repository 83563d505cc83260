#include "update/update.hpp"
#include "commands/commands.hpp"

namespace tarnwick {

// FIXME: awaited calls are made in statements of their own: GCC 12 destroys some co_await temporaries twice.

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
        auto installing = update::install_app_update(c.core);
        co_return null_result(co_await std::move(installing));
    }

} // namespace

void add_update_commands(CommandTable& t)
{
    t.push_back({ "check_update", Diagnostics::Print, check_update });
    t.push_back({ "install_update", Diagnostics::Print, install_update });
}

} // namespace tarnwick
