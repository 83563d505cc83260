#include "commands/commands.hpp"
#include "core/server_config.hpp"
#include "fakes/fake_downloads.hpp"
#include "fakes/http_fake.hpp"
#include "server/registry.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <tuple>

using namespace tarnwick;
using namespace tarnwick::test;
using account::RemoteServer;

namespace {

json record_json(RemoteServer const& r)
{
    return json { { "id", r.id }, { "slug", r.slug }, { "name", r.name }, { "icon", r.icon },
        { "address", r.address } };
}

// A signed-in core with the account's records, some of them installed, and a fake relay.
struct Registry : ::testing::Test {
    Sandbox box;
    HttpFake relay;
    std::optional<TestApp> app;

    void SetUp() override
    {
        store_session_token(box.path());
        app.emplace(box.path(), relay.base());
        ASSERT_TRUE(app->wait_for_start_up_refresh());
        relay.clear_requests();
    }

    void seed(std::vector<RemoteServer> records, std::vector<std::int64_t> installed,
        std::optional<std::int64_t> selected, ServerStatus status = ServerStatus::Idle, bool busy = false)
    {
        std::vector<server::ServerConfig> configs;
        for (auto const& r : records) {
            if (std::find(installed.begin(), installed.end(), r.id) == installed.end())
                continue;
            server::ServerConfig c;
            c.id = r.id;
            c.slug = r.slug;
            c.name = r.name;
            c.version = "1.21.4";
            c.memory_mb = 2048;
            c.java_major = 21;
            ASSERT_TRUE(server::save_server_config(box.path(), c));
            configs.push_back(c);
        }
        auto& core = app->core();
        run_sync(core.executor, [&]() -> awaitable<void> {
            auto s = co_await core.state.lock();
            s->token = "tok";
            s->session = SessionState::SignedIn;
            s->remote_servers = records;
            s->servers = configs;
            s->selected_id = selected;
            s->status = status;
            s->busy = busy;
            s->logs.clear();
            s->logs.push("old line");
            s->last_error = "old error";
        }());
    }

    template <typename F> auto with_state(F f)
    {
        auto& core = app->core();
        return run_sync(core.executor, [&]() -> awaitable<decltype(f(std::declval<CoreState&>()))> {
            auto s = co_await core.state.lock();
            co_return f(*s);
        }());
    }
};

RemoteServer const alpha { 1, "alpha", "Alpha", "flame:orange", "alpha.relay.test" };
RemoteServer const beta { 2, "beta", "Beta", "", "beta.relay.test" };

} // namespace

TEST(RegistryRules, NamesSlugsAndMemory)
{
    EXPECT_EQ(server::validate_server_name("  My Server \xE3\x80\x80").value(), "My Server");
    EXPECT_EQ(server::validate_server_name(" \t").failure().display(), "서버 이름을 입력해 주세요");
    std::string hangul40;
    for (int i = 0; i < 40; ++i)
        hangul40 += "\xEA\xB0\x80"; // 가
    EXPECT_TRUE(server::validate_server_name(hangul40));
    EXPECT_EQ(server::validate_server_name(hangul40 + "\xEA\xB0\x80").failure().display(),
        "서버 이름은 40자 이내로 지어 주세요");

    EXPECT_EQ(server::validate_slug("  My-World1 ").value(), "my-world1");
    EXPECT_EQ(server::validate_slug("abc").value(), "abc");
    EXPECT_EQ(server::validate_slug("a-b").value(), "a-b");
    for (auto bad : { "", "ab", "abcdefghijklmnopqrstu", "-abc", "abc-", "a_bc", "ab\xEA\xB0\x80", "../x", "a b c" })
        EXPECT_EQ(server::validate_slug(bad).failure().display(),
            "주소 이름은 영문 소문자, 숫자, 하이픈(-)으로 3~20자여야 해요")
            << bad;
    EXPECT_TRUE(server::is_normalised_slug("abc"));
    EXPECT_FALSE(server::is_normalised_slug(" abc"));
    EXPECT_FALSE(server::is_normalised_slug("ABC"));
}

TEST_F(Registry, SelectServer)
{
    seed({ alpha, beta }, { 1 }, 1);
    auto r = app->invoke("select_server", { { "id", 2 } });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.value.is_null());
    with_state([](CoreState& s) {
        EXPECT_EQ(s.selected_id, 2);
        EXPECT_TRUE(s.logs.empty());
        EXPECT_EQ(s.last_error, std::nullopt);
        return 0;
    });
    EXPECT_EQ(app->shell().events_named("state").size(), 1u);
    // Only on the relay: selected, but operations that need an installation refuse.
    EXPECT_EQ(app->invoke("open_server_folder").error, "이 PC에 설치되지 않은 서버예요");

    EXPECT_EQ(app->invoke("select_server", { { "id", 9 } }).error, "없는 서버예요");
    EXPECT_EQ(app->invoke("select_server", { { "id", "1" } }).ok, false);
}

TEST_F(Registry, SelectIsRefusedWhileAServerIsOn)
{
    for (auto status : { ServerStatus::Starting, ServerStatus::Running, ServerStatus::Stopping }) {
        seed({ alpha, beta }, { 1 }, 1, status);
        EXPECT_EQ(
            app->invoke("select_server", { { "id", 2 } }).error, "켜져 있는 서버를 끈 뒤에 다른 서버로 바꿀 수 있어요");
        with_state([](CoreState& s) {
            EXPECT_EQ(s.selected_id, 1);
            EXPECT_EQ(s.logs.size(), 1u);
            return 0;
        });
    }
}

TEST_F(Registry, OpenServerFolder)
{
    EXPECT_EQ(app->invoke("open_server_folder").error, "서버를 먼저 골라 주세요");
    seed({ alpha }, { 1 }, 1);
    ASSERT_TRUE(app->invoke("open_server_folder").ok);
    ASSERT_EQ(app->shell().revealed().size(), 1u);
    EXPECT_EQ(app->shell().revealed()[0], box.path() / "servers" / "alpha");
    app->shell().fail_reveal_with("no file manager");
    EXPECT_EQ(app->invoke("open_server_folder").error, "no file manager");
}

TEST_F(Registry, SetServerIcon)
{
    seed({ alpha, beta }, {}, 1);
    relay.on("PATCH", "/api/servers/2", [](HttpFake::Request const&) {
        auto changed = beta;
        changed.icon = "leaf:green";
        return HttpFake::Response::json(record_json(changed));
    });
    ASSERT_TRUE(app->invoke("set_server_icon", { { "id", 2 }, { "icon", "leaf:green" } }).ok);
    auto sent = relay.requests_to("/api/servers/2");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"name":null,"icon":"leaf:green"})");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(with_state([](CoreState& s) { return s.remote_servers[1].icon; }), "leaf:green");

    relay.on("PATCH", "/api/servers/1", HttpFake::Response::json({ { "message", "권한이 없어요" } }, 403));
    EXPECT_EQ(app->invoke("set_server_icon", { { "id", 1 }, { "icon", "" } }).error, "권한이 없어요");
    EXPECT_EQ(with_state([](CoreState& s) { return s.remote_servers[0].icon; }), "flame:orange");
}

TEST_F(Registry, DeleteMovesTheFolderAndSelectsTheFirstRemaining)
{
    seed({ alpha, beta }, { 1, 2 }, 2);
    relay.on("DELETE", "/api/servers/2", HttpFake::Response::json(json::object()));
    auto before
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto r = app->invoke("delete_server", { { "id", 2 } });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(fs::exists(box.path() / "servers" / "beta"));
    std::vector<fs::path> archived;
    for (auto const& e : fs::directory_iterator(box.path() / "servers" / "_deleted"))
        archived.push_back(e.path().filename());
    ASSERT_EQ(archived.size(), 1u);
    auto name = archived[0].string();
    ASSERT_TRUE(name.starts_with("beta-"));
    EXPECT_GE(std::stoll(name.substr(5)), before);
    EXPECT_TRUE(fs::exists(box.path() / "servers" / "_deleted" / name / "tarnwick.json"));
    with_state([](CoreState& s) {
        EXPECT_EQ(s.selected_id, 1);
        EXPECT_EQ(s.remote_servers.size(), 1u);
        EXPECT_EQ(s.servers.size(), 1u);
        return 0;
    });

    // Not installed here: only the record and list entries go; the last one leaves nothing selected.
    relay.on("DELETE", "/api/servers/1", HttpFake::Response::json(json::object()));
    fs::remove_all(box.path() / "servers" / "alpha");
    ASSERT_TRUE(app->invoke("delete_server", { { "id", 1 } }).ok);
    EXPECT_EQ(with_state([](CoreState& s) { return s.selected_id; }), std::nullopt);
}

TEST_F(Registry, DeleteHoldsTheGuardUntilTheFolderHasMoved)
{
    seed({ alpha }, { 1 }, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    // Whatever happens below, the relay's answer is let go, so the fake's thread can end.
    std::unique_ptr<void, std::function<void(void*)>> let_go(reinterpret_cast<void*>(1), [&](void*) {
        try {
            release.set_value();
        } catch (...) {
        }
    });
    relay.on("DELETE", "/api/servers/1", [released](HttpFake::Request const&) {
        released.wait();
        return HttpFake::Response::json(json::object());
    });
    std::promise<CommandReply> deleted;
    dispatch_command(
        app->app(), "delete_server", { { "id", 1 } }, [&deleted](CommandReply r) { deleted.set_value(std::move(r)); });
    ASSERT_TRUE(wait_for([&] { return relay.requests_to("/api/servers/1").size() == 1; }));

    // While the relay call runs, the server whose folder is about to move cannot start, and no other deletion or
    // creation begins.
    EXPECT_EQ(app->invoke("start_server").error, "백업 같은 다른 작업이 끝난 뒤에 켜 주세요");
    EXPECT_EQ(app->invoke("delete_server", { { "id", 1 } }).error, "서버를 만드는 중에는 삭제할 수 없어요");
    release.set_value();
    EXPECT_TRUE(deleted.get_future().get().ok);
    EXPECT_FALSE(with_state([](CoreState& s) { return s.busy; }));
    EXPECT_TRUE(fs::exists(box.path() / "servers" / "_deleted"));
}

TEST_F(Registry, DeleteRefusals)
{
    seed({ alpha }, { 1 }, 1, ServerStatus::Running);
    EXPECT_EQ(app->invoke("delete_server", { { "id", 1 } }).error, "켜져 있는 서버를 끈 뒤에 삭제해 주세요");
    seed({ alpha }, { 1 }, 1, ServerStatus::Idle, true);
    EXPECT_EQ(app->invoke("delete_server", { { "id", 1 } }).error, "서버를 만드는 중에는 삭제할 수 없어요");
    seed({ alpha }, { 1 }, 1);
    EXPECT_EQ(app->invoke("delete_server", { { "id", 7 } }).error, "없는 서버예요");
    relay.on("DELETE", "/api/servers/1", HttpFake::Response::text("", 204));
    EXPECT_EQ(app->invoke("delete_server", { { "id", 1 } }).error,
        "중계 서버의 응답 형식이 달라요. 런처를 업데이트해 주세요");
    EXPECT_TRUE(fs::exists(box.path() / "servers" / "alpha" / "tarnwick.json"));
    EXPECT_EQ(with_state([](CoreState& s) { return s.remote_servers.size(); }), 1u);
    EXPECT_FALSE(with_state([](CoreState& s) { return s.busy; }));
    EXPECT_TRUE(relay.requests().size() == 1u);
}

TEST_F(Registry, DeleteNeverUsesAnUnsafeSlugFromTheRelay)
{
    // A record whose slug walks out of the servers folder must not move anything.
    box.write("victim/keep.txt", "x");
    seed({ RemoteServer { 5, "../victim", "Bad", "", "x" } }, {}, 5);
    relay.on("DELETE", "/api/servers/5", HttpFake::Response::json(json::object()));
    ASSERT_TRUE(app->invoke("delete_server", { { "id", 5 } }).ok);
    EXPECT_TRUE(fs::exists(box.path() / "victim" / "keep.txt"));
    EXPECT_FALSE(fs::exists(box.path() / "servers" / "_deleted"));
}

// A server folder that is a link (the server kept on another disk) is archived as a link that still leads
// there from `_deleted`; the files it leads to are neither moved nor changed. A link to a folder that is gone
// keeps its place, so the folder is found again when its disk comes back.
TEST_F(Registry, DeleteKeepsALinkedFolderReachable)
{
    RemoteServer const gamma { 3, "gamma", "Gamma", "", "gamma.relay.test" };
    RemoteServer const delta { 4, "delta", "Delta", "", "delta.relay.test" };
    box.write("disk/beta/world/level.dat", "beta level");
    box.write("disk/gamma/world/level.dat", "gamma level");
    fs::create_directories(box / "servers");
    fs::create_symlink("../disk/beta", box / "servers/beta");
    fs::create_symlink(box / "disk/gamma", box / "servers/gamma");
    fs::create_symlink("../disk/delta", box / "servers/delta");
    seed({ alpha, beta, gamma, delta }, { 1, 2, 3 }, 1);
    auto const beta_record = text_or_missing(box / "disk/beta/tarnwick.json");

    struct Case {
        RemoteServer record;
        fs::path leads_to;
    };
    for (auto const& [record, leads_to] :
        { Case { beta, box / "disk/beta" }, Case { gamma, box / "disk/gamma" }, Case { delta, box / "disk/delta" } }) {
        auto path = "/api/servers/" + std::to_string(record.id);
        relay.on("DELETE", path, HttpFake::Response::json(json::object()));
        auto r = app->invoke("delete_server", { { "id", record.id } });
        ASSERT_TRUE(r.ok) << record.slug << ": " << r.error;
        EXPECT_FALSE(fs::exists(fs::symlink_status(box / "servers" / record.slug))) << record.slug;
        std::vector<fs::path> archived;
        for (auto const& e : fs::directory_iterator(box / "servers/_deleted"))
            if (e.path().filename().string().starts_with(record.slug + "-"))
                archived.push_back(e.path());
        ASSERT_EQ(archived.size(), 1u) << record.slug;
        ASSERT_TRUE(fs::is_symlink(archived[0])) << record.slug;
        EXPECT_TRUE(fs::read_symlink(archived[0]).is_absolute()) << record.slug;
        // It leads where the server's link led: the same folder, or the same place for one that is gone.
        fs::create_directories(leads_to);
        EXPECT_TRUE(fs::equivalent(archived[0], leads_to)) << record.slug;
    }
    EXPECT_EQ(text_or_missing(box / "disk/beta/world/level.dat"), "beta level");
    EXPECT_EQ(text_or_missing(box / "disk/beta/tarnwick.json"), beta_record);
    EXPECT_EQ(text_or_missing(box / "disk/gamma/world/level.dat"), "gamma level");
}

// Archive names carry the second of the deletion: a name already taken in `_deleted` (the same slug deleted
// twice in one second, or a folder the user put there) is never replaced; the folder takes the next free second.
TEST_F(Registry, DeleteNeverReplacesAnArchivedFolder)
{
    seed({ alpha }, { 1 }, 1);
    box.write("servers/alpha/world/level.dat", "newest");
    auto now
        = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Every name for the next minute is taken: folders with files, empty folders and plain files.
    std::map<std::string, std::string> taken;
    for (auto s = now - 1; s < now + 60; ++s) {
        auto name = "alpha-" + std::to_string(s);
        switch (s % 3) {
        case 0:
            box.write("servers/_deleted/" + name + "/world/level.dat", name);
            taken[name] = name;
            break;
        case 1:
            fs::create_directories(box / "servers/_deleted" / name);
            taken[name] = "(empty)";
            break;
        default:
            box.write("servers/_deleted/" + name, name);
            taken[name] = "(file) " + name;
        }
    }
    relay.on("DELETE", "/api/servers/1", HttpFake::Response::json(json::object()));
    auto r = app->invoke("delete_server", { { "id", 1 } });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(fs::exists(box / "servers/alpha"));
    std::map<std::string, std::string> found;
    for (auto const& e : fs::directory_iterator(box / "servers/_deleted")) {
        auto name = e.path().filename().string();
        if (fs::is_regular_file(e.path()))
            found[name] = "(file) " + text_or_missing(e.path());
        else if (fs::exists(e.path() / "world/level.dat"))
            found[name] = text_or_missing(e.path() / "world/level.dat");
        else
            found[name] = fs::is_empty(e.path()) ? "(empty)" : "(other)";
    }
    auto expected = taken;
    expected["alpha-" + std::to_string(now + 60)] = "newest";
    EXPECT_EQ(found, expected);
}

// A server folder moves one level deeper into `_deleted`: its relative links that lead out of it (a world's data
// packs shared from beside the servers, mods kept on a disk that is not there now) still lead to the same
// places from the archive; links within the folder keep their text, and what the links lead to is unchanged.
TEST_F(Registry, DeleteKeepsTheFoldersOwnLinksLeadingWhereTheyDid)
{
    seed({ alpha }, { 1 }, 1);
    box.write("shared/packs/pack.mcmeta", "pack");
    box.write("servers/alpha/plugins/map.jar", "map");
    box.write("servers/alpha/world/level.dat", "level");
    fs::create_symlink("../../../shared/packs", box / "servers/alpha/world/datapacks");
    fs::create_symlink("../plugins", box / "servers/alpha/world/inside");
    fs::create_symlink("../../disk/mods", box / "servers/alpha/mods");
    fs::create_symlink(box / "shared", box / "servers/alpha/absolute");
    relay.on("DELETE", "/api/servers/1", HttpFake::Response::json(json::object()));
    auto r = app->invoke("delete_server", { { "id", 1 } });
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<fs::path> archived;
    for (auto const& e : fs::directory_iterator(box / "servers/_deleted"))
        archived.push_back(e.path());
    ASSERT_EQ(archived.size(), 1u);
    auto const& moved = archived[0];
    EXPECT_TRUE(fs::equivalent(moved / "world/datapacks", box / "shared/packs"));
    EXPECT_EQ(fs::read_symlink(moved / "world/inside"), "../plugins");
    EXPECT_TRUE(fs::equivalent(moved / "world/inside", moved / "plugins"));
    EXPECT_EQ(fs::read_symlink(moved / "absolute"), box / "shared");
    fs::create_directories(box / "disk/mods");
    EXPECT_TRUE(fs::equivalent(moved / "mods", box / "disk/mods"));
    EXPECT_EQ(text_or_missing(box / "shared/packs/pack.mcmeta"), "pack");
    EXPECT_EQ(text_or_missing(moved / "world/level.dat"), "level");
    // No temporary link is left behind.
    for (auto const& e : fs::recursive_directory_iterator(moved))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tarnwick-")) << e.path();
}

// The folder's own links are made again only once it has moved: a move that fails (every archive name taken, or
// `_deleted` on another file system, where a folder cannot be renamed to) leaves every link with its text, byte
// for byte, and the folder where it was.
TEST_F(Registry, DeleteThatCannotMoveTheFolderLeavesItsLinksAsTheyWere)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    std::vector<Case> cases { { "every archive name taken", [&] {
                                   auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                                  .count();
                                   for (auto s = now; s <= now + 1010; ++s)
                                       fs::create_directories(
                                           box / "servers/_deleted" / ("alpha-" + std::to_string(s)));
                               } } };
    // A folder on another file system, when this machine has one (the shared-memory one on Linux).
    std::string other_disk = "/dev/shm/tarnwick-test-XXXXXX";
    struct stat here {
    }, there {};
    if (::stat(box.path().c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 && here.st_dev != there.st_dev
        && ::mkdtemp(other_disk.data())) {
        cases.push_back({ "_deleted on another file system", [&] {
                             fs::create_directories(box / "servers");
                             fs::create_directory_symlink(other_disk, box / "servers/_deleted");
                         } });
    } else {
        other_disk.clear();
    }
    std::shared_ptr<void> remove_other_disk(nullptr, [&](void*) {
        std::error_code ignored;
        if (!other_disk.empty())
            fs::remove_all(other_disk, ignored);
    });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(box / "servers");
        seed({ alpha }, { 1 }, 1);
        box.write("shared/packs/pack.mcmeta", "pack");
        box.write("servers/alpha/world/level.dat", "level");
        fs::create_symlink("../../../shared/packs", box / "servers/alpha/world/datapacks");
        fs::create_symlink("../../disk/mods", box / "servers/alpha/mods");
        fs::create_symlink("../world", box / "servers/alpha/plugins");
        c.arrange();
        auto before = file_tree(box / "servers/alpha");
        relay.on("DELETE", "/api/servers/1", HttpFake::Response::json(json::object()));
        EXPECT_EQ(app->invoke("delete_server", { { "id", 1 } }).error,
            "서버 폴더를 보관함으로 옮기지 못했어요. 폴더를 연 프로그램이 있으면 닫아 주세요");
        EXPECT_EQ(file_tree(box / "servers/alpha"), before);
        EXPECT_EQ(fs::read_symlink(box / "servers/alpha/world/datapacks").string(), "../../../shared/packs");
        EXPECT_FALSE(with_state([](CoreState& s) { return s.busy; }));
    }
}

namespace {

// An answer held back until the test lets it go; let go at the latest when the hold ends, so the fake's thread
// can finish.
struct Hold {
    enum class Made { WhenAsked, WhenLetGo };
    explicit Hold(Made m)
        : made(m)
    {
    }
    ~Hold() { let_go(); }
    void let_go()
    {
        std::lock_guard lk(mutex);
        if (!gone) {
            gone = true;
            promise.set_value();
        }
    }
    Made const made;
    std::mutex mutex;
    bool gone { false };
    std::promise<void> promise;
    std::shared_future<void> released { promise.get_future().share() };
    std::promise<void> asked_promise;
    std::shared_future<void> asked { asked_promise.get_future().share() };
};

// A relay that keeps the account's records as a real one does (a create adds one, a delete removes it) and holds
// its answers to "/api/servers" as the test asks, with a core started on a stored session, so the start-up sync
// and the commands meet in every order.
struct RecordsAndSync : ::testing::Test {
    Sandbox box;
    HttpFake relay;
    FakeDownloads downloads;
    std::mutex mutex;
    std::vector<RemoteServer> on_relay { alpha, beta };
    bool list_first_twice { false };
    std::deque<std::shared_ptr<Hold>> holds; // taken in order by the next "/api/servers" requests
    std::function<void()> on_create; // runs in the relay's create, after the record exists there
    std::optional<TestApp> app;
    std::vector<std::shared_ptr<Hold>> all_holds; // last, so they are let go first

    RemoteServer const created { 41, "survival", "Survival", "flame:orange", "survival.relay.test" };

    void SetUp() override
    {
        relay.on("GET", "/api/config",
            HttpFake::Response::json(
                { { "domain", "relay.test" }, { "tunnelHost", "tunnel.relay.test" }, { "tunnelPort", 7000 } }));
        relay.on("GET", "/api/me",
            HttpFake::Response::json({ { "id", 7 }, { "username", "alice" }, { "status", "approved" },
                { "isAdmin", false }, { "maxServers", 10 } }));
        relay.on("GET", "/api/servers", [this](HttpFake::Request const&) {
            std::shared_ptr<Hold> hold;
            {
                std::lock_guard lk(mutex);
                if (!holds.empty()) {
                    hold = holds.front();
                    holds.pop_front();
                }
            }
            auto listed = records();
            bool twice = false;
            {
                std::lock_guard lk(mutex);
                twice = list_first_twice;
            }
            if (hold) {
                hold->asked_promise.set_value();
                hold->released.wait();
                if (hold->made == Hold::Made::WhenLetGo)
                    listed = records();
            }
            json out = json::array();
            for (auto const& r : listed)
                out.push_back(record_json(r));
            if (twice && !listed.empty())
                out.push_back(record_json(listed.front()));
            return HttpFake::Response::json(out);
        });
        relay.on("POST", "/api/servers", [this](HttpFake::Request const&) {
            {
                std::lock_guard lk(mutex);
                on_relay.push_back(created);
            }
            if (on_create)
                on_create();
            return HttpFake::Response::json(record_json(created));
        });
        // A change of name or icon; the member left as it is comes as null.
        relay.on_prefix("PATCH", "/api/servers/", [this](HttpFake::Request const& r) {
            auto id = std::stoll(r.path.substr(std::string("/api/servers/").size()));
            auto body = json::parse(r.body);
            std::lock_guard lk(mutex);
            auto it
                = std::find_if(on_relay.begin(), on_relay.end(), [id](auto const& record) { return record.id == id; });
            if (it == on_relay.end())
                return HttpFake::Response::json({ { "message", "no such server" } }, 404);
            if (body["name"].is_string())
                it->name = body["name"];
            if (body["icon"].is_string())
                it->icon = body["icon"];
            return HttpFake::Response::json(record_json(*it));
        });
        relay.on_prefix("DELETE", "/api/servers/", [this](HttpFake::Request const& r) {
            auto id = std::stoll(r.path.substr(std::string("/api/servers/").size()));
            std::lock_guard lk(mutex);
            std::erase_if(on_relay, [id](auto const& record) { return record.id == id; });
            return HttpFake::Response::json(json::object());
        });
        downloads.add_paper("1.21.4", 21, {}, 1);
        place_fake_java(box.path(), 21);
        store_session_token(box.path());
    }

    std::vector<RemoteServer> records()
    {
        std::lock_guard lk(mutex);
        return on_relay;
    }

    std::shared_ptr<Hold> hold_next_answer(Hold::Made made)
    {
        auto hold = std::make_shared<Hold>(made);
        std::lock_guard lk(mutex);
        holds.push_back(hold);
        all_holds.push_back(hold);
        return hold;
    }

    ~RecordsAndSync() override
    {
        for (auto const& hold : all_holds)
            hold->let_go();
    }

    void start() { app.emplace(box.path(), relay.base(), downloads.endpoints()); }

    CommandReply create()
    {
        return app->invoke("create_server",
            { { "name", "Survival" }, { "slug", "survival" }, { "icon", "flame:orange" }, { "kind", "paper" },
                { "version", "1.21.4" }, { "memoryMb", 2048 }, { "eula", true } });
    }

    std::size_t states() { return app->shell().events_named("state").size(); }

    // An account sync through the command, answered when the relay answers.
    std::future<CommandReply> refresh()
    {
        auto reply = std::make_shared<std::promise<CommandReply>>();
        dispatch_command(
            app->app(), "refresh_account", json::object(), [reply](CommandReply r) { reply->set_value(std::move(r)); });
        return reply->get_future();
    }

    // The list the user sees holds every server of the relay once, and nothing else.
    void expect_the_relays_servers_once(std::optional<std::int64_t> selected)
    {
        auto snapshot = app->invoke("get_snapshot").value;
        std::multiset<std::int64_t> shown;
        for (auto const& v : snapshot["servers"])
            shown.insert(v["id"].get<std::int64_t>());
        std::multiset<std::int64_t> expected;
        for (auto const& r : records())
            expected.insert(r.id);
        EXPECT_EQ(shown, expected) << snapshot["servers"].dump();
        if (selected)
            EXPECT_EQ(snapshot["selectedId"], *selected);
    }
};

} // namespace

// A create sent while the start-up sync's requests are in flight, for each order of the sync's answer and the
// create: the relay made the answer before or after it created the record, and the core applied it before or
// after the create's own update.
TEST_F(RecordsAndSync, ACreateDuringTheStartUpSyncShowsEachServerOnce)
{
    struct Case {
        std::string name;
        Hold::Made made;
        bool applied_before_the_create;
    };
    std::vector<Case> const cases {
        { "answer made before, applied before", Hold::Made::WhenAsked, true },
        { "answer made before, applied after", Hold::Made::WhenAsked, false },
        { "answer made after, applied before", Hold::Made::WhenLetGo, true },
        { "answer made after, applied after", Hold::Made::WhenLetGo, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        app.reset();
        fs::remove_all(box.path() / "servers");
        {
            std::lock_guard lk(mutex);
            on_relay = { alpha, beta };
        }
        auto hold = hold_next_answer(c.made);
        on_create = nullptr;
        if (c.applied_before_the_create && c.made == Hold::Made::WhenLetGo) {
            // The relay lets the sync's answer go once it holds the new record, and answers the create only after
            // the core has applied that answer (the sync's one `state` event).
            on_create = [this, hold] {
                hold->let_go();
                EXPECT_TRUE(wait_for([&] { return states() >= 1; }));
            };
        }
        start();
        ASSERT_EQ(hold->asked.wait_for(hang_guard()), std::future_status::ready);
        if (c.applied_before_the_create && c.made == Hold::Made::WhenAsked) {
            hold->let_go();
            ASSERT_TRUE(wait_for([&] { return states() >= 1; }));
        }
        auto r = create();
        ASSERT_TRUE(r.ok) << r.error;
        if (!c.applied_before_the_create) {
            hold->let_go();
            ASSERT_TRUE(wait_for([&] { return states() >= 2; }));
        }
        expect_the_relays_servers_once(created.id);
    }
}

// Two syncs in flight, the older answering last, with a server created here and one created elsewhere while they
// ran; a delete during a sync; a relay answer that lists a server twice.
TEST_F(RecordsAndSync, NoSyncAnswerBringsBackOrDropsAServer)
{
    {
        SCOPED_TRACE("two syncs, the older one answering last");
        auto first = hold_next_answer(Hold::Made::WhenAsked);
        start();
        ASSERT_EQ(first->asked.wait_for(hang_guard()), std::future_status::ready);
        ASSERT_TRUE(create().ok);
        {
            std::lock_guard lk(mutex);
            on_relay.push_back({ 9, "gamma", "Gamma", "", "gamma.relay.test" });
        }
        ASSERT_TRUE(refresh().get().ok);
        first->let_go();
        ASSERT_TRUE(wait_for([&] { return states() >= 3; }));
        expect_the_relays_servers_once(created.id);
    }
    {
        SCOPED_TRACE("a delete while a sync's answer is held");
        auto held = hold_next_answer(Hold::Made::WhenAsked);
        auto refreshed = refresh();
        ASSERT_EQ(held->asked.wait_for(hang_guard()), std::future_status::ready);
        auto deleted = app->invoke("delete_server", { { "id", beta.id } });
        ASSERT_TRUE(deleted.ok) << deleted.error;
        held->let_go();
        ASSERT_TRUE(refreshed.get().ok);
        expect_the_relays_servers_once(created.id);
    }
    {
        SCOPED_TRACE("the relay lists a server twice");
        {
            std::lock_guard lk(mutex);
            list_first_twice = true;
        }
        ASSERT_TRUE(refresh().get().ok);
        expect_the_relays_servers_once(created.id);
    }
}

// A rename through the settings and an icon change made while a sync's requests are in flight: the relay made the
// sync's answer before them, so it still carries the old name and icon, and the list keeps the new ones over it.
TEST_F(RecordsAndSync, ARenameAndAnIconChangeDuringASyncOutliveItsAnswer)
{
    server::ServerConfig installed;
    installed.id = alpha.id;
    installed.slug = alpha.slug;
    installed.name = alpha.name;
    installed.version = "1.21.4";
    installed.java_major = 21;
    installed.memory_mb = 2048;
    ASSERT_TRUE(server::save_server_config(box.path(), installed));
    start();
    ASSERT_TRUE(wait_for([&] { return states() >= 1; }));
    auto selected = app->invoke("select_server", { { "id", alpha.id } });
    ASSERT_TRUE(selected.ok) << selected.error;

    auto held = hold_next_answer(Hold::Made::WhenAsked);
    auto refreshed = refresh();
    ASSERT_TRUE(wait_for([&] { return held->asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto renamed = app->invoke("save_settings",
        { { "settings",
            { { "name", "Alpha Prime" }, { "difficulty", "easy" }, { "gamemode", "survival" }, { "maxPlayers", 20 },
                { "whitelist", false }, { "memoryMb", 2048 } } } });
    ASSERT_TRUE(renamed.ok) << renamed.error;
    auto icon = app->invoke("set_server_icon", { { "id", beta.id }, { "icon", "gem:blue" } });
    ASSERT_TRUE(icon.ok) << icon.error;
    held->let_go();
    ASSERT_TRUE(refreshed.get().ok);

    auto const snapshot = app->invoke("get_snapshot").value;
    std::vector<std::tuple<std::int64_t, std::string, std::string>> shown;
    for (auto const& v : snapshot["servers"])
        shown.emplace_back(v["id"], v["name"], v["icon"]);
    decltype(shown) const expected { { alpha.id, "Alpha Prime", alpha.icon }, { beta.id, beta.name, "gem:blue" } };
    EXPECT_EQ(shown, expected);
}
