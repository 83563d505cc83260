#include "account/relay.hpp"
#include "fakes/http_fake.hpp"
#include "install/java.hpp"
#include "support/outside_answers.hpp"
#include "support/server_fixture.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tarnwick;
using namespace tarnwick::test;
using Response = HttpFake::Response;

namespace {

// The speed floor the commands' client has here: a window short enough for a test (the window judged is one and
// a half idle times, 4.5 s), and a floor that a body of one byte every 50 ms (20 bytes a second) stays under. The
// idle time is sixty of those gaps: it is not what ends them, even when a loaded machine holds either side back
// for a second or two.
HttpClientOptions short_window()
{
    HttpClientOptions options;
    options.idle_timeout = std::chrono::seconds(3);
    options.low_speed_bytes_per_second = 1024;
    options.low_speed_window = std::chrono::milliseconds(400);
    return options;
}

// A body that is never silent: one byte every 50 ms, twenty seconds in all (long enough for the program to end it
// several times over, and a bounded wait where it would not).
Response trickle()
{
    auto r = Response::json_string(400);
    r.trickle = std::chrono::milliseconds(50);
    return r;
}

struct Case {
    char const* request;
    std::string path; // the route that trickles
    std::string sentence; // the outermost message of the command that makes the request
    std::function<Answer(HttpFake& fake, Sandbox& box, StderrCapture& err)> run;
};

std::vector<Case> requests()
{
    auto app = [](HttpFake& fake, Sandbox& box, std::optional<std::string> relay = std::string()) {
        return std::make_unique<TestApp>(box / "data", relay, everything_at(fake), Timings {}, short_window());
    };
    auto server = [](HttpFake& fake) {
        return std::make_unique<ServerFixture>(json::object(), Timings {}, everything_at(fake), false, short_window());
    };
    auto worldedit = json::object({ { "category", "addon" }, { "projectId", "worldedit" } });
    return {
        { "relay sign-in", "/api/login", account::relay_unreadable_text,
            [=](HttpFake& fake, Sandbox& box, StderrCapture& err) {
                return invoke(
                    *app(fake, box, fake.base()), err, "login", { { "username", "alice" }, { "password", "pw" } });
            } },
        { "release manifest", "/latest.json", "업데이트를 확인하지 못했어요",
            [=](HttpFake& fake, Sandbox& box, StderrCapture& err) {
                return invoke(*app(fake, box), err, "check_update", json::object());
            } },
        { "catalogue search", "/v2/search", "목록을 읽지 못했어요",
            [=](HttpFake& fake, Sandbox&, StderrCapture& err) {
                return invoke(server(fake)->app(), err, "search_content", { { "category", "addon" }, { "query", "" } });
            } },
        { "catalogue versions", "/v2/project/worldedit/version", "정보를 읽지 못했어요",
            [=](HttpFake& fake, Sandbox&, StderrCapture& err) {
                return invoke(server(fake)->app(), err, "install_content", worldedit);
            } },
        { "content file", "/cdn/WorldEdit.jar", "내려받지 못했어요",
            [=](HttpFake& fake, Sandbox&, StderrCapture& err) {
                json version = { { "files",
                    json::array({ { { "url", fake.base() + "/cdn/WorldEdit.jar" }, { "filename", "WorldEdit.jar" },
                        { "primary", true }, { "hashes", { { "sha1", "x" }, { "sha512", "y" } } } } }) } };
                fake.on("GET", "/v2/project/worldedit/version", Response::json(json::array({ version })));
                auto s = server(fake);
                auto answer = invoke(s->app(), err, "install_content", worldedit);
                auto plugins = s->folder() / "plugins";
                EXPECT_TRUE(!fs::exists(plugins) || fs::is_empty(plugins));
                return answer;
            } },
        { "resource pack address", "/pack.zip", "내려받는 중에 연결이 끊겼어요",
            [=](HttpFake& fake, Sandbox&, StderrCapture& err) {
                return invoke(
                    server(fake)->app(), err, "set_resource_pack_url", { { "url", fake.base() + "/pack.zip" } });
            } },
        { "game version list", "/mc/game/version_manifest_v2.json", "서버 정보를 읽지 못했어요",
            [=](HttpFake& fake, Sandbox& box, StderrCapture& err) {
                return invoke(*app(fake, box), err, "list_versions", { { "kind", "vanilla" } });
            } },
        { "Java runtime catalogue", "/v3/assets/latest/21/hotspot", "자바 정보를 읽지 못했어요",
            [=](HttpFake& fake, Sandbox& box, StderrCapture&) {
                auto a = app(fake, box);
                auto r = run_result(a->core().executor, install::ensure_java_runtime(a->core(), 21));
                return r ? Answer { "ok", "" } : Answer { r.failure().message(), r.failure().diagnostic() };
            } },
    };
}

} // namespace

// A service that answers one byte at a time, never silent for long, ends every request of the program once the
// transfer stays under the speed floor for a window: each command fails with its own sentence, the slowness
// beneath it, and leaves nothing of what it was fetching.
TEST(SlowAnswer, EveryRequestUnderTheSpeedFloorEndsWithItsSentence)
{
    StderrCapture err;
    for (auto const& c : requests()) {
        SCOPED_TRACE(c.request);
        Sandbox box;
        HttpFake fake;
        fake.on("*", c.path, trickle());
        auto answer = c.run(fake, box, err);
        EXPECT_EQ(answer.message, c.sentence);
        EXPECT_NE(answer.diagnostic.find("the transfer was too slow"), std::string::npos) << answer.diagnostic;
    }
}
