#include "update/update.hpp"
#include "commands/bodies.hpp"

namespace tarnwick {

// FIXME: awaited calls are made in statements of their own: GCC 12 destroys some co_await temporaries twice.

namespace commands {

    awaitable<Result<json>> check_update(CommandContext& c)
    {
        CO_TRY_ASSIGN(auto version, co_await update::check_for_update(*c.core));
        co_return version ? json(*version) : json(nullptr);
    }

    awaitable<Result<json>> install_update(CommandContext& c)
    {
        auto installing = update::install_app_update(c.core);
        co_return null_result(co_await std::move(installing));
    }

} // namespace commands

} // namespace tarnwick
