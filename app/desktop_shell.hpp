#pragma once

#include "app/outbox.hpp"
#include "core/shell.hpp"

#include <functional>
#include <memory>

namespace tarnwick::app {

// The core's view of the desktop: events go to the page through the one queue, folders open in the file
// manager, and the exit request ends the GTK main loop.
class DesktopShell : public Shell {
public:
    DesktopShell(std::shared_ptr<Outbox> outbox, std::function<void(int)> quit_on_main_thread);

    void emit(std::string_view event, std::string payload) override;
    void reveal_folder(fs::path const& folder, std::function<void(Status)> done) override;
    void exit_loop(int code) override;

private:
    std::shared_ptr<Outbox> m_outbox;
    std::function<void(int)> m_quit;
};

// The host message for an event: {"event": NAME, "payload": P}, the payload being JSON text already.
std::string event_message(std::string_view event, std::string const& payload);

} // namespace tarnwick::app
