/*
 * Exercises the launcher's relay account flows against an HttpFake relay: sign-in, signup, the
 * follow-up sync, sign-out, password change and the administration commands. Most tests build a
 * Sandbox data folder and a TestApp aimed at the fake's base address, then drive commands through
 * invoke. Each check reads three things together: the requests the fake recorded, the account.json
 * file in the sandbox, and the state returned by get_snapshot. Some tests call the account::
 * request functions directly on the core's executor through block_on, and some set CoreState under
 * its lock with with_state. One test instead starts the real test host process and talks to it
 * over HTTP.
 */
#include "account/admin.hpp"
#include "account/relay.hpp"
#include "fakes/http_fake.hpp"
#include "support/support.hpp"
#include "support/testhost_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarnwick;
using namespace tarnwick::test;
using Response = HttpFake::Response;

namespace {

// Returned when the relay cannot be reached: a refused or dropped connection, or a token that
// cannot go into a header. Every constant here is compared verbatim, so it must match the core's
// wording byte for byte.
constexpr char const* kUnreachable = "중계 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요";
// Shown for a non-2xx reply whose body has no string `message`: the message is a number, null or
// missing, or the body is HTML or empty.
constexpr char const* kRefused = "중계 서버가 요청을 처리하지 못했어요";
// Shown when a reply cannot be read as the expected record: not JSON, trailing text, a missing
// field, a repeated key in a read record, or an empty success body.
constexpr char const* kFormat = "중계 서버의 응답 형식이 달라요. 런처를 업데이트해 주세요";
// Returned by login, signup and refresh_account when the TestApp was given an empty relay base.
constexpr char const* kNoRelay = "이 런처에는 중계 서버 주소가 설정되어 있지 않아요";
// Returned by commands that need a session, before any request is sent.
constexpr char const* kSignInFirst = "먼저 로그인해 주세요";

// Defaults mirror the /api/me reply that Relay::script serves, so snapshot comparisons can use
// user_json() directly. All five keys are needed: the sign-in case without maxServers is a format
// failure.
json user_json(std::string status = "approved", std::string name = "alice")
{
    return { { "id", 7 }, { "username", name }, { "status", status }, { "isAdmin", false }, { "maxServers", 3 } };
}

// One relay server record. A null icon makes the sync fail, a missing icon on create reads as an
// empty icon, and a missing address is a format failure.
json server_json(std::int64_t id, std::string slug)
{
    return { { "id", id }, { "slug", slug }, { "name", slug + " name" }, { "icon", "🌲" },
        { "address", slug + ".relay.test" } };
}

// The /api/config reply; its domain is what the snapshot's `domain` shows, and it survives a 401
// sign-out.
json relay_info_json()
{
    return { { "domain", "relay.test" }, { "tunnelHost", "tunnel.relay.test" }, { "tunnelPort", 7000 } };
}

// Shape shared by the login, signup and password-change replies: the token plus the full user
// record.
json session_json(std::string token, std::string status = "approved")
{
    return { { "token", token }, { "user", user_json(status) } };
}

// A relay with a working account: login and signup hand out `token`, the sync finds the given servers.
struct Relay {
    // Records every request it receives, and the tests read those records back. Tests later call
    // fake.on again for one route to change just that answer.
    HttpFake fake;
    // Routes the three sync requests (config, me, servers) and logout besides the two sign-in
    // paths. With an empty servers array, an approved sign-in ends with no selection.
    void script(std::string token = "tok-1", std::string status = "approved", json servers = json::array({}))
    {
        fake.on("POST", "/api/login", Response::json(session_json(token, status)));
        fake.on("POST", "/api/signup", Response::json(session_json(token, status)));
        fake.on("GET", "/api/config", Response::json(relay_info_json()));
        fake.on("GET", "/api/me", Response::json(user_json(status)));
        fake.on("GET", "/api/servers", Response::json(servers));
        fake.on("POST", "/api/logout", Response::json(json::object()));
    }
    // Reduces the recorded requests to "METHOD path" strings in arrival order, so ElementsAre can
    // check the exact order of the sync.
    std::vector<std::string> paths() const
    {
        std::vector<std::string> out;
        for (auto const& r : fake.requests())
            out.push_back(r.method + " " + r.path);
        return out;
    }
};

// Gives nullopt when read_file fails, so a missing file shows as a failed comparison with the
// expected text rather than an error.
std::optional<std::string> file_text(fs::path const& p)
{
    auto r = read_file(p);
    if (!r)
        return std::nullopt;
    return *r;
}

// A failed get_snapshot is recorded as a test failure but still returns r.value, so the caller's
// own checks still run and report.
json snapshot(TestApp& t)
{
    auto r = t.invoke("get_snapshot");
    EXPECT_TRUE(r.ok);
    return r.value;
}

// Polls because the start-up refresh runs after the TestApp is built. The caller's ASSERT on
// wait_for's result fails if the state never arrives.
bool session_is(TestApp& t, std::string const& state)
{
    return wait_for([&] { return snapshot(t)["session"] == state; });
}

// Credentials go to the command exactly as given; the first test passes padded values to prove
// nothing is trimmed.
CommandReply login(TestApp& t, std::string user = "alice", std::string password = "pw")
{
    return t.invoke("login", { { "username", user }, { "password", password } });
}

// Runs an operation to its end for a result type that has no empty value.
template <typename T> T block_on(asio::any_io_executor ex, awaitable<T> task)
{
    // An optional is used so T needs no default constructor. The final *out relies on run_sync
    // returning only after the coroutine has assigned it.
    std::optional<T> out;
    // task and out are coroutine parameters, not lambda captures: the lambda is a temporary, and
    // captures would dangle once the coroutine suspends, while parameters live in the coroutine
    // frame.
    run_sync(ex, [](awaitable<T> task, std::optional<T>& out) -> awaitable<void> {
        out.emplace(co_await std::move(task));
    }(std::move(task), out));
    return std::move(*out);
}

// Changes the core's state directly, under its lock, as another part of the program would.
void with_state(TestApp& t, std::function<void(CoreState&)> fn)
{
    // Same parameter pattern as block_on; core is held by reference, which stays valid because
    // run_sync blocks until the coroutine ends.
    run_sync(t.core().executor, [](Core& core, std::function<void(CoreState&)> fn) -> awaitable<void> {
        // The lock stays held while fn runs and is released when the coroutine finishes, so fn
        // sees and leaves a consistent state.
        auto s = co_await core.state.lock();
        fn(*s);
    }(t.core(), std::move(fn)));
}

} // namespace

// A successful sign-in is followed by a sync of config, me and servers, in that order, using the
// token the sign-in returned.
TEST(Account, LoginStoresTheTokenPrivatelyAndSyncsTheAccount)
{
    Sandbox box;
    Relay relay;
    // Two servers with ids 11 and 12, in that order; the expected selection is the first, 11.
    relay.script("tok-1", "approved", json::array({ server_json(11, "alpha"), server_json(12, "beta") }));
    TestApp t(box.path(), relay.fake.base());

    // stderr is captured to show that a sign-in and sync that succeed print nothing.
    testing::internal::CaptureStderr();
    auto r = login(t, " alice ", "p w");
    auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << r.error;
    // The command itself answers null; the account arrives through state events and the snapshot.
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(err, "");

    EXPECT_THAT(
        relay.paths(), testing::ElementsAre("POST /api/login", "GET /api/config", "GET /api/me", "GET /api/servers"));
    auto reqs = relay.fake.requests();
    // Credentials travel unchanged, compact, in order; sign-in and the relay's configuration carry no token.
    EXPECT_EQ(reqs[0].body, R"({"username":" alice ","password":"p w"})");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("authorization"), "");
    EXPECT_EQ(reqs[1].header("authorization"), "");
    EXPECT_EQ(reqs[2].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[3].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[2].body, "");

    auto account_file = box.path() / "account.json";
    // Only the token is stored, as compact JSON with no spaces; the user record is fetched again
    // on each sync.
    EXPECT_EQ(file_text(account_file), R"({"token":"tok-1"})");
    struct stat st { };
    ASSERT_EQ(::stat(account_file.c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits; 0600 means owner read and write, with
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    auto s = snapshot(t);
    EXPECT_EQ(s["session"], "signedIn");
    // The snapshot's account equals the /api/me reply exactly, field for field.
    EXPECT_EQ(s["account"], user_json());
    EXPECT_EQ(s["domain"], "relay.test");
    ASSERT_EQ(s["servers"].size(), 2u);
    EXPECT_EQ(s["servers"][0]["id"], 11);
    EXPECT_EQ(s["selectedId"], 11);
    // State events are JSON texts; the last one must already carry the signed-in session.
    auto states = t.shell().events_named("state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(parse_json_strict(states.back()).value()["session"], "signedIn");
    // The bearer token never reaches the page's events beyond the snapshot's fields, which hold none.
    for (auto const& e : states)
        EXPECT_EQ(e.find("tok-1"), std::string::npos);
}

TEST(Account, SignupUsesItsOwnPathAndAnUnapprovedAccountGetsNoServers)
{
    Sandbox box;
    Relay relay;
    // Differs from "approved" only in case: not approved.
    relay.script("tok-new", "Approved", json::array({ server_json(11, "alpha") }));
    TestApp t(box.path(), relay.fake.base());
    // An empty password is still sent; the relay, not the launcher, judges it.
    auto r = t.invoke("signup", { { "username", "bob" }, { "password", "" } });
    ASSERT_TRUE(r.ok) << r.error;
    // No GET /api/servers: servers are fetched only for status "approved", compared
    // case-sensitively.
    EXPECT_THAT(relay.paths(), testing::ElementsAre("POST /api/signup", "GET /api/config", "GET /api/me"));
    EXPECT_EQ(relay.fake.requests()[0].body, R"({"username":"bob","password":""})");
    auto s = snapshot(t);
    EXPECT_EQ(s["session"], "signedIn");
    // The status is kept as the relay wrote it, not normalised.
    EXPECT_EQ(s["account"]["status"], "Approved");
    EXPECT_EQ(s["servers"], json::array());
    EXPECT_EQ(s["selectedId"], nullptr);
}

// Every way the relay can answer a sign-in badly: what the user reads, and nothing stored.
TEST(Account, RelayReplyFailuresOfASignIn)
{
    // One sign-in reply: a trace label, the canned response, and the error text the user should
    // read.
    struct Case {
        char const* name;
        Response response;
        std::string expected;
    };
    // Rules the table pins down: a string `message` on any non-2xx status, even empty or on 300,
    // is shown as is. A non-2xx reply without one gives kRefused, and any 2xx body that is not a
    // strict session record gives kFormat.
    std::vector<Case> cases = {
        { "refusal with message", Response::json({ { "message", "비밀번호가 틀렸어요" } }, 401),
            "비밀번호가 틀렸어요" },
        { "404 with message", Response::json({ { "message", "없는 계정" } }, 404), "없는 계정" },
        { "empty message kept", Response::json({ { "message", "" } }, 403), "" },
        { "message is a number", Response::json({ { "message", 5 } }, 403), kRefused },
        { "message is null", Response::json({ { "message", nullptr } }, 403), kRefused },
        { "html error", Response::text("<html>oops</html>", 500, "text/html"), kRefused },
        { "empty error body", Response::text("", 500), kRefused },
        { "300 is outside 2xx", Response::json({ { "message", "moved" } }, 300), "moved" },
        { "204 without a body", Response::text("", 204), kFormat },
        { "not JSON", Response::text("ok", 200), kFormat },
        { "trailing text", Response::text(session_json("t").dump() + " x", 200), kFormat },
        { "user lacks maxServers",
            Response::json({ { "token", "t" },
                { "user", { { "id", 1 }, { "username", "a" }, { "status", "approved" }, { "isAdmin", false } } } }),
            kFormat },
        { "duplicate key", Response::text(R"({"token":"a","token":"b","user":)" + user_json().dump() + "}"), kFormat },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox, fake and app per case, so no file, route or state carries over between
        // cases.
        Sandbox box;
        HttpFake fake;
        fake.on("POST", "/api/login", c.response);
        TestApp t(box.path(), fake.base());
        auto r = login(t);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.expected);
        // A failed sign-in never writes account.json.
        EXPECT_FALSE(fs::exists(box.path() / "account.json"));
        EXPECT_EQ(snapshot(t)["session"], "signedOut");
        // Exactly one request: a failed sign-in neither retries nor starts a sync.
        EXPECT_EQ(fake.requests().size(), 1u);
    }
}

TEST(Account, RefusalKeepsItsStatusAndFormatFailuresCarryTheParserText)
{
    Sandbox box;
    HttpFake fake;
    fake.on("GET", "/api/x", Response::json({ { "message", "nope" } }, 404));
    fake.on("GET", "/api/y", Response::text("", 200));
    TestApp t(box.path(), fake.base());
    // Copies the relay handle out of the core's optional; the TestApp was given a base, so it is
    // set.
    auto relay = *t.core().relay_api;
    auto refused
        = block_on(t.core().executor, account::relay_request(relay, "GET", "/api/x", std::nullopt, std::nullopt));
    ASSERT_FALSE(refused);
    // A refusal keeps the HTTP status, 404 here, and carries the relay's message as its
    // diagnostic.
    EXPECT_EQ(refused.failure().api_status(), std::uint16_t(404));
    EXPECT_EQ(refused.failure().diagnostic(), "nope");
    auto empty
        = block_on(t.core().executor, account::relay_request(relay, "GET", "/api/y", std::nullopt, std::nullopt));
    ASSERT_FALSE(empty);
    // A format failure has no API status, shows kFormat, and records a single cause beneath that
    // sentence.
    EXPECT_FALSE(empty.failure().api_status());
    EXPECT_EQ(empty.failure().display(), kFormat);
    EXPECT_EQ(empty.failure().causes().size(), 1u);
}

TEST(Account, KeysRepeatedOutsideTheReadRecordsPassAndEmptyPostsAnnounceTheirLength)
{
    Sandbox box;
    HttpFake fake;
    // Repeated keys outside the fields a reply is read for are accepted: "x" here, "ok" on delete,
    // "code" on the refusal. A repeated "token" in a sign-in is still a format failure.
    fake.on("POST", "/api/servers/5/ticket", Response::text(R"({"ticket":"t","x":1,"x":2})"));
    fake.on("DELETE", "/api/servers/5", Response::text(R"({"ok":true,"ok":true})"));
    fake.on("GET", "/api/servers", Response::text(R"({"message":"nope","code":1,"code":2})", 409));
    fake.on("POST", "/api/logout", Response::text("{}"));
    TestApp t(box.path(), fake.base());
    auto relay = *t.core().relay_api;

    auto ticket = block_on(t.core().executor, account::ticket_request(relay, "tok", 5));
    ASSERT_TRUE(ticket) << ticket.failure().diagnostic();
    EXPECT_EQ((*ticket)["ticket"], "t");
    auto deleted = block_on(t.core().executor, account::delete_relay_server(relay, "tok", 5));
    EXPECT_TRUE(deleted) << deleted.failure().diagnostic();
    auto refused = block_on(t.core().executor, account::fetch_servers(relay, "tok"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.failure().api_status(), std::uint16_t(409));
    // Despite its repeated "code" key, the 409 body's message is still read and shown.
    EXPECT_EQ(refused.failure().display(), "nope");
    auto out = block_on(t.core().executor, account::logout_request(relay, "tok"));
    EXPECT_TRUE(out) << out.failure().diagnostic();

    // A POST without a body still says how long it is (a strict proxy answers 411 otherwise) and claims no type.
    for (auto const* path : { "/api/servers/5/ticket", "/api/logout" }) {
        // requests_to filters the recorded requests by path, so each bodiless POST is checked on
        // its own.
        auto sent = fake.requests_to(path);
        ASSERT_EQ(sent.size(), 1u) << path;
        EXPECT_EQ(sent[0].header("content-length"), "0") << path;
        EXPECT_EQ(sent[0].header("content-type"), "") << path;
    }
}

TEST(Account, ABaseWithAPathKeepsItAndInvalidUtf8IsReplaced)
{
    Sandbox box;
    HttpFake fake;
    // Routes sit under /relay/: the base's path is kept and /api/... is appended to it.
    fake.on("POST", "/relay/api/login", Response::json(session_json("tok")));
    fake.on("GET", "/relay/api/config", Response::json(relay_info_json()));
    // The raw byte 0xFF is not valid UTF-8; the reply is still accepted, with that byte turned
    // into U+FFFD, encoded EF BF BD.
    fake.on("GET", "/relay/api/me",
        Response::text(R"({"id":7,"username":"a)" + std::string("\xff")
            + R"(b","status":"pending","isAdmin":false,"maxServers":3})"));
    // The trailing slash on the base must not produce a double slash before api.
    TestApp t(box.path(), fake.base() + "/relay/");
    auto r = login(t);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(snapshot(t)["account"]["username"],
        "a\xEF\xBF\xBD"
        "b");
}

TEST(Account, UnreachableRelay)
{
    Sandbox box;
    // Port 1 on loopback: nothing listens, the connection is refused.
    TestApp t(box.path(), std::string("http://127.0.0.1:1"));
    testing::internal::CaptureStderr();
    auto r = login(t, "alice", "secret-pw");
    auto err = testing::internal::GetCapturedStderr();
    // A connection failure reaches the user as kUnreachable alone; the detail goes only to stderr.
    EXPECT_EQ(r.error, kUnreachable);
    // The whole chain goes to standard error, beginning with the user's sentence; the password never does.
    EXPECT_THAT(err, testing::StartsWith(std::string("[tarnwick] ") + kUnreachable + ": "));
    EXPECT_EQ(err.find("secret-pw"), std::string::npos);
    // Nothing was stored, so the session stays signedOut.
    EXPECT_EQ(snapshot(t)["session"], "signedOut");
}

TEST(Account, SignInWhoseSyncFailsKeepsTheSessionAndNeverPrintsTheToken)
{
    Sandbox box;
    Relay relay;
    relay.script("secret-token");
    Response dropped;
    // The fake closes this connection without any answer.
    dropped.drop = true;
    relay.fake.on("GET", "/api/config", dropped);
    TestApp t(box.path(), relay.fake.base());
    testing::internal::CaptureStderr();
    auto r = login(t);
    auto err = testing::internal::GetCapturedStderr();
    // The sign-in succeeded, but the command reports the sync's failure.
    EXPECT_EQ(r.error, kUnreachable);
    EXPECT_EQ(err.find("secret-token"), std::string::npos);
    // A failed /api/config ends the sync before /api/me. (The connection kept from the sign-in closes without an
    // answer, so the client tries the request once more on a new connection, which is dropped too.)
    auto paths = relay.paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), "POST /api/login");
    EXPECT_THAT(
        std::vector<std::string>(paths.begin() + 1, paths.end()), testing::Each(testing::Eq("GET /api/config")));
    // The token is written before the sync starts, so it survives the failed sync.
    EXPECT_EQ(file_text(box.path() / "account.json"), R"({"token":"secret-token"})");
    auto s = snapshot(t);
    EXPECT_EQ(s["session"], "signedIn"); // the session's own user is held, so the failure does not mean offline
    EXPECT_EQ(s["account"]["username"], "alice");
}

TEST(Account, SelectionFollowsTheAccountsServers)
{
    Sandbox box;
    Relay relay;
    relay.script("tok", "approved", json::array({ server_json(1, "a"), server_json(2, "b"), server_json(3, "c") }));
    TestApp t(box.path(), relay.fake.base());
    ASSERT_TRUE(login(t).ok);
    EXPECT_EQ(snapshot(t)["selectedId"], 1);

    // Selects server 3 directly in the state, as the page would, before the list changes.
    with_state(t, [](CoreState& s) { s.selected_id = 3; });
    // Still on the account: kept.
    relay.fake.on("GET", "/api/servers", Response::json(json::array({ server_json(2, "b"), server_json(3, "c") })));
    ASSERT_TRUE(t.invoke("refresh_account").ok);
    EXPECT_EQ(snapshot(t)["selectedId"], 3);
    // Deleted elsewhere: the first server of the new list.
    relay.fake.on("GET", "/api/servers", Response::json(json::array({ server_json(2, "b") })));
    ASSERT_TRUE(t.invoke("refresh_account").ok);
    EXPECT_EQ(snapshot(t)["selectedId"], 2);
    // Nothing left: no selection.
    relay.fake.on("GET", "/api/servers", Response::json(json::array()));
    ASSERT_TRUE(t.invoke("refresh_account").ok);
    EXPECT_EQ(snapshot(t)["selectedId"], nullptr);
    // A server list of another form fails the sync and keeps what was there.
    relay.fake.on("GET", "/api/servers",
        Response::json(json::array(
            { { { "id", 5 }, { "slug", "x" }, { "name", "x" }, { "icon", nullptr }, { "address", "x" } } })));
    auto r = t.invoke("refresh_account");
    EXPECT_EQ(r.error, kFormat);
    // The failed sync keeps the session and the data from before.
    EXPECT_EQ(snapshot(t)["session"], "signedIn");
}

// A 401 on any of the three requests ends the session: file removed, state cleared, the relay's message shown.
TEST(Account, Unauthorized401DuringSyncSignsOut)
{
    // Each of the three sync requests is made to answer 401 in turn, after a sign-in whose own
    // sync succeeded.
    for (std::string path : { "/api/config", "/api/me", "/api/servers" }) {
        SCOPED_TRACE(path);
        Sandbox box;
        Relay relay;
        relay.script("tok", "approved", json::array({ server_json(1, "a") }));
        TestApp t(box.path(), relay.fake.base());
        ASSERT_TRUE(login(t).ok);
        relay.fake.on("GET", path, Response::json({ { "message", "세션이 끝났어요" } }, 401));
        // Counted so the sign-out can be shown to emit exactly one new state event.
        auto before = t.shell().events_named("state").size();
        auto r = t.invoke("refresh_account");
        // The relay's 401 message is shown as is.
        EXPECT_EQ(r.error, "세션이 끝났어요");
        EXPECT_FALSE(fs::exists(box.path() / "account.json"));
        auto s = snapshot(t);
        EXPECT_EQ(s["session"], "signedOut");
        EXPECT_EQ(s["account"], nullptr);
        EXPECT_EQ(s["servers"], json::array());
        EXPECT_EQ(s["selectedId"], nullptr);
        // The relay's configuration from the earlier sync stays for the tunnel.
        EXPECT_EQ(s["domain"], "relay.test");
        EXPECT_EQ(t.shell().events_named("state").size(), before + 1);
    }
}

TEST(Account, StartupRefreshOfflineThenRefreshSignsIn)
{
    Sandbox box;
    // The token is stored before the TestApp exists, so construction starts the start-up refresh
    // with it.
    box.write("account.json", R"({"token":"stored"})");
    Relay relay;
    relay.script("stored");
    Response dropped;
    dropped.drop = true;
    relay.fake.on("GET", "/api/config", dropped);
    TestApp t(box.path(), relay.fake.base());
    // "offline": a stored token whose sync could not reach the relay, with no user data held. This
    // differs from a sign-in whose sync fails, which stays signedIn.
    ASSERT_TRUE(session_is(t, "offline"));
    // Being unreachable does not remove the stored token.
    EXPECT_EQ(file_text(box.path() / "account.json"), R"({"token":"stored"})");

    relay.fake.on("GET", "/api/config", Response::json(relay_info_json()));
    ASSERT_TRUE(t.invoke("refresh_account").ok);
    auto s = snapshot(t);
    EXPECT_EQ(s["session"], "signedIn");
    // The refresh uses the token read from disk.
    EXPECT_EQ(relay.fake.requests_to("/api/me").back().header("authorization"), "Bearer stored");

    // Unreachable again while signed in: the session and its data stay.
    relay.fake.on("GET", "/api/config", dropped);
    auto r = t.invoke("refresh_account");
    EXPECT_EQ(r.error, kUnreachable);
    EXPECT_EQ(snapshot(t)["session"], "signedIn");
    EXPECT_EQ(snapshot(t)["account"], user_json());
}

TEST(Account, StartupRefreshWith401RemovesTheStoredToken)
{
    Sandbox box;
    box.write("account.json", R"({"token":"old"})");
    HttpFake fake;
    fake.on("GET", "/api/config", Response::json(relay_info_json()));
    fake.on("GET", "/api/me", Response::json({ { "message", "만료" } }, 401));
    TestApp t(box.path(), fake.base());
    // Polled, because the 401 arrives during the asynchronous start-up refresh.
    ASSERT_TRUE(session_is(t, "signedOut"));
    EXPECT_FALSE(fs::exists(box.path() / "account.json"));
}

TEST(Account, RefreshWithoutTokenOrRelayDoesNothing)
{
    Sandbox box;
    HttpFake fake;
    {
        // No stored token: refresh_account is a no-op answered ok with null, and sends nothing and
        // emits nothing.
        TestApp t(box.path(), fake.base());
        auto r = t.invoke("refresh_account");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, nullptr);
        EXPECT_TRUE(t.shell().events_named("state").empty());
        EXPECT_TRUE(fake.requests().empty());
    }
    // An empty base string leaves the app "unconfigured".
    TestApp unconfigured(box.path(), std::string(""));
    for (auto const& [name, args] : std::vector<std::pair<std::string, json>> { { "refresh_account", json::object() },
             { "login", { { "username", "a" }, { "password", "b" } } },
             { "signup", { { "username", "a" }, { "password", "b" } } } }) {
        auto r = unconfigured.invoke(name, args);
        EXPECT_EQ(r.error, kNoRelay) << name;
    }
    // Refusing for lack of a relay emits no state event.
    EXPECT_TRUE(unconfigured.shell().events_named("state").empty());
    EXPECT_EQ(snapshot(unconfigured)["session"], "unconfigured");
    // Signing out needs no relay: it succeeds and leaves signedOut.
    EXPECT_TRUE(unconfigured.invoke("logout").ok);
    EXPECT_EQ(snapshot(unconfigured)["session"], "signedOut");
}

TEST(Account, ArgumentsAreCheckedBeforeAnythingRuns)
{
    Sandbox box;
    HttpFake fake;
    TestApp t(box.path(), fake.base());
    testing::internal::CaptureStderr();
    auto r = t.invoke("login", { { "username", "a" } });
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.ok);
    // The missing key is reported through invalid_args_text, and nothing is printed to stderr.
    EXPECT_EQ(r.error, invalid_args_text("password", "login", "command login missing required key password"));
    EXPECT_EQ(err, "");
    // An id given as a string is rejected, and the error names the key.
    r = t.invoke("admin_set_status", { { "id", "5" }, { "status", "approved" } });
    EXPECT_THAT(r.error, testing::HasSubstr("`id`"));
    // Neither bad call reaches the relay.
    EXPECT_TRUE(fake.requests().empty());
}

TEST(Account, LogoutClearsLocallyThenTellsTheRelay)
{
    Sandbox box;
    Relay relay;
    relay.script("tok", "approved", json::array({ server_json(1, "a") }));
    TestApp t(box.path(), relay.fake.base());
    ASSERT_TRUE(login(t).ok);

    // Two guards checked in turn: guard 0 marks a server running, guard 1 marks the core busy;
    // either must block sign-out with the same text.
    for (auto guard : { 0, 1 }) {
        with_state(t, [&](CoreState& s) {
            if (guard == 0)
                s.status = ServerStatus::Running;
            else
                s.busy = true;
        });
        auto r = t.invoke("logout");
        EXPECT_EQ(r.error, "켜져 있는 서버를 끈 뒤에 로그아웃해 주세요");
        EXPECT_EQ(snapshot(t)["session"], "signedIn");
        EXPECT_TRUE(fs::exists(box.path() / "account.json"));
        // Both flags are reset so the next pass, and the final sign-out, start unblocked.
        with_state(t, [](CoreState& s) {
            s.status = ServerStatus::Idle;
            s.busy = false;
        });
    }
    // A blocked sign-out sends nothing to the relay.
    EXPECT_TRUE(relay.fake.requests_to("/api/logout").empty());

    // The relay failing the sign-out changes nothing: the local sign-out is already done.
    relay.fake.on("POST", "/api/logout", Response::json({ { "message", "x" } }, 500));
    testing::internal::CaptureStderr();
    auto r = t.invoke("logout");
    // The relay's 500 on logout is neither shown nor printed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r.ok) << r.error;
    auto out = relay.fake.requests_to("/api/logout");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].header("authorization"), "Bearer tok");
    // The sign-out request carries only the bearer token, with an empty body.
    EXPECT_EQ(out[0].body, "");
    EXPECT_FALSE(fs::exists(box.path() / "account.json"));
    auto s = snapshot(t);
    EXPECT_EQ(s["session"], "signedOut");
    EXPECT_EQ(s["account"], nullptr);
    EXPECT_EQ(s["servers"], json::array());
    EXPECT_EQ(s["selectedId"], nullptr);

    // Again while signed out: nothing to send, still answered.
    EXPECT_TRUE(t.invoke("logout").ok);
    EXPECT_EQ(relay.fake.requests_to("/api/logout").size(), 1u);
}

TEST(Account, ChangePassword)
{
    Sandbox box;
    Relay relay;
    relay.script("tok-old");
    TestApp t(box.path(), relay.fake.base());
    json args = { { "current", "old" }, { "newPassword", "new" } };
    // Before any sign-in the command fails with kSignInFirst.
    EXPECT_EQ(t.invoke("change_password", args).error, kSignInFirst);
    ASSERT_TRUE(login(t).ok);

    // A refused change shows the relay's message and leaves the stored token untouched.
    relay.fake.on("POST", "/api/password", Response::json({ { "message", "현재 비밀번호가 달라요" } }, 403));
    EXPECT_EQ(t.invoke("change_password", args).error, "현재 비밀번호가 달라요");
    EXPECT_EQ(file_text(box.path() / "account.json"), R"({"token":"tok-old"})");

    // Cleared so relay.paths() lists only the password request that follows.
    relay.fake.clear_requests();
    relay.fake.on("POST", "/api/password",
        Response::json({ { "token", "tok-new" }, { "user", user_json("approved", "alice2") } }));
    auto before = t.shell().events_named("state").size();
    auto r = t.invoke("change_password", args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_THAT(relay.paths(), testing::ElementsAre("POST /api/password"));
    auto req = relay.fake.requests()[0];
    // The command's newPassword argument is sent under the key "new".
    EXPECT_EQ(req.body, R"({"current":"old","new":"new"})");
    EXPECT_EQ(req.header("authorization"), "Bearer tok-old");
    // The token in the reply replaces the stored one.
    EXPECT_EQ(file_text(box.path() / "account.json"), R"({"token":"tok-new"})");
    EXPECT_EQ(t.shell().events_named("state").size(), before + 1);
    auto s = snapshot(t);
    EXPECT_EQ(s["session"], "signedIn");
    // The user record in the reply becomes the account at once, with no extra sync request.
    EXPECT_EQ(s["account"]["username"], "alice2");
    // The core's in-memory token is the new one as well.
    EXPECT_EQ(block_on(t.core().executor, session_token(t.core())).value(), "tok-new");
}

TEST(Account, UnwritableAccountFileStillSignsInForThisRun)
{
    Sandbox box;
    // A non-empty folder where the file belongs: the rename into place fails.
    box.write("account.json/keep", "x");
    Relay relay;
    relay.script("tok");
    {
        TestApp t(box.path(), relay.fake.base());
        ASSERT_TRUE(login(t).ok);
        EXPECT_EQ(snapshot(t)["session"], "signedIn");
        // No temporary file is left beside it.
        int entries = 0;
        for ([[maybe_unused]] auto const& e : fs::directory_iterator(box.path()))
            ++entries;
        // The only entry is the account.json folder.
        EXPECT_EQ(entries, 1);
    }
    // Nothing was stored, so a restart comes up signed out.
    TestApp restarted(box.path(), relay.fake.base());
    EXPECT_EQ(snapshot(restarted)["session"], "signedOut");
}

TEST(Admin, CommandsNeedASessionFirst)
{
    Sandbox box;
    HttpFake fake;
    TestApp t(box.path(), fake.base());
    // Each admin command checks for a session before any request.
    EXPECT_EQ(t.invoke("admin_users").error, kSignInFirst);
    EXPECT_EQ(t.invoke("admin_set_status", { { "id", 1 }, { "status", "approved" } }).error, kSignInFirst);
    EXPECT_EQ(t.invoke("admin_set_password", { { "id", 1 }, { "password", "x" } }).error, kSignInFirst);
    EXPECT_TRUE(fake.requests().empty());
}

// Signs in as token "adm", then clears the recorded requests so each test's indices start at 0. A
// failed ASSERT in SetUp skips the test body.
struct AdminFixture : testing::Test {
    Sandbox box;
    Relay relay;
    std::unique_ptr<TestApp> t;
    void SetUp() override
    {
        relay.script("adm");
        t = std::make_unique<TestApp>(box.path(), relay.fake.base());
        ASSERT_TRUE(login(*t).ok);
        relay.fake.clear_requests();
    }
};

// An admin user record in its declared key order: id, username, status, isAdmin, createdAt,
// servers.
json admin_user_json(std::int64_t id)
{
    return { { "id", id }, { "username", "u" + std::to_string(id) }, { "status", "pending" }, { "isAdmin", false },
        { "createdAt", 1700000000 }, { "servers", json::array({ "s1" }) } };
}

TEST_F(AdminFixture, UsersAreReadStrictlyAndWrittenInDeclaredOrder)
{
    // An empty array reads as an empty list.
    relay.fake.on("GET", "/api/admin/users", Response::text("[]"));
    auto r = t->invoke("admin_users");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, json::array());
    EXPECT_EQ(relay.fake.requests()[0].header("authorization"), "Bearer adm");

    // Keys in another order, an extra key, and the array form all read; the answer has the declared order.
    json shuffled = { { "servers", json::array() }, { "createdAt", -5 }, { "extra", 1 }, { "isAdmin", true },
        { "status", "approved" }, { "username", "b" }, { "id", 2 } };
    // The positional form: the same six fields in the same order.
    json as_array = json::array({ 3, "c", "rejected", false, 9, json::array({ "x", "y" }) });
    relay.fake.on("GET", "/api/admin/users", Response::json(json::array({ admin_user_json(1), shuffled, as_array })));
    r = t->invoke("admin_users");
    ASSERT_TRUE(r.ok) << r.error;
    // Every record comes back as an object in declared order; the extra key is dropped.
    EXPECT_EQ(r.value.dump(),
        R"([{"id":1,"username":"u1","status":"pending","isAdmin":false,"createdAt":1700000000,"servers":["s1"]},)"
        R"({"id":2,"username":"b","status":"approved","isAdmin":true,"createdAt":-5,"servers":[]},)"
        R"({"id":3,"username":"c","status":"rejected","isAdmin":false,"createdAt":9,"servers":["x","y"]}])");

    auto without_created = admin_user_json(4);
    without_created.erase("createdAt");
    auto admin_as_text = admin_user_json(5);
    admin_as_text["isAdmin"] = "true";
    // Each of these is a format failure: a missing createdAt, isAdmin as text, a positional array
    // of five or of seven values, and an object in place of the array.
    for (json bad : { json::array({ admin_user_json(1), without_created }), json::array({ admin_as_text }),
             json::array({ json::array({ 3, "c", "x", false, 9 }) }),
             json::array({ json::array({ 3, "c", "x", false, 9, json::array(), 1 }) }),
             json({ { "users", json::array() } }) }) {
        relay.fake.on("GET", "/api/admin/users", Response::json(bad));
        EXPECT_EQ(t->invoke("admin_users").error, kFormat) << bad.dump();
    }
}

// The user list has no paging: a relay of tens of thousands of users answers them all at once, about 150 bytes
// and 8 elements a user. 24,000 of them, and as many as fit the reply's byte limit, are all listed, in order.
TEST_F(AdminFixture, EveryUserOfALargeRelayIsListed)
{
    // Ids and names use 100000 + i, so they keep the same width across both sizes tested.
    auto user = [](std::size_t i) {
        auto n = std::to_string(100000 + i);
        return json { { "id", 100000 + i }, { "username", "minecraft_player_" + n }, { "status", "approved" },
            { "isAdmin", i % 100 == 0 }, { "createdAt", 1718200000123 + std::int64_t(i) },
            { "servers", json::array({ "survival-world-" + n }) } };
    };
    // Each user's compact length plus one for the separating comma.
    auto const per_user = dump_compact(user(1)).size() + 1;
    ASSERT_GE(per_user, 140u);
    // Two sizes: 24,000 users, and the floor of relay_reply_limit divided by per_user.
    for (std::size_t users : { std::size_t(24'000), std::size_t(account::relay_reply_limit / per_user) }) {
        SCOPED_TRACE(std::to_string(users) + " users");
        std::string text = "[";
        for (std::size_t i = 0; i < users; ++i)
            text += (i ? "," : "") + dump_compact(user(i));
        text += "]";
        // Checked first, so a failure here points at the test data rather than at the reader.
        ASSERT_LE(text.size(), account::relay_reply_limit);
        relay.fake.on("GET", "/api/admin/users", Response::text(text, 200, "application/json"));
        auto r = t->invoke("admin_users");
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.value.size(), users);
        EXPECT_EQ(r.value.front(), user(0));
        EXPECT_EQ(r.value.back(), user(users - 1));
    }
}

TEST_F(AdminFixture, SetStatusAndPasswordSendTextsUnchanged)
{
    // on_prefix answers any POST whose path begins with this prefix, whatever the user id.
    relay.fake.on_prefix(
        "POST", "/api/admin/users/", [](HttpFake::Request const&) { return Response::json(json::object()); });
    // A negative id and an empty status go through unchanged, in the path and in the body.
    auto r = t->invoke("admin_set_status", { { "id", -4 }, { "status", "" } });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, nullptr);
    r = t->invoke("admin_set_password", { { "id", 9 }, { "password", "새 비밀 번호" } });
    ASSERT_TRUE(r.ok) << r.error;
    auto reqs = relay.fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/api/admin/users/-4/status");
    EXPECT_EQ(reqs[0].body, R"({"status":""})");
    EXPECT_EQ(reqs[1].path, "/api/admin/users/9/password");
    EXPECT_EQ(reqs[1].body, R"({"password":"새 비밀 번호"})");
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer adm");

    // The relay decides: its refusal is shown as is; an empty success body is a format failure.
    relay.fake.on_prefix("POST", "/api/admin/users/", [](HttpFake::Request const&) {
        return Response::json({ { "message", "관리자만 할 수 있어요" } }, 403);
    });
    EXPECT_EQ(t->invoke("admin_set_status", { { "id", 1 }, { "status", "approved" } }).error, "관리자만 할 수 있어요");
    relay.fake.on_prefix("POST", "/api/admin/users/", [](HttpFake::Request const&) {
        return Response::json({ { "error", "x" } }, 403);
    });
    // A refusal without a `message` gives kRefused.
    EXPECT_EQ(t->invoke("admin_set_status", { { "id", 1 }, { "status", "approved" } }).error, kRefused);
    relay.fake.on_prefix("POST", "/api/admin/users/", [](HttpFake::Request const&) { return Response::text("", 200); });
    EXPECT_EQ(t->invoke("admin_set_password", { { "id", 1 }, { "password", "p" } }).error, kFormat);
    // No sign-out on an administration 401.
    relay.fake.on_prefix("POST", "/api/admin/users/", [](HttpFake::Request const&) {
        return Response::json({ { "message", "no" } }, 401);
    });
    EXPECT_EQ(t->invoke("admin_set_status", { { "id", 1 }, { "status", "approved" } }).error, "no");
    EXPECT_EQ(snapshot(*t)["session"], "signedIn");
}

TEST_F(AdminFixture, ServerRecordsCreateUpdateDelete)
{
    auto& core = t->core();
    auto relay_api = *core.relay_api;
    // Runs one account:: request to its end on the core's executor.
    auto run = [&](auto task) { return block_on(core.executor, std::move(task)); };

    auto no_icon = server_json(20, "new");
    no_icon.erase("icon");
    relay.fake.on("POST", "/api/servers", Response::json(no_icon));
    // The create request sends name, slug and icon, in that order.
    auto created = run(account::create_relay_server(relay_api, "adm", "새 서버", "new", "🌲"));
    ASSERT_TRUE(created) << created.failure().diagnostic();
    // An icon missing from the reply reads as an empty icon.
    EXPECT_EQ(created->icon, "");
    EXPECT_EQ(created->id, 20);
    EXPECT_EQ(relay.fake.requests_to("/api/servers")[0].body, R"({"name":"새 서버","slug":"new","icon":"🌲"})");

    auto no_address = server_json(20, "new");
    no_address.erase("address");
    relay.fake.on("POST", "/api/servers", Response::json(no_address));
    // An address missing from the reply makes the record unreadable.
    EXPECT_EQ(run(account::create_relay_server(relay_api, "adm", "n", "new", "")).failure().display(), kFormat);

    relay.fake.on_prefix(
        "PATCH", "/api/servers/", [](HttpFake::Request const&) { return Response::json(server_json(20, "new")); });
    // An absent field is sent as JSON null, not left out; an empty string is kept as given.
    ASSERT_TRUE(run(account::update_relay_server(relay_api, "adm", 20, std::string("이름"), std::nullopt)));
    ASSERT_TRUE(run(account::update_relay_server(relay_api, "adm", -20, std::nullopt, std::string(""))));
    auto patches = relay.fake.requests();
    // Only the PATCH requests are kept; the earlier POSTs are in the same record.
    patches.erase(std::remove_if(patches.begin(), patches.end(), [](auto const& r) { return r.method != "PATCH"; }),
        patches.end());
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].path, "/api/servers/20");
    EXPECT_EQ(patches[0].body, R"({"name":"이름","icon":null})");
    EXPECT_EQ(patches[1].path, "/api/servers/-20");
    EXPECT_EQ(patches[1].body, R"({"name":null,"icon":""})");
    EXPECT_EQ(patches[1].header("authorization"), "Bearer adm");

    relay.fake.on_prefix(
        "DELETE", "/api/servers/", [](HttpFake::Request const&) { return Response::json(json::object()); });
    EXPECT_TRUE(run(account::delete_relay_server(relay_api, "adm", 20)));
    // A 204 with no body is a format failure, even for a delete.
    relay.fake.on_prefix("DELETE", "/api/servers/", [](HttpFake::Request const&) { return Response::text("", 204); });
    EXPECT_EQ(run(account::delete_relay_server(relay_api, "adm", 20)).failure().display(), kFormat);
    relay.fake.on_prefix("DELETE", "/api/servers/", [](HttpFake::Request const&) {
        return Response::json({ { "message", "없는 서버예요" } }, 404);
    });
    auto missing = run(account::delete_relay_server(relay_api, "adm", 99));
    EXPECT_EQ(missing.failure().display(), "없는 서버예요");
    // The refusal keeps its status along with the relay's message.
    EXPECT_EQ(missing.failure().api_status(), std::uint16_t(404));
}

// The whole road through the real test host: a stored token, the start-up refresh against the relay, and
// the snapshot over HTTP showing the account and its servers.
TEST(AccountEndToEnd, StoredTokenSignsInAtStartup)
{
    Sandbox box;
    box.write("account.json", R"({"token":"stored-e2e"})");
    Relay relay;
    relay.script("stored-e2e", "approved", json::array({ server_json(31, "first"), server_json(32, "second") }));

    // The host process gets the sandbox as its data folder and the fake as its relay.
    TestHostProcess host({ .data_dir = box.path(), .api_base = relay.fake.base() });
    ASSERT_TRUE(host.started()) << host.error();
    // Without the bearer token the host refuses.
    EXPECT_EQ(host.request("POST", "/invoke", R"({"cmd":"get_snapshot","args":{}})", false).status, 401);

    json s;
    // Polls until the start-up refresh has finished, when the session is no longer "loading".
    ASSERT_TRUE(wait_for([&] {
        auto r = host.invoke("get_snapshot");
        s = r.value;
        return r.ok && s["session"] != "loading";
    }));
    EXPECT_EQ(s["session"], "signedIn");
    EXPECT_EQ(s["account"], user_json());
    EXPECT_EQ(s["domain"], "relay.test");
    ASSERT_EQ(s["servers"].size(), 2u);
    EXPECT_EQ(s["servers"][0]["id"], 31);
    EXPECT_EQ(s["servers"][1]["id"], 32);
    EXPECT_EQ(s["selectedId"], 31);
    // The refresh used the token stored on disk.
    EXPECT_EQ(relay.fake.requests_to("/api/me").at(0).header("authorization"), "Bearer stored-e2e");

    auto r = host.invoke("logout");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(fs::exists(box.path() / "account.json"));
    // The host exits with status 0.
    EXPECT_EQ(host.terminate(), 0);
}

// A sync that was already under way when the user signed out must not bring the ended session back.
TEST(Account, ASyncOverlappingALogoutDoesNotRestoreTheSession)
{
    Sandbox box;
    Relay relay;
    relay.script("tok", "approved", json::array({ server_json(1, "a") }));
    TestApp t(box.path(), relay.fake.base());
    ASSERT_TRUE(login(t).ok);

    // Holds the /api/me reply until released, keeping the refresh's sync suspended halfway.
    std::promise<void> release;
    auto released = release.get_future().share();
    // A shared_future is used because the handler must be copyable, and std::future is not.
    relay.fake.on("GET", "/api/me", [released](HttpFake::Request const&) {
        released.wait();
        return Response::json(user_json());
    });
    // Counts the /api/me requests already made by the sign-in's sync.
    auto before = relay.fake.requests_to("/api/me").size();
    CommandReply refresh;
    // Runs on its own thread because invoke blocks until the command finishes.
    std::thread refresher([&] { refresh = t.invoke("refresh_account"); });
    // Once the held /api/me has arrived, the sync is in flight.
    ASSERT_TRUE(wait_for([&] { return relay.fake.requests_to("/api/me").size() > before; }));
    ASSERT_TRUE(t.invoke("logout").ok);
    release.set_value();
    refresher.join();

    // The overlapped refresh still answers ok; its results are simply not applied.
    EXPECT_TRUE(refresh.ok) << refresh.error;
    auto s = snapshot(t);
    EXPECT_EQ(s["session"], "signedOut");
    EXPECT_EQ(s["account"], nullptr);
    EXPECT_EQ(s["servers"], json::array());
    EXPECT_FALSE(fs::exists(box.path() / "account.json"));
}

TEST(Account, SecretsFromRepliesStayOutOfHeadersAndDiagnostics)
{
    Sandbox box;
    Relay relay;
    relay.script();
    // A token with a line break would add a header of its own if sent as is.
    relay.fake.on("POST", "/api/login", Response::json(session_json("tok\r\nX-Injected: 1")));
    TestApp t(box.path(), relay.fake.base());
    auto r = login(t);
    // Such a token is refused before use and reported as kUnreachable; /api/me is never sent.
    EXPECT_EQ(r.error, kUnreachable);
    EXPECT_TRUE(relay.fake.requests_to("/api/me").empty());
    for (auto const& req : relay.fake.requests())
        EXPECT_EQ(req.header("x-injected"), "");

    // A malformed reply's excerpt (here the token itself) never reaches standard error.
    relay.fake.on("POST", "/api/login", Response::text("{\"token\":\"secret-\x01-rest\",\"user\":{}}"));
    testing::internal::CaptureStderr();
    r = login(t);
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.error, kFormat);
    // stderr names the parse error without the reply's excerpt.
    EXPECT_THAT(err, testing::HasSubstr("parse error"));
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}
