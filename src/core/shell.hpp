#pragma once

#include "util/fs.hpp"
#include "util/result.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace tarnwick {

// What the core needs of the front end that hosts it (the desktop window, or the test host): the one sink
// of events, and the few facilities of the desktop. Every method may be called from any thread.
class Shell {
public:
    virtual ~Shell() = default;

    // Delivers one event ("state", "log", "progress") with its JSON payload text to every listener, in the
    // order of the calls. Failures are the front end's to drop.
    virtual void emit(std::string_view event, std::string payload) = 0;

    // Shows the folder in the system's file manager. Returns at once and calls `done` exactly once, from any
    // thread, with nothing or a failure whose message is the opener's own text: the file manager may take its
    // time to answer, and no thread of the runtime waits for it.
    virtual void reveal_folder(fs::path const& folder, std::function<void(Status)> done) = 0;

    // Asks the front end's event loop to end with the code (the orderly shut-down's last step).
    virtual void exit_loop(int code) = 0;

    // The installed program file that a self-update replaces: by default the running program's own.
    virtual Result<fs::path> installed_executable();

    // Starts `executable` as the program's next run and ends this one with code 0, first letting go of what
    // the next run would wait for (the single-instance name). Answers a failure when nothing was started; a
    // front end that cannot restart answers one always.
    virtual Status restart(fs::path const& executable);
};

} // namespace tarnwick
