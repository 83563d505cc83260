/*
 * Wraps Linux system calls for environment variables, the user's data folder, memory size, the
 * program's own path and detached program starts. Each call stands alone, and results and failures
 * come back as values.
 */
#include "platform/platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/sysinfo.h>
#include <unistd.h>

extern char** environ;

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
    // A relative or empty XDG_DATA_HOME is ignored and HOME decides; a relative HOME is refused
    // the same way.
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
    // The value is widened to 64 bits before the multiply; mem_unit 1 and totalram 8589934592 give
    // 8192.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit / 1048576u;
}

Result<fs::path> executable_path()
{
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(error_text(ec));
    return path;
}

Status start_detached(fs::path const& program, std::vector<std::string> const& args)
{
    std::vector<std::string> argv_text { program.string() };
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into argv_text, which must outlive posix_spawn; its first entry, the program
    // path, becomes argv[0].
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The program ignores SIGPIPE and its threads may block signals: the new program starts clean.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // SETSID puts the child in a new session, with no controlling terminal and outside this
    // program's process group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sockets and files of this run that lack close-on-exec must not live on in the next one.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself rather than setting errno. The started child is
    // never waited for here.
    if (rc != 0)
        return fail(error_text({ rc, std::system_category() }));
    return {};
}

} // namespace tarnwick::platform
