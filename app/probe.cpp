#include "app/probe.hpp"

#ifdef TARNWICK_WINDOW_PROBE

#include "app/window.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"
#include "util/json.hpp"

#include <cstdio>
#include <string>

namespace tarnwick::app {

namespace {

    constexpr char probe_world[] = "tarnwick-probe";

    void print_line(std::string const& line)
    {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    // Runs a fixed function body with one text argument in the probe's world and prints "LABEL RESULT-AS-JSON".
    void query_in(Desktop& desktop, char const* world, char const* body, std::string label, std::string argument)
    {
        if (!desktop.view())
            return;
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert_value(&args, "arg", g_variant_new_string(argument.c_str()));
        auto* hold = new std::string(std::move(label));
        webkit_web_view_call_async_javascript_function(
            desktop.view(), body, -1, g_variant_dict_end(&args), world, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::string> label(static_cast<std::string*>(data));
                GError* error = nullptr;
                JSCValue* value
                    = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                std::string out = "null";
                if (value) {
                    gchar* text = jsc_value_to_json(value, 0);
                    if (text)
                        out = text;
                    g_free(text);
                    g_object_unref(value);
                } else if (error) {
                    out = dump_compact(json(std::string("error: ") + error->message));
                    g_error_free(error);
                }
                print_line(*label + " " + out);
            },
            hold);
    }

    void query(Desktop& desktop, char const* body, std::string label, std::string argument)
    {
        query_in(desktop, probe_world, body, std::move(label), std::move(argument));
    }

    void query_in_page_world(Desktop& desktop, char const* body, std::string label, std::string argument)
    {
        query_in(desktop, nullptr, body, std::move(label), std::move(argument));
    }

    constexpr char text_body[] = "const e = document.querySelector('[data-testid=\"' + CSS.escape(arg) + '\"]');"
                                 "return e ? e.textContent : null;";
    constexpr char count_body[] = "const e = document.querySelector('[data-testid=\"' + CSS.escape(arg) + '\"]');"
                                  "return e ? e.childElementCount : -1;";
    constexpr char last_body[] = "const e = document.querySelector('[data-testid=\"' + CSS.escape(arg) + '\"]');"
                                 "return e && e.lastElementChild ? e.lastElementChild.textContent : null;";
    constexpr char first_body[] = "const e = document.querySelector('[data-testid=\"' + CSS.escape(arg) + '\"]');"
                                  "return e && e.firstElementChild ? e.firstElementChild.textContent : null;";
    constexpr char scale_body[] = "return localStorage.getItem('tarnwick.scale');";
    constexpr char set_scale_body[] = "localStorage.setItem('tarnwick.scale', arg); return arg;";
    // Presses the first button, tab or segment whose label or text is the argument, as a user's click would.
    constexpr char click_body[] = "const hit = [...document.querySelectorAll('button, [role=tab], [role=radio]')]"
                                  "  .find(e => e.getAttribute('aria-label') === arg || e.textContent.trim() === arg);"
                                  "if (!hit || hit.disabled) return false;"
                                  "hit.click();"
                                  "return true;";
    // Where the text of the first element matching a selector is drawn, in window pixels: [x, y, w, h].
    constexpr char rect_body[] = "const e = document.querySelector(arg);"
                                 "if (!e) return null;"
                                 "const range = document.createRange();"
                                 "range.selectNodeContents(e);"
                                 "const r = range.getBoundingClientRect();"
                                 "return r.width > 0 ? [r.x, r.y, r.width, r.height] : null;";
    // The page has painted once its first screen exists and two animation frames have passed.
    constexpr char painted_body[] = "while (!document.querySelector('[data-testid=\"session\"]'))"
                                    "  await new Promise(r => setTimeout(r, 5));"
                                    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                    "return 0;";

    // Fixed checks of the page's confinement, by name.
    struct Check {
        std::string_view name;
        char const* body;
    };
    constexpr Check checks[] = {
        // An inline script added to the page must not run (the content security policy allows only the page's files).
        { "inline-script",
            "const s = document.createElement('script');"
            "s.textContent = \"document.documentElement.dataset.inlineRan = 'yes'\";"
            "document.head.appendChild(s);"
            "await new Promise(r => setTimeout(r, 100));"
            "return document.documentElement.dataset.inlineRan ?? 'blocked';" },
        // Leaving the app's origin is refused; the page stays where it is.
        { "navigate-away",
            "location.href = 'http://127.0.0.1:9/elsewhere';"
            "await new Promise(r => setTimeout(r, 300));"
            "return location.href;" },
        // New windows are refused.
        { "open-window", "return window.open('tarnwick://app/index.html', '_blank') === null ? 'refused' : 'opened';" },
    };

    // Sends one bridge message (given without its id) the way the page does, in the page's own world, and answers
    // the host's answer to it as JSON text. The probe's ids start at 10^9 and their answers are taken out of the
    // stream before the page sees them.
    constexpr char call_body[]
        = "const probe = window.__tarnwickProbe || (window.__tarnwickProbe = (() => {"
          "  const p = { next: 1e9, answers: new Map() };"
          "  const inner = window.__tarnwick;"
          "  window.__tarnwick = Object.freeze({ receive(text) {"
          "    const m = JSON.parse(text);"
          "    if (typeof m.id === 'number' && m.id >= 1e9) p.answers.set(m.id, m); else inner.receive(text);"
          "  } });"
          "  return p;"
          "})());"
          "const id = probe.next++;"
          "const message = JSON.parse(arg);"
          "message.id = id;"
          "await window.webkit.messageHandlers.tarnwick.postMessage(JSON.stringify(message));"
          "for (let i = 0; i < 3000 && !probe.answers.has(id); i++) await new Promise(r => setTimeout(r, 10));"
          "const answer = probe.answers.get(id);"
          "probe.answers.delete(id);"
          "return answer === undefined ? null : JSON.stringify(answer);";

    // The open file dialog as GTK sees it: whether it has the keyboard, the file it would answer now (what is
    // typed in its location field, or what is selected), and whether its accept button takes a press (GTK checks
    // a typed path before it does; Return before then is lost). "null" while no dialog is shown.
    std::string file_dialog_state()
    {
        GList* toplevels = gtk_window_list_toplevels();
        GtkWindow* dialog = nullptr;
        for (GList* i = toplevels; i; i = i->next) {
            auto* window = GTK_WINDOW(i->data);
            if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)))
                dialog = window;
        }
        g_list_free(toplevels);
        if (!dialog)
            return "null";
        json state = json::object();
        state["active"] = gtk_window_is_active(dialog) != FALSE;
        gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        state["file"] = file ? json(std::string(file)) : json(nullptr);
        g_free(file);
        GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        state["accepts"] = accept && gtk_widget_is_sensitive(accept);
        return dump_compact(state);
    }

    awaitable<void> burst(CorePtr core, int count)
    {
        for (int i = 0; i < count; ++i)
            co_await push_log(*core, "burst " + std::to_string(i));
    }

    void handle(Desktop& desktop, std::string line)
    {
        auto space = line.find(' ');
        std::string verb = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (verb == "text")
            query(desktop, text_body, "text " + rest, rest);
        else if (verb == "count")
            query(desktop, count_body, "count " + rest, rest);
        else if (verb == "last")
            query(desktop, last_body, "last " + rest, rest);
        else if (verb == "first")
            query(desktop, first_body, "first " + rest, rest);
        else if (verb == "press")
            print_line("press " + std::to_string(desktop.last_press().time));
        else if (verb == "call")
            query_in_page_world(desktop, call_body, "call-answer", rest);
        else if (verb == "check") {
            for (auto const& c : checks) {
                if (c.name == rest)
                    return query(desktop, c.body, "check " + rest, rest);
            }
            print_line("probe unknown check " + rest);
        } else if (verb == "scale")
            query(desktop, scale_body, "scale", "");
        else if (verb == "set-scale")
            query(desktop, set_scale_body, "set-scale " + rest, rest);
        else if (verb == "click")
            query(desktop, click_body, "click " + rest, rest);
        else if (verb == "rect")
            query(desktop, rect_body, "rect " + rest, rest);
        else if (verb == "dialog")
            print_line("dialog " + file_dialog_state());
        else if (auto core = desktop.core_app().core(); core && verb == "log")
            spawn_detached(*core, push_log(*core, rest));
        else if (core && verb == "burst")
            spawn_detached(*core, burst(core, std::atoi(rest.c_str())));
        else
            print_line("probe unknown " + verb);
    }

} // namespace

void start_probe(Desktop& desktop)
{
    if (platform::env("TARNWICK_WINDOW_PROBE") != std::optional<std::string>("1"))
        return;
    auto on_load = +[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
        if (event != WEBKIT_LOAD_FINISHED)
            return;
        print_line("probe loaded");
        webkit_web_view_call_async_javascript_function(
            view, painted_body, -1, nullptr, probe_world, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer) {
                auto now = g_get_monotonic_time();
                if (auto* v
                    = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                    g_object_unref(v);
                print_line("probe painted " + std::to_string(now));
            },
            nullptr);
    };
    g_signal_connect(desktop.view(), "load-changed", G_CALLBACK(on_load), nullptr);
    GIOChannel* channel = g_io_channel_unix_new(0);
    g_io_add_watch(
        channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        +[](GIOChannel* source, GIOCondition, gpointer data) -> gboolean {
            gchar* line = nullptr;
            gsize length = 0;
            auto status = g_io_channel_read_line(source, &line, &length, nullptr, nullptr);
            if (status != G_IO_STATUS_NORMAL || !line)
                return status == G_IO_STATUS_AGAIN;
            std::string text(line, length);
            g_free(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            handle(*static_cast<Desktop*>(data), std::move(text));
            return TRUE;
        },
        &desktop);
    g_io_channel_unref(channel);
    print_line("probe ready");
}

} // namespace tarnwick::app

#else

namespace tarnwick::app {
void start_probe(Desktop&) { }
}

#endif
