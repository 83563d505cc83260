#pragma once

#include "app/config.hpp"
#include "app/outbox.hpp"
#include "commands/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>

namespace tarnwick::app {

class DesktopShell;

// The last mouse button pressed on the page: a move or resize of the undecorated window starts from it.
struct ButtonPress {
    guint button { 1 };
    gint x_root { 0 };
    gint y_root { 0 };
    guint32 time { GDK_CURRENT_TIME };
};

// The desktop application: the single-instance GtkApplication, the window "main" with its web view, the
// core, and the queue that carries answers and events to the page.
class Desktop {
public:
    explicit Desktop(AppConfig config);
    ~Desktop();
    Desktop(Desktop const&) = delete;
    Desktop& operator=(Desktop const&) = delete;

    // Runs the application until its event loop ends and answers the process's exit code. A second launch
    // hands over to the running copy (which brings its window forward) and answers 0.
    int run(char const* program);

    AppConfig const& config() const { return m_config; }
    App& core_app() { return *m_app; }
    std::shared_ptr<Outbox> const& outbox() const { return m_outbox; }
    GtkApplication* application() const { return m_application; }
    GtkWindow* window() const { return m_window; }
    WebKitWebView* view() const { return m_view; }
    ButtonPress const& last_press() const { return m_press; }

    // Leaves the event loop; the process ends with `code`. Main thread only.
    void quit(int code);

    // Brings the window forward: out of the minimised state, then the input focus. Main thread only.
    void focus_existing_window();

    // Gives up the application's name on the session bus, so that a program started afterwards becomes the
    // running copy instead of handing its launch over to this one. Any thread; blocks for the bus's answer.
    void release_single_instance();

private:
    static void on_activate(GtkApplication* application, gpointer self);
    void create_main_window();
    void start_core();

    AppConfig m_config;
    std::shared_ptr<Outbox> m_outbox;
    std::shared_ptr<DesktopShell> m_shell;
    std::unique_ptr<App> m_app;
    GtkApplication* m_application { nullptr };
    GtkWindow* m_window { nullptr };
    WebKitWebView* m_view { nullptr };
    ButtonPress m_press;
    int m_exit_code { 0 };
};

} // namespace tarnwick::app
