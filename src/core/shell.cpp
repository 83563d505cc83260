/*
 * Default desktop facilities: the running program's own path, and a restart that always fails.
 */
#include "core/shell.hpp"

#include "platform/platform.hpp"

namespace tarnwick {

Result<fs::path> Shell::installed_executable() { return platform::executable_path(); }

Status Shell::restart(fs::path const&) { return fail("this front end cannot restart the program"); }

} // namespace tarnwick
