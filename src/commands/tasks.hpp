#pragma once

#include "core/startup.hpp"

namespace tarnwick {

// Connects the areas that stand below the work they hand over to: the server run's hooks (the tunnel, the
// world backups, the Java runtime) and the icons read at start-up. Called before the Core is built.
void connect_areas(SetupOptions& options);

// The start-up's detached tasks: the update loop and the one-time account refresh.
void start_background_tasks(CorePtr const& core);

} // namespace tarnwick
