/*
 * Unit tests for the window's helpers: which addresses may be opened outside, which picker kinds
 * exist, what counts as the page's address, how bridge messages are built and how a chosen path is
 * answered. The last test stands up a fake file manager on a private session bus. It then checks
 * that DesktopShell::reveal_folder sends ShowItems for the folder and reports its status only
 * after the file manager replies.
 */
#include "app/bridge.hpp"
#include "app/desktop_shell.hpp"
#include "app/facilities.hpp"
#include "app/page_scheme.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <optional>

using namespace tarnwick;
using namespace tarnwick::app;

TEST(WindowOpener, OnlyHttpAndHttpsAddressesWithAHostAreOpened)
{
    struct Case {
        char const* url;
        bool opened;
    };
    // Upper-case schemes are accepted, while a missing host, a relative form or text before the
    // scheme is refused.
    Case const cases[] = {
        { "https://modrinth.com/plugin/x", true },
        { "http://example.com", true },
        { "HTTPS://EXAMPLE.COM/a?b=c", true },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "mailto:someone@example.com", false },
        { "tarnwick://app/index.html", false },
        { "https://", false },
        { "https:relative", false },
        { "/etc/passwd", false },
        { "", false },
        { "-x https://example.com", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(openable_address(c.url), c.opened) << c.url;
}

TEST(WindowPicker, KindsGiveTheirFilters)
{
    auto folder = pick_kind("folder");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->folder);

    auto image = pick_kind("image");
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->folder);
    EXPECT_EQ(image->filter_name, "그림");
    EXPECT_EQ(image->extensions, (std::vector<std::string> { "png", "jpg", "jpeg", "webp" }));

    auto zip = pick_kind("zip");
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->filter_name, "zip");
    EXPECT_EQ(zip->extensions, std::vector<std::string> { "zip" });

    // A kind becomes a file pattern: anything but letters and digits is refused.
    for (char const* bad : { "", "*", "jar;rm", "../x", "a b", "zip*", "abcdefghijklmnopq" })
        EXPECT_FALSE(pick_kind(bad)) << bad;
}

TEST(WindowPage, OnlyTheAppsOwnOriginIsThePage)
{
    EXPECT_TRUE(is_page_address("tarnwick://app/index.html"));
    EXPECT_TRUE(is_page_address("tarnwick://app/assets/app.js"));
    // The origin must be followed by "/": no bare origin, longer host, dotted host or user-info
    // form passes.
    for (char const* other : { "tarnwick://app", "tarnwick://application/index.html", "tarnwick://app.evil/x",
             "tarnwick://app@evil/x", "https://app/index.html", "about:blank", "" })
        EXPECT_FALSE(is_page_address(other)) << other;
    EXPECT_FALSE(is_page_address(nullptr));
}

TEST(WindowBridge, MessagesAreJsonData)
{
    // The answer carries the id and ok, plus "value" when ok and "error" when not.
    EXPECT_EQ(answer_message(7, { true, json { { "a", 1 } }, {} }), R"({"id":7,"ok":true,"value":{"a":1}})");
    EXPECT_EQ(answer_message(8, { false, nullptr, "서버를 먼저 골라 주세요" }),
        R"({"id":8,"ok":false,"error":"서버를 먼저 골라 주세요"})");
    // A text that looks like script stays a JSON string.
    EXPECT_EQ(answer_message(9, { true, "</script><script>x()</script>", {} }),
        R"({"id":9,"ok":true,"value":"</script><script>x()</script>"})");
    // The payload is given as JSON text and appears in the message unchanged.
    EXPECT_EQ(event_message("log", R"("line \"quoted\"")"), R"({"event":"log","payload":"line \"quoted\""})");
}

TEST(WindowPicker, AnswersThePathItselfAndRefusesOneThatIsNotUtf8)
{
    // A UTF-8 path is answered byte for byte.
    auto plain = chosen_path_reply("/home/me/맵 백업/world.zip");
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.value, "/home/me/맵 백업/world.zip");
    // Latin-1 bytes in a file name: a display name would turn them into other characters naming no file.
    auto latin1 = chosen_path_reply("/home/me/caf\xe9.zip");
    EXPECT_FALSE(latin1.ok);
    EXPECT_FALSE(latin1.error.empty());
    EXPECT_FALSE(chosen_path_reply(nullptr).ok);
}

namespace {

// A file manager on a private session bus that records the calls it gets and answers only when told.
struct FakeFileManager {
    GDBusConnection* bus { nullptr };
    // Filled by on_call, one entry per call, in order.
    std::vector<std::string> calls; // "Method uri,uri"
    // The last invocation, left unanswered so the test decides when the caller gets its reply.
    GDBusMethodInvocation* held { nullptr };

    static void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
    {
        auto* self = static_cast<FakeFileManager*>(data);
        GVariantIter* uris = nullptr;
        char const* startup = nullptr;
        // "&s" borrows the startup string from parameters; the array iterator is owned and freed
        // below.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::string call = method;
        call += ' ';
        char const* uri = nullptr;
        // The URIs are appended one after another, straight after the space.
        while (g_variant_iter_next(uris, "&s", &uri))
            call += uri;
        g_variant_iter_free(uris);
        self->calls.push_back(call);
        // No reply is sent here, so the caller's call stays pending.
        self->held = invocation;
    }
};

} // namespace

// The data folder is revealed with ShowItems on the folder itself, and the caller does not wait for the file
// manager's answer: it comes back through the callback once the file manager replies.
TEST(WindowShell, RevealAsksTheFileManagerToShowTheFolderWithoutWaitingForIt)
{
    // A private bus, so no real file manager can take the call.
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    FakeFileManager fm;
    // As a message-bus connection it can ask the bus daemon for a well-known name below.
    fm.bus = g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus),
        GDBusConnectionFlags(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(fm.bus, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>",
        nullptr);
    GDBusInterfaceVTable vtable { FakeFileManager::on_call, nullptr, nullptr, {} };
    g_dbus_connection_register_object(
        fm.bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, &fm, nullptr, nullptr);
    // Owning org.freedesktop.FileManager1 on the test bus makes the shell's call reach the fake.
    GVariant* owned = g_dbus_connection_call_sync(fm.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);

    // The quit callback does nothing; only reveal_folder is exercised.
    DesktopShell shell(Outbox::create(), [](int) {});
    std::optional<Status> answer;
    // The space in the folder name shows up percent-encoded in the URI checked below.
    shell.reveal_folder("/tmp/Tarnwick data", [&answer](Status s) { answer = std::move(s); });
    // Runs the default main context up to 5000 times, sleeping 1 ms each, and returns the
    // condition's final value.
    auto spin_until = [](auto const& done) {
        for (int i = 0; i < 5000 && !done(); ++i) {
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(1000);
        }
        return done();
    };
    ASSERT_TRUE(spin_until([&] { return fm.held != nullptr; }));
    EXPECT_EQ(fm.calls, std::vector<std::string> { "ShowItems file:///tmp/Tarnwick%20data" });
    // The file manager has not answered yet, and nobody waits for it.
    EXPECT_FALSE(answer.has_value());
    // An empty reply releases the held call; only then may the status callback run.
    g_dbus_method_invocation_return_value(fm.held, nullptr);
    ASSERT_TRUE(spin_until([&] { return answer.has_value(); }));
    EXPECT_TRUE(answer->ok());

    // The node info and connection are released before the bus is taken down.
    g_dbus_node_info_unref(node);
    g_object_unref(fm.bus);
    g_test_dbus_down(bus);
    g_object_unref(bus);
}
