#pragma once

#include "util/fs.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::platform {

// The user's data folder for roaming application data: $XDG_DATA_HOME, else ~/.local/share. Fails when
// neither it nor HOME is set to an absolute path.
Result<fs::path> user_data_folder();

// The machine's total physical memory in MiB, 0 when the system does not say.
std::uint64_t total_memory_mb();

// An environment variable; none when unset.
std::optional<std::string> env(char const* name);

// The running program's own executable file.
Result<fs::path> executable_path();

// Starts a program that outlives this one: a new session, default signal handling, no descriptor but the three
// standard streams inherited, the environment unchanged. Nobody waits for it.
Status start_detached(fs::path const& program, std::vector<std::string> const& args = {});

} // namespace tarnwick::platform
