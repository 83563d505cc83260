#pragma once

#include "core/core.hpp"

#include <string>
#include <vector>

namespace tarnwick {

inline constexpr std::size_t log_capacity = 2000;

// Appends one line to the console log buffer (dropping the oldest beyond 2000) and emits it as `log`.
// Never fails. The caller must not hold the core lock.
awaitable<void> push_log(Core& core, std::string line);

awaitable<std::vector<std::string>> get_logs(Core& core);

} // namespace tarnwick
