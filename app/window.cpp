#include "app/window.hpp"

#include "app/bridge.hpp"
#include "app/desktop_shell.hpp"
#include "app/page_scheme.hpp"
#include "app/probe.hpp"
#include "commands/shutdown.hpp"
#include "core/startup.hpp"
#include "platform/platform.hpp"
#include "util/fs.hpp"

#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>

namespace tarnwick::app {

namespace {

#ifdef NDEBUG
    constexpr bool developer_build = false;
#else
    constexpr bool developer_build = true;
#endif

    // The app's own folder for the web view's storage (the page keeps its zoom factor there) and caches, so
    // they survive restarts.
    WebKitWebsiteDataManager* persistent_data_manager(std::string_view identifier)
    {
        std::string id(identifier);
        gchar* data = g_build_filename(g_get_user_data_dir(), id.c_str(), "webview", nullptr);
        gchar* cache = g_build_filename(g_get_user_cache_dir(), id.c_str(), "webview", nullptr);
        auto* manager
            = webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
        g_free(data);
        g_free(cache);
        return manager;
    }

    gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
    {
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // Every frame stays on the app's own origin; links elsewhere go through openExternal.
            auto* action
                = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            auto* request = webkit_navigation_action_get_request(action);
            if (is_page_address(webkit_uri_request_get_uri(request)))
                webkit_policy_decision_use(decision);
            else
                webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
        }
    }

    GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
    {
        return nullptr; // no new windows
    }

    gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
    {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
    {
        return developer_build ? FALSE : TRUE;
    }

} // namespace

Desktop::Desktop(AppConfig config)
    : m_config(config)
    , m_outbox(Outbox::create())
{
    m_shell = std::make_shared<DesktopShell>(
        m_outbox, [this](int code) { quit(code); }, [this] { release_single_instance(); });
    m_app = std::make_unique<App>(m_shell);
}

Desktop::~Desktop() { m_outbox->detach(); }

int Desktop::run(char const* program)
{
    // Without a display there is no window to build.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Tarnwick를 시작하지 못했어요: the display cannot be opened\n");
        return 1;
    }
    // The page is dark: the toolkit's own drawing (drop-down lists, tool tips, the open dialog) follows it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    std::string id(m_config.identifier);
    // The identifier makes the application unique on the session bus: a second launch only activates this one.
    m_application = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(m_application, "activate", G_CALLBACK(on_activate), this);
    // The launch arguments are not used.
    char* args[] = { const_cast<char*>(program), nullptr };
    int status = g_application_run(G_APPLICATION(m_application), 1, args);
    m_outbox->detach();
    g_object_unref(m_application);
    m_application = nullptr;
    return status != 0 ? status : m_exit_code;
}

void Desktop::on_activate(GtkApplication*, gpointer data)
{
    auto& self = *static_cast<Desktop*>(data);
    if (self.m_window) {
        // Another launch handed over to this copy.
        self.focus_existing_window();
        return;
    }
    self.create_main_window();
    self.start_core();
    start_probe(self);
}

void Desktop::create_main_window()
{
    auto const& w = m_config.window;
    m_window = GTK_WINDOW(gtk_application_window_new(m_application));
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(m_window), FALSE);
    std::string label(w.label), title(w.title), icon(m_config.identifier);
    gtk_widget_set_name(GTK_WIDGET(m_window), label.c_str());
    gtk_window_set_title(m_window, title.c_str());
    gtk_window_set_icon_name(m_window, icon.c_str());
    // The page draws its own title bar and asks for moves and resizes through the bridge.
    gtk_window_set_decorated(m_window, FALSE);
    gtk_window_set_default_size(m_window, w.width, w.height);
    GdkGeometry hints {};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);

    // Before the page paints, the window and the view show the page's own background colour, not white.
    GdkRGBA background { w.red, w.green, w.blue, 1.0 };
    gchar* color = gdk_rgba_to_string(&background);
    std::string css = std::string("window { background-color: ") + color + "; }";
    g_free(color);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(m_window)), GTK_STYLE_PROVIDER(provider),
        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    WebKitWebsiteDataManager* data = persistent_data_manager(m_config.identifier);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One page, never browsed: keep no back/forward or page cache.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_page_scheme(context);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    install_bridge(*this, content);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, developer_build);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, TRUE);
    // Without a compositing manager, a window that closes over this one (a tool tip, a drop-down list) leaves its
    // place to be drawn again, and the web view's accelerated drawing leaves that place blank until the page
    // changes there; drawing without acceleration repaints it. With a compositor nothing needs drawing again.
    if (!gdk_screen_is_composited(gtk_widget_get_screen(GTK_WIDGET(m_window))))
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    m_view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    webkit_web_view_set_background_color(m_view, &background);

    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(m_view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    // Remembered before the page sees the press: a drag or resize that the page asks for starts from it.
    auto on_press = +[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
        auto& press = static_cast<Desktop*>(data)->m_press;
        press = { event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time };
        return FALSE;
    };
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_press), this);
    // The close is held back: the orderly shut-down ends the program.
    auto on_delete = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        handle_close_request(static_cast<Desktop*>(data)->core_app());
        return TRUE;
    };
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    auto on_destroy = +[](GtkWidget*, gpointer data) {
        auto& self = *static_cast<Desktop*>(data);
        self.m_outbox->detach();
        self.m_view = nullptr;
    };
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);

    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    m_outbox->attach(m_view);
    std::string start(page_start);
    webkit_web_view_load_uri(m_view, start.c_str());
    gtk_widget_show_all(GTK_WIDGET(m_window));
}

void Desktop::start_core()
{
    Endpoints endpoints;
    endpoints.updates.assign(m_config.updater.endpoints.begin(), m_config.updater.endpoints.end());
    if (!m_config.updater.pubkey.empty())
        endpoints.update_pubkey = std::string(m_config.updater.pubkey);
    // Tooling only (scripts/try.sh): the outside services' addresses from an endpoints file, as the test host
    // takes them, so the window can be tried against the tests' loopback fakes. Users never set it.
    if (auto file = platform::env("TARNWICK_ENDPOINTS_FILE"); file && !file->empty()) {
        auto text = read_file(*file);
        auto parsed = text ? parse_json_strict(*text) : Result<json>(text.failure());
        auto applied = parsed ? endpoints.apply_json(*parsed) : Result<void>(parsed.failure());
        if (!applied) {
            std::fprintf(stderr, "Tarnwick를 시작하지 못했어요: %s\n", applied.failure().diagnostic().c_str());
            std::exit(1);
        }
    }
    if (auto status = m_app->setup(StartupEnvironment::from_process(), std::move(endpoints)); !status) {
        std::fprintf(stderr, "Tarnwick를 시작하지 못했어요: %s\n", status.failure().diagnostic().c_str());
        std::exit(1);
    }
}

void Desktop::quit(int code)
{
    m_exit_code = code;
    if (m_application)
        g_application_quit(G_APPLICATION(m_application));
}

void Desktop::focus_existing_window()
{
    if (!m_window)
        return;
    gtk_window_deiconify(m_window);
    // A present with the X server's current time is not taken for a focus theft by the window manager.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window))
        time = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(m_window, time);
}

void Desktop::release_single_instance()
{
    GApplication* application = m_application ? G_APPLICATION(m_application) : nullptr;
    GDBusConnection* bus = application ? g_application_get_dbus_connection(application) : nullptr;
    if (!bus)
        return; // no session bus: every launch runs on its own anyway
    std::string id(m_config.identifier);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply)
        g_variant_unref(reply);
    if (error) {
        std::fprintf(stderr, "[tarnwick] the single-instance name could not be released: %s\n", error->message);
        g_error_free(error);
    }
}

} // namespace tarnwick::app
