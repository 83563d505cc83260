#include "app/desktop_shell.hpp"

#include "commands/shutdown.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"

#include <gio/gio.h>

namespace tarnwick::app {

DesktopShell::DesktopShell(std::shared_ptr<Outbox> outbox, std::function<void(int)> quit_on_main_thread,
    std::function<void()> release_instance)
    : m_outbox(std::move(outbox))
    , m_quit(std::move(quit_on_main_thread))
    , m_release_instance(std::move(release_instance))
{
}

std::string event_message(std::string_view event, std::string const& payload)
{
    return R"({"event":)" + dump_compact(json(std::string(event))) + R"(,"payload":)" + payload + "}";
}

void DesktopShell::emit(std::string_view event, std::string payload) { m_outbox->push(event_message(event, payload)); }

namespace {

    struct GErrorText {
        GError* error { nullptr };
        ~GErrorText()
        {
            if (error)
                g_error_free(error);
        }
        std::string text() const { return error && error->message ? error->message : "unknown error"; }
    };

    // The file manager's own "show this folder" request over the session bus (what a file manager registers
    // as org.freedesktop.FileManager1).
    bool show_in_file_manager(char const* uri, GErrorText& failure)
    {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure.error);
        if (!bus)
            return false;
        char const* uris[] = { uri, nullptr };
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowFolders",
            g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure.error);
        g_object_unref(bus);
        if (!reply)
            return false;
        g_variant_unref(reply);
        return true;
    }

} // namespace

Status DesktopShell::reveal_folder(fs::path const& folder)
{
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!uri)
        return fail("the folder's path cannot be written as an address: " + folder.string());
    GErrorText first;
    bool shown = show_in_file_manager(uri, first);
    GErrorText second;
    // Without a file manager on the bus, the folder's default handler (a file manager too) opens it.
    if (!shown)
        shown = g_app_info_launch_default_for_uri(uri, nullptr, &second.error);
    g_free(uri);
    if (!shown)
        return fail(second.text());
    return {};
}

void DesktopShell::exit_loop(int code)
{
    auto* call = new std::pair<std::function<void(int)>, int>(m_quit, code);
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<std::pair<std::function<void(int)>, int>*>(data);
            c->first(c->second);
            return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<std::pair<std::function<void(int)>, int>*>(data); });
}

Status DesktopShell::restart(fs::path const& executable)
{
    // Holding the name, this copy would receive the next run's launch and the next run would end at once.
    if (m_release_instance)
        m_release_instance();
    TRY_STATUS(platform::start_detached(executable));
    start_exit_watchdog();
    exit_loop(ShutdownLimits::exit_code);
    return {};
}

} // namespace tarnwick::app
