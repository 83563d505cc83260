#include "platform/platform.hpp"

#include <cstdlib>
#include <sys/sysinfo.h>

namespace tarnwick::platform {

std::optional<std::string> env(char const* name)
{
    char const* v = std::getenv(name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

Result<fs::path> user_data_folder()
{
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute())
        return fs::path(*xdg);
    if (auto home = env("HOME"); home && !home->empty() && fs::path(*home).is_absolute())
        return fs::path(*home) / ".local" / "share";
    return fail("the user's data folder is unknown: neither XDG_DATA_HOME nor HOME is set");
}

std::uint64_t total_memory_mb()
{
    struct sysinfo info { };
    if (::sysinfo(&info) != 0)
        return 0;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit / 1048576u;
}

} // namespace tarnwick::platform
