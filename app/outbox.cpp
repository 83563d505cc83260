#include "app/outbox.hpp"

#include "util/json.hpp"

namespace tarnwick::app {

namespace {

    // Runs in the page's own world: hands each message text to the page's bridge. Before the page has set up its
    // bridge nothing listens yet, and the message is dropped (the page reads the whole state when it starts).
    constexpr char deliver_body[] = "const receiver = window.__tarnwick;\n"
                                    "if (!receiver) return 0;\n"
                                    "for (const text of JSON.parse(batch)) receiver.receive(text);\n"
                                    "return 0;";

    struct Hold {
        std::shared_ptr<Outbox> outbox;
    };

} // namespace

void Outbox::push(std::string message)
{
    std::lock_guard lk(m_mutex);
    m_queue.push_back(std::move(message));
    schedule_locked(false);
}

void Outbox::attach(WebKitWebView* view)
{
    std::lock_guard lk(m_mutex);
    m_view = view;
    schedule_locked(false);
}

void Outbox::detach()
{
    std::lock_guard lk(m_mutex);
    m_view = nullptr;
    m_queue.clear();
}

void Outbox::schedule_locked(bool idle)
{
    if (m_scheduled || m_in_flight)
        return;
    m_scheduled = true;
    auto* hold = new Hold { shared_from_this() };
    auto run = [](gpointer data) -> gboolean {
        static_cast<Hold*>(data)->outbox->drain();
        return G_SOURCE_REMOVE;
    };
    auto release = [](gpointer data) { delete static_cast<Hold*>(data); };
    // Always through a new source, never run inline: the caller holds the lock, and an answer pushed on the
    // main thread must still wait for the messages before it. After a batch the next one waits for an idle
    // moment, so the main loop paints and handles input between batches.
    g_idle_add_full(idle ? G_PRIORITY_DEFAULT_IDLE : G_PRIORITY_DEFAULT, run, hold, release);
}

void Outbox::drain()
{
    json batch = json::array();
    WebKitWebView* view = nullptr;
    {
        std::lock_guard lk(m_mutex);
        m_scheduled = false;
        if (!m_view) {
            m_queue.clear();
            return;
        }
        if (m_in_flight || m_queue.empty())
            return;
        std::size_t bytes = 0;
        while (!m_queue.empty() && batch.size() < batch_messages) {
            auto const size = m_queue.front().size();
            if (!batch.empty() && bytes + size > batch_bytes)
                break;
            bytes += size;
            batch.push_back(std::move(m_queue.front()));
            m_queue.pop_front();
        }
        m_in_flight = true;
        view = m_view;
    }
    auto text = dump_compact(batch);
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "batch", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(view, deliver_body, -1, g_variant_dict_end(&args), nullptr, nullptr,
        nullptr, &Outbox::delivered, new Hold { shared_from_this() });
}

void Outbox::delivered(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<Hold> hold(static_cast<Hold*>(data));
    GError* error = nullptr;
    if (auto* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
        g_object_unref(value);
    // A page that is gone or reloading cannot take the batch; it is dropped like any late answer.
    if (error)
        g_error_free(error);
    auto& self = *hold->outbox;
    std::lock_guard lk(self.m_mutex);
    self.m_in_flight = false;
    if (!self.m_queue.empty())
        self.schedule_locked(true);
}

} // namespace tarnwick::app
