#pragma once

#include "core/core.hpp"

#include <string>
#include <vector>

namespace tarnwick {

// Appends one line to the console log buffer (dropping the oldest beyond 2000 lines or the text budget, see
// ConsoleLog) and emits it as `log`.
// Never fails. The caller must not hold the core lock.
awaitable<void> push_log(Core& core, std::string line);

awaitable<std::vector<std::string>> get_logs(Core& core);

} // namespace tarnwick
