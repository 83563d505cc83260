#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace tarnwick::app {

// The one first-in-first-out queue of messages from the host to the page: command answers and the core's
// events alike, pushed from any thread and delivered on the GTK main loop in push order. A message pushed
// before another reaches the page before it.
//
// Delivery hands the page a batch of message texts as data (one JSON array argument), never as script.
// Only one batch is in flight at a time and the next one waits for an idle moment of the main loop, so a
// burst of log lines cannot starve painting or input.
class Outbox : public std::enable_shared_from_this<Outbox> {
public:
    static std::shared_ptr<Outbox> create() { return std::shared_ptr<Outbox>(new Outbox()); }

    // Any thread. `message` is one host message as compact JSON text.
    void push(std::string message);

    // Main thread. Messages are delivered to this view from now on; with none (the view is gone), queued and
    // later messages are dropped.
    void attach(WebKitWebView* view);
    void detach();

    // Batches stay below both limits (a single larger message goes alone).
    static constexpr std::size_t batch_messages = 256;
    static constexpr std::size_t batch_bytes = 512 * 1024;

private:
    Outbox() = default;
    void schedule_locked(bool idle);
    void drain();
    static void delivered(GObject* source, GAsyncResult* result, gpointer data);

    std::mutex m_mutex;
    std::deque<std::string> m_queue;
    bool m_scheduled { false }; // a drain is queued on the main loop
    bool m_in_flight { false }; // a batch is being delivered (main thread only)
    WebKitWebView* m_view { nullptr }; // main thread only
};

} // namespace tarnwick::app
