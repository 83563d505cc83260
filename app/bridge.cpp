/*
 * Receives the page's posted script messages, checks each one and routes it to a core command or a
 * shell facility. A post that cannot be read is refused through the script reply itself. Every
 * other post is acknowledged at once with null, and its real answer is pushed later through the
 * outbox as a message carrying the same id.
 */
#include "app/bridge.hpp"

#include "app/facilities.hpp"
#include "app/page_scheme.hpp"
#include "app/window.hpp"

namespace tarnwick::app {

// Carries either value or error, never both: ok true with value 3 for id 7 gives id 7, ok true,
// value 3.
std::string answer_message(json const& id, CommandReply const& reply)
{
    json out = json::object();
    out["id"] = id;
    out["ok"] = reply.ok;
    if (reply.ok)
        out["value"] = reply.value;
    else
        out["error"] = reply.error;
    return dump_compact(out);
}

namespace {

    // Handles one posted message. Returns the refusal of the post itself, or nothing when the message was taken
    // (its answer then travels through the outbox).
    std::optional<std::string> take_message(Desktop& desktop, WebKitWebView* view, JSCValue* value)
    {
        // Only the page of the app's own origin talks to the core; navigation never leaves it, but a page that
        // somehow did would find the bridge closed.
        if (!is_page_address(webkit_web_view_get_uri(view)))
            return "the bridge belongs to the app's own page";
        if (!jsc_value_is_string(value))
            return "a bridge message is one JSON text";
        gchar* raw = jsc_value_to_string(value);
        // A null result becomes empty text, which then goes to the strict parser like any other
        // text.
        std::string text = raw ? raw : "";
        g_free(raw);
        auto parsed = parse_json_strict(text);
        if (!parsed || !parsed->is_object())
            return "a bridge message is one JSON object";
        auto& message = *parsed;
        auto id_it = message.find("id");
        // Ids such as 0, -1, 2.5 or "7" are refused here, so no answer ever reaches the outbox for
        // them.
        if (id_it == message.end() || !id_it->is_number_integer() || id_it->get<std::int64_t>() <= 0)
            return "a bridge message needs a positive integer id";
        json id = *id_it;
        // A missing args becomes an empty object; a present one passes on as it is, whatever its
        // type.
        json args = message.contains("args") ? message["args"] : json::object();
        auto outbox = desktop.outbox();
        // The answer keeps its own copy of the outbox pointer and the id, so it stays callable
        // after this returns, for example when a dialog closes.
        auto answer = [outbox, id](CommandReply const& reply) { outbox->push(answer_message(id, reply)); };
        // When both cmd and shell are strings, cmd wins.
        if (message["cmd"].is_string()) {
            dispatch_command(desktop.core_app(), message["cmd"].get<std::string>(), std::move(args), answer);
        } else if (message["shell"].is_string()) {
            call_facility(desktop, message["shell"].get<std::string>(), args, answer);
        } else {
            answer({ false, nullptr, "a message needs `cmd` or `shell`" });
        }
        return std::nullopt;
    }

    gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data)
    {
        auto& desktop = *static_cast<Desktop*>(data);
        if (auto refusal = take_message(desktop, desktop.view(), value)) {
            webkit_script_message_reply_return_error_message(reply, refusal->c_str());
        } else {
            JSCValue* ack = jsc_value_new_null(jsc_value_get_context(value));
            webkit_script_message_reply_return_value(reply, ack);
            g_object_unref(ack);
        }
        return TRUE;
    }

} // namespace

void install_bridge(Desktop& desktop, WebKitUserContentManager* manager)
{
    g_signal_connect(manager, "script-message-with-reply-received::tarnwick", G_CALLBACK(on_message), &desktop);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tarnwick", nullptr);
}

} // namespace tarnwick::app
