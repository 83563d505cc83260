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

    std::string take_error_text(GError* error, char const* otherwise)
    {
        std::string text = error && error->message ? error->message : otherwise;
        if (error)
            g_error_free(error);
        return text;
    }

    // One reveal, from the request to its answer. Every step is an asynchronous GIO call whose callback runs on
    // the main loop, so neither the caller's thread nor the main loop waits for the file manager (whose bus
    // call may take its whole 5 s time limit).
    struct RevealCall {
        std::string uri;
        std::function<void(Status)> done;

        void finish(Status status)
        {
            done(std::move(status));
            delete this;
        }

        // Without a file manager on the bus, the folder's default handler (a file manager too) opens it.
        void open_with_default_handler()
        {
            g_app_info_launch_default_for_uri_async(
                uri.c_str(), nullptr, nullptr,
                +[](GObject*, GAsyncResult* result, gpointer data) {
                    auto* call = static_cast<RevealCall*>(data);
                    GError* error = nullptr;
                    if (g_app_info_launch_default_for_uri_finish(result, &error))
                        return call->finish({});
                    call->finish(fail(take_error_text(error, "the folder could not be opened")));
                },
                this);
        }

        // The file manager's own "show this item" request over the session bus (what a file manager registers
        // as org.freedesktop.FileManager1): ShowItems shows the folder itself, selected in its parent, where
        // ShowFolders would open its contents.
        void show_item(GDBusConnection* bus)
        {
            char const* uris[] = { uri.c_str(), nullptr };
            g_dbus_connection_call(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                +[](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* call = static_cast<RevealCall*>(data);
                    GError* error = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                    if (error)
                        g_error_free(error);
                    if (!reply)
                        return call->open_with_default_handler();
                    g_variant_unref(reply);
                    call->finish({});
                },
                this);
        }

        void start()
        {
            g_bus_get(
                G_BUS_TYPE_SESSION, nullptr,
                +[](GObject*, GAsyncResult* result, gpointer data) {
                    auto* call = static_cast<RevealCall*>(data);
                    GError* error = nullptr;
                    GDBusConnection* bus = g_bus_get_finish(result, &error);
                    if (error)
                        g_error_free(error);
                    if (!bus)
                        return call->open_with_default_handler();
                    call->show_item(bus);
                    g_object_unref(bus);
                },
                this);
        }
    };

} // namespace

void DesktopShell::reveal_folder(fs::path const& folder, std::function<void(Status)> done)
{
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!uri)
        return done(fail("the folder's path cannot be written as an address: " + folder.string()));
    auto* call = new RevealCall { uri, std::move(done) };
    g_free(uri);
    // Started on the main loop, so the callbacks come back there whichever thread asked.
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
            static_cast<RevealCall*>(data)->start();
            return G_SOURCE_REMOVE;
        },
        call);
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
