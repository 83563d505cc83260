/*
 * Serves the page's shell facilities by name, each calling its answer exactly once: at once for
 * window, clipboard and version requests, or from a GTK or GIO callback for the open dialog and
 * the opener. Those two move the answer onto the heap and free it in their callback. The helpers
 * pick_kind, chosen_path_reply and openable_address check the page's arguments and the system's
 * results before anything reaches the system or the core.
 */
#include "app/facilities.hpp"

#include "app/window.hpp"
#include "commands/shutdown.hpp"

#include <gtk/gtk.h>

#include <array>
#include <memory>

namespace tarnwick::app {

namespace {

    using Answer = std::function<void(CommandReply)>;

    // Success replies carry null unless a value is given; refusals carry only the error text.
    CommandReply done(json value = nullptr) { return { true, std::move(value), {} }; }
    CommandReply refused(std::string text) { return { false, nullptr, std::move(text) }; }

    // Non-object args, a missing key and a non-string value all count as absent, so a kind of 3 is
    // treated like no kind.
    std::optional<std::string> text_arg(json const& args, char const* key)
    {
        if (!args.is_object())
            return std::nullopt;
        auto it = args.find(key);
        if (it == args.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    }

    // Both cases of a letter, so "PNG" files match the "png" filter.
    std::string any_case_pattern(std::string const& extension)
    {
        // For example "png" becomes "*.[pP][nN][gG]" and "mp3" becomes "*.[mM][pP]3", digits
        // staying as they are.
        std::string pattern = "*.";
        for (char c : extension) {
            if (g_ascii_isalpha(c)) {
                pattern += '[';
                pattern += g_ascii_tolower(c);
                pattern += g_ascii_toupper(c);
                pattern += ']';
            } else {
                pattern += c;
            }
        }
        return pattern;
    }

    // Lives from the dialog's creation to its response and owns the only answer for the request.
    struct PickCall {
        Answer answer;
        GtkFileChooserNative* dialog;
    };

    void pick_path(Desktop& desktop, json const& args, Answer answer)
    {
        auto kind_text = text_arg(args, "kind");
        auto kind = kind_text ? pick_kind(*kind_text) : std::nullopt;
        if (!kind)
            return answer(refused("pickPath needs a kind: folder, image or a file extension"));
        auto action = kind->folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        // Titled like the system's own open dialogs, which otherwise show the program's name.
        auto const* title = kind->folder ? "폴더 선택" : "열기";
        // The null button labels leave the dialog's own defaults.
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, desktop.window(), action, nullptr, nullptr);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, FALSE);
        // Even so, a chosen file may lack a local path; chosen_path_reply refuses that case.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (!kind->folder) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, kind->filter_name.c_str());
            for (auto const& ext : kind->extensions)
                gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter); // takes the filter
        }
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        // Freed by the unique_ptr at the start of the response handler.
        auto* call = new PickCall { std::move(answer), dialog };
        auto on_response = +[](GtkNativeDialog* d, gint response, gpointer data) {
            std::unique_ptr<PickCall> call(static_cast<PickCall*>(data));
            // A cancelled dialog is no failure: the page gets null.
            CommandReply reply = done();
            // Cancel, a closed dialog, or an accept without a file all leave the null reply.
            if (response == GTK_RESPONSE_ACCEPT) {
                if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))) {
                    gchar* path = g_file_get_path(file);
                    reply = chosen_path_reply(path);
                    g_free(path);
                    g_object_unref(file);
                }
            }
            call->answer(std::move(reply));
            // Drops the reference taken by gtk_file_chooser_native_new, after the answer and after
            // the last use of d.
            g_object_unref(call->dialog);
        };
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), call);
        // Returns at once; the answer comes from on_response.
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    void open_external(json const& args, Answer answer)
    {
        auto url = text_arg(args, "url");
        if (!url || !openable_address(*url))
            return answer(refused("only http and https addresses can be opened"));
        // GIO finds the handler registered for the scheme and starts it directly: no shell reads the address.
        auto* call = new Answer(std::move(answer));
        g_app_info_launch_default_for_uri_async(
            url->c_str(), nullptr, nullptr,
            +[](GObject*, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
                GError* error = nullptr;
                if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                    (*answer)(done());
                } else {
                    // Falls back to a fixed text when GIO gives no message.
                    std::string text = error && error->message ? error->message : "the address could not be opened";
                    g_clear_error(&error);
                    (*answer)(refused(text));
                }
            },
            call);
    }

    // Names match exactly and only in lower case: "N" or "north" gives nothing, and startResize is
    // refused.
    std::optional<GdkWindowEdge> window_edge(std::string const& edge)
    {
        static constexpr std::pair<std::string_view, GdkWindowEdge> edges[] = {
            { "n", GDK_WINDOW_EDGE_NORTH },
            { "s", GDK_WINDOW_EDGE_SOUTH },
            { "e", GDK_WINDOW_EDGE_EAST },
            { "w", GDK_WINDOW_EDGE_WEST },
            { "ne", GDK_WINDOW_EDGE_NORTH_EAST },
            { "nw", GDK_WINDOW_EDGE_NORTH_WEST },
            { "se", GDK_WINDOW_EDGE_SOUTH_EAST },
            { "sw", GDK_WINDOW_EDGE_SOUTH_WEST },
        };
        for (auto const& [name, value] : edges) {
            if (edge == name)
                return value;
        }
        return std::nullopt;
    }

} // namespace

// "folder" and "image" are tested first, so they can never name an extension. Example: "PNG"
// passes the checks and yields filter name "PNG" with the single extension "png"; "tar.gz", an
// empty text or 17 characters are refused.
std::optional<PickKind> pick_kind(std::string const& kind)
{
    if (kind == "folder")
        return PickKind { true, {}, {} };
    if (kind == "image")
        return PickKind { false, "그림", { "png", "jpg", "jpeg", "webp" } };
    // Any other kind names one extension; only letters and digits, so it can only ever be a plain pattern.
    if (kind.empty() || kind.size() > 16)
        return std::nullopt;
    for (char c : kind) {
        if (!g_ascii_isalnum(c))
            return std::nullopt;
    }
    // Only the extension is lower-cased; the filter name keeps the page's spelling.
    std::string lower = kind;
    for (auto& c : lower)
        c = g_ascii_tolower(c);
    return PickKind { false, kind, { lower } };
}

CommandReply chosen_path_reply(char const* path)
{
    // A null path means the choice has no local file-system path.
    if (!path)
        return refused("고른 곳은 이 PC의 파일이 아니라서 쓸 수 없어요");
    // The path goes to the core as JSON text. Bytes that are not UTF-8 would have to be altered on the way, and
    // an altered path names another file (or none), so such a choice is refused instead.
    if (!g_utf8_validate(path, -1, nullptr))
        return refused("고른 파일이나 폴더의 경로에 읽을 수 없는 글자가 있어요. 이름을 바꾼 뒤 다시 골라 주세요");
    return done(std::string(path));
}

bool openable_address(std::string const& url)
{
    // An address that does not parse is refused outright.
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return false;
    std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    bool host = g_uri_get_host(uri) && *g_uri_get_host(uri);
    g_uri_unref(uri);
    // Lower-casing makes the scheme test case-blind, so HTTPS addresses pass too.
    for (auto& c : scheme)
        c = g_ascii_tolower(c);
    return host && (scheme == "http" || scheme == "https");
}

void call_facility(Desktop& desktop, std::string const& name, json const& args, Answer answer)
{
    // The version comes from the compiled configuration, not from the page.
    if (name == "appVersion")
        return answer(done(std::string(desktop.config().version)));
    if (name == "pickPath")
        return pick_path(desktop, args, std::move(answer));
    if (name == "openExternal")
        return open_external(args, std::move(answer));
    if (name == "minimize") {
        // Answered without waiting for the window manager to act.
        gtk_window_iconify(desktop.window());
        return answer(done());
    }
    if (name == "toggleMaximize") {
        // Chooses the opposite of the current state, so repeated calls alternate.
        if (gtk_window_is_maximized(desktop.window()))
            gtk_window_unmaximize(desktop.window());
        else
            gtk_window_maximize(desktop.window());
        return answer(done());
    }
    if (name == "close") {
        // The same as the window's own close request: held back while the orderly shut-down runs.
        handle_close_request(desktop.core_app());
        return answer(done());
    }
    if (name == "startDrag") {
        // Both drags use the last pointer press the desktop recorded, not anything in args.
        auto const& press = desktop.last_press();
        gtk_window_begin_move_drag(
            desktop.window(), static_cast<gint>(press.button), press.x_root, press.y_root, press.time);
        return answer(done());
    }
    if (name == "startResize") {
        auto edge_text = text_arg(args, "edge");
        auto edge = edge_text ? window_edge(*edge_text) : std::nullopt;
        if (!edge)
            return answer(refused("startResize needs an edge: n, s, e, w, ne, nw, se or sw"));
        auto const& press = desktop.last_press();
        gtk_window_begin_resize_drag(
            desktop.window(), *edge, static_cast<gint>(press.button), press.x_root, press.y_root, press.time);
        return answer(done());
    }
    if (name == "writeClipboard") {
        auto text = text_arg(args, "text");
        if (!text)
            return answer(refused("writeClipboard needs a text"));
        // Writes to the desktop clipboard selection, not the primary selection.
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text->c_str(), static_cast<gint>(text->size()));
        // A clipboard manager may keep the text after the program ends.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        return answer(done());
    }
    // Any other name, compared case by case, ends in a refusal naming it.
    answer(refused("unknown shell facility " + name));
}

} // namespace tarnwick::app
