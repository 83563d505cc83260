#pragma once

#include "app/outbox.hpp"
#include "core/shell.hpp"

#include <functional>
#include <memory>

namespace tarnwick::app {

// The core's view of the desktop: events go to the page through the one queue, folders open in the file
// manager, the exit request ends the GTK main loop, and a restart hands the single-instance name to the next run.
class DesktopShell : public Shell {
public:
    DesktopShell(std::shared_ptr<Outbox> outbox, std::function<void(int)> quit_on_main_thread,
        std::function<void()> release_instance = {});

    void emit(std::string_view event, std::string payload) override;
    void reveal_folder(fs::path const& folder, std::function<void(Status)> done) override;
    void exit_loop(int code) override;
    Status restart(fs::path const& executable) override;

private:
    std::shared_ptr<Outbox> m_outbox;
    std::function<void(int)> m_quit;
    std::function<void()> m_release_instance;
};

// The host message for an event: {"event": NAME, "payload": P}, the payload being JSON text already.
std::string event_message(std::string_view event, std::string const& payload);

} // namespace tarnwick::app
