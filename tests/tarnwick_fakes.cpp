// The tests' loopback stand-ins for the outside services, as one program, so that the window (or the test host)
// can be tried by hand or driven by a script without any network: the relay's account API with one approved
// account, its tunnel, the download services with a few versions, and a Java catalogue whose runtime is the fake
// game server.
//
//   tarnwick-fakes --dir DIR [--username NAME] [--password TEXT] [--token T] [--server]
//
// Writes DIR/endpoints.json (the endpoints file of the test host; the window reads it through
// TARNWICK_ENDPOINTS_FILE) and prints "relay BASE" and then "ready" on standard output. `--token` also accepts T
// as a signed-in session of the account (for a data folder whose account.json holds it); `--server` gives the
// account the server "friends" (id 100). Runs until SIGTERM or SIGINT.

#include "fakes/fake_downloads.hpp"
#include "fakes/fake_relay.hpp"
#include "install/download.hpp"
#include "support/archive_builder.hpp"
#include "util/fs.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace tarnwick::test {

namespace {

    using Request = HttpFake::Request;
    using Response = HttpFake::Response;

    struct Options {
        fs::path dir;
        std::string username { "steve" };
        std::string password { "password1" };
        std::string token;
        bool server { false };
    };

    // The relay's account records: one approved account, its sessions and its servers.
    class Accounts {
    public:
        explicit Accounts(Options const& options)
            : m_username(options.username)
            , m_password(options.password)
        {
            if (!options.token.empty())
                m_sessions.emplace(options.token);
            if (options.server)
                m_servers.push_back({ { "id", 100 }, { "slug", "friends" }, { "name", "친구들 서버" },
                    { "icon", "flame:orange" }, { "address", "friends.play.test" } });
        }

        void route(HttpFake& api, account::RelayInfo const& relay)
        {
            api.on("GET", "/api/config",
                Response::json({ { "domain", relay.domain }, { "tunnelHost", relay.tunnel_host },
                    { "tunnelPort", relay.tunnel_port } }));
            api.on("POST", "/api/login", [this](Request const& r) { return login(r); });
            api.on("POST", "/api/logout", [this](Request const& r) {
                std::lock_guard lock(m_mutex);
                m_sessions.erase(bearer(r));
                return Response::json(json::object());
            });
            api.on("GET", "/api/me", [this](Request const& r) { return signed_in(r, [this] { return user(); }); });
            api.on("GET", "/api/servers",
                [this](Request const& r) { return signed_in(r, [this] { return Response::json(m_servers); }); });
            api.on(
                "POST", "/api/servers", [this](Request const& r) { return signed_in(r, [&] { return create(r); }); });
            api.on_prefix("DELETE", "/api/servers/",
                [this](Request const& r) { return signed_in(r, [&] { return remove(r); }); });
            api.on_prefix(
                "PATCH", "/api/servers/", [this](Request const& r) { return signed_in(r, [&] { return rename(r); }); });
        }

    private:
        static std::string bearer(Request const& r)
        {
            auto header = r.header("authorization");
            return header.starts_with("Bearer ") ? header.substr(7) : std::string();
        }

        static Response refusal(int status, std::string const& message)
        {
            return Response::json({ { "message", message } }, status);
        }

        Response user() const
        {
            return Response::json({ { "id", 1 }, { "username", m_username }, { "status", "approved" },
                { "isAdmin", false }, { "maxServers", 3 } });
        }

        template <typename F> Response signed_in(Request const& r, F answer)
        {
            std::lock_guard lock(m_mutex);
            if (!m_sessions.contains(bearer(r)))
                return refusal(401, "로그인이 필요해요");
            return answer();
        }

        Response login(Request const& r)
        {
            auto body = json::parse(r.body, nullptr, false);
            if (!body.is_object() || body.value("username", "") != m_username
                || body.value("password", "") != m_password)
                return refusal(401, "아이디 또는 비밀번호가 맞지 않아요");
            std::lock_guard lock(m_mutex);
            auto token = "session-" + std::to_string(++m_next_session);
            m_sessions.emplace(token);
            return Response::json({ { "token", token }, { "user", json::parse(user().body) } });
        }

        Response create(Request const& r)
        {
            auto body = json::parse(r.body, nullptr, false);
            if (!body.is_object() || !body["slug"].is_string() || !body["name"].is_string())
                return refusal(400, "잘못된 요청이에요");
            std::string slug = body["slug"];
            for (auto const& s : m_servers)
                if (s["slug"] == slug)
                    return refusal(409, "이미 쓰고 있는 주소예요");
            json record = { { "id", m_next_server++ }, { "slug", slug }, { "name", body["name"] },
                { "icon", body.value("icon", "") }, { "address", slug + ".play.test" } };
            m_servers.push_back(record);
            return Response::json(record);
        }

        json* find(Request const& r)
        {
            auto id = r.path.substr(std::string("/api/servers/").size());
            for (auto& s : m_servers)
                if (std::to_string(s["id"].get<long>()) == id)
                    return &s;
            return nullptr;
        }

        Response remove(Request const& r)
        {
            auto* s = find(r);
            if (!s)
                return refusal(404, "서버를 찾을 수 없어요");
            m_servers.erase(m_servers.begin() + (s - m_servers.data()));
            return Response::json(json::object());
        }

        Response rename(Request const& r)
        {
            auto* s = find(r);
            if (!s)
                return refusal(404, "서버를 찾을 수 없어요");
            auto body = json::parse(r.body, nullptr, false);
            for (auto key : { "name", "icon" })
                if (body.is_object() && body[key].is_string())
                    (*s)[key] = body[key];
            return Response::json(*s);
        }

        std::string m_username;
        std::string m_password;
        std::mutex m_mutex;
        std::set<std::string> m_sessions;
        std::vector<json> m_servers;
        long m_next_session { 0 };
        long m_next_server { 101 };
    };

    // Versions to choose from in the create dialog, and a Java catalogue whose runtime is the fake game server.
    void stock(FakeDownloads& downloads)
    {
        for (auto version : { "1.20.6", "1.21.1", "1.21.4" }) {
            downloads.add_game_version(version, 21);
            downloads.add_paper(version, 21, {}, 100);
        }
        auto fake_java = read_file(TARNWICK_FAKE_JAVA_PATH);
        if (!fake_java)
            throw std::runtime_error("the fake Java runtime cannot be read: " + fake_java.failure().diagnostic());
        auto archive = tar_gz_bytes({ { "jre/bin/java", *fake_java, ArchiveEntry::Kind::File, 0755 } });
        auto link = downloads.http.base() + "/jre.tar.gz";
        auto sum = install::hex_digest(install::ChecksumKind::Sha256, archive);
        auto listing = Response::json(
            json::array({ { { "binary", { { "package", { { "checksum", sum }, { "link", link } } } } } } }));
        downloads.http.on_prefix("GET", "/v3/assets/", [listing](Request const&) { return listing; });
        downloads.http.on("GET", "/jre.tar.gz", Response::text(archive, 200, "application/gzip"));
    }

    json endpoints_file(Endpoints const& e)
    {
        return { { "mojang", e.mojang }, { "paper", e.paper }, { "purpur", e.purpur }, { "fabric", e.fabric },
            { "forgeFiles", e.forge_files }, { "forgeMaven", e.forge_maven }, { "neoforgeMaven", e.neoforge_maven },
            { "adoptium", e.adoptium } };
    }

    int usage()
    {
        std::cerr << "usage: tarnwick-fakes --dir DIR [--username NAME] [--password TEXT] [--token T] [--server]\n";
        return 2;
    }

    std::atomic<bool> g_stop { false };

} // namespace

int run(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--dir")
            options.dir = value();
        else if (a == "--username")
            options.username = value();
        else if (a == "--password")
            options.password = value();
        else if (a == "--token")
            options.token = value();
        else if (a == "--server")
            options.server = true;
        else
            return usage();
    }
    if (options.dir.empty())
        return usage();

    FakeRelay relay;
    Accounts accounts(options);
    accounts.route(relay.api(), relay.relay_info());
    FakeDownloads downloads;
    stock(downloads);

    fs::create_directories(options.dir);
    auto file = options.dir / "endpoints.json";
    if (auto written = write_file_atomic(file, endpoints_file(downloads.endpoints()).dump(2)); !written) {
        std::cerr << "tarnwick-fakes: " << written.failure().diagnostic() << "\n";
        return 1;
    }
    std::printf("relay %s\nready\n", relay.api_base().c_str());
    std::fflush(stdout);

    // Ends on a signal; the fakes' own threads serve meanwhile.
    std::signal(SIGTERM, [](int) { g_stop = true; });
    std::signal(SIGINT, [](int) { g_stop = true; });
    while (!g_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

} // namespace tarnwick::test

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    return tarnwick::test::run(argc, argv);
}
