// The tests' loopback stand-ins for the outside services, as one program, so that the window (or the test host)
// can be tried by hand or driven by a script without any network: the relay's account API with one approved
// account, its tunnel (with the relay's keep-alive), the download services with a few versions of every server
// kind, a Java catalogue whose runtime is the fake game server, the content catalogue with a few projects of each
// category, and a release manifest that offers nothing newer.
//
//   tarnwick-fakes --dir DIR [--username NAME] [--password TEXT] [--token T] [--server]
//
// Writes DIR/endpoints.json (the endpoints file of the test host; the window reads it through
// TARNWICK_ENDPOINTS_FILE) and prints "relay BASE" and then "ready" on standard output. `--token` also accepts T
// as a signed-in session of the account (for a data folder whose account.json holds it); `--server` gives the
// account the server "friends" (id 100). Runs until SIGTERM or SIGINT.

#include "fakes/fake_downloads.hpp"
#include "fakes/fake_modrinth.hpp"
#include "fakes/fake_relay.hpp"
#include "install/download.hpp"
#include "support/archive_builder.hpp"
#include "util/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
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
            api.on("POST", "/api/password", [this](Request const& r) { return change_password(r); });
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

        // A new session of the account, as login and a password change answer it; called with the lock held.
        Response new_session()
        {
            auto token = "session-" + std::to_string(++m_next_session);
            m_sessions.emplace(token);
            return Response::json({ { "token", token }, { "user", json::parse(user().body) } });
        }

        Response login(Request const& r)
        {
            auto body = json::parse(r.body, nullptr, false);
            std::lock_guard lock(m_mutex);
            if (!body.is_object() || body.value("username", "") != m_username
                || body.value("password", "") != m_password)
                return refusal(401, "아이디 또는 비밀번호가 맞지 않아요");
            return new_session();
        }

        static std::size_t code_points(std::string const& text)
        {
            return static_cast<std::size_t>(std::count_if(
                text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
        }

        // The new password takes effect and every session ends (other PCs sign in again); the caller gets a new
        // one.
        Response change_password(Request const& r)
        {
            auto body = json::parse(r.body, nullptr, false);
            std::lock_guard lock(m_mutex);
            if (!m_sessions.contains(bearer(r)))
                return refusal(401, "로그인이 필요해요");
            if (!body.is_object() || !body["current"].is_string() || !body["new"].is_string())
                return refusal(400, "잘못된 요청이에요");
            if (body["current"] != m_password)
                return refusal(400, "현재 비밀번호가 맞지 않아요");
            std::string next = body["new"];
            if (code_points(next) < 8)
                return refusal(400, "비밀번호는 8자 이상이어야 해요");
            m_password = std::move(next);
            m_sessions.clear();
            return new_session();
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

    // The installer jar of a mod loader: the fake Java runtime runs it as its own script, which writes the
    // argument file a real installer leaves, so the server starts from it.
    std::string loader_installer(std::string const& group, std::string const& full_version)
    {
        json files = { { "libraries/" + group + "/" + full_version + "/unix_args.txt", "-cp libraries/fake.jar\n" } };
        return json { { "mode", "ok" }, { "files", files } }.dump();
    }

    // Versions of every kind to choose from in the create dialog, each of which installs (the fake game server
    // runs whatever jar is placed), and a Java catalogue whose runtime is the fake game server.
    void stock(FakeDownloads& downloads)
    {
        // Newest first, as the services list them (the manifest and Paper's groups are shown in their order).
        for (auto version : { "1.21.4", "1.21.1", "1.20.6" }) {
            downloads.add_game_version(version, 21);
            downloads.add_paper(version, 21, {}, 100);
        }
        // Each add_paper lists only its own version.
        downloads.http.on("GET", "/v3/projects/paper",
            Response::json({ { "project", { { "id", "paper" }, { "name", "Paper" } } },
                { "versions", { { "1.21", { "1.21.4", "1.21.1" } }, { "1.20", { "1.20.6" } } } } }));

        for (auto version : { "1.21.1", "1.21.4" }) {
            downloads.add_purpur(version, "2400");
            downloads.add_fabric(version, "0.16.10", "1.0.1");
        }
        downloads.http.on(
            "GET", "/v2/purpur", Response::json({ { "project", "purpur" }, { "versions", { "1.21.1", "1.21.4" } } }));
        downloads.http.on("GET", "/v2/versions/game",
            Response::json(json::array({ { { "version", "25w14a" }, { "stable", false } },
                { { "version", "1.21.4" }, { "stable", true } }, { { "version", "1.21.1" }, { "stable", true } } })));

        downloads.add_forge(
            "1.21.1", "1.21.1-recommended", "52.0.40", loader_installer("net/minecraftforge/forge", "1.21.1-52.0.40"));
        downloads.add_forge(
            "1.20.6", "1.20.6-latest", "50.1.0", loader_installer("net/minecraftforge/forge", "1.20.6-50.1.0"));
        for (auto version : { "21.1.77", "21.4.120" })
            downloads.add_neoforge(version, loader_installer("net/neoforged/neoforge", version));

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

    // The release manifest: this very version, so a check finds nothing newer.
    std::string stock_update_manifest(FakeDownloads& downloads)
    {
        downloads.http.on("GET", "/tarnwick/latest.json",
            Response::json({ { "version", TARNWICK_VERSION }, { "notes", "" }, { "platforms", json::object() } }));
        return downloads.http.base() + "/tarnwick/latest.json";
    }

    struct Project {
        char const* id;
        char const* project_type; // the catalogue's: plugin, mod, datapack, resourcepack
        char const* title;
        char const* description;
        char const* author;
        std::uint64_t downloads;
        char const* file;
    };

    // A few projects of each category; plugins are offered to Paper and Purpur, mods to the mod loaders.
    Project const projects[] = {
        { "homes-lite", "plugin", "Homes Lite", "/home 으로 저장한 집에 돌아가요", "tarn", 182000,
            "homes-lite-1.4.0.jar" },
        { "chat-colors", "plugin", "Chat Colors", "채팅에 색을 입혀요", "wick", 53000, "chat-colors-2.1.jar" },
        { "sleep-vote", "plugin", "Sleep Vote", "절반이 자면 밤이 지나가요", "moss", 9100, "sleep-vote-0.9.jar" },
        { "tree-feller", "mod", "Tree Feller", "나무 한 그루를 한 번에 베어요", "tarn", 240000, "tree-feller-3.0.jar" },
        { "light-minimap", "mod", "Light Minimap", "서버 쪽 미니맵 표시를 도와요", "reed", 76000,
            "light-minimap-1.2.jar" },
        { "more-trades", "datapack", "More Trades", "주민 거래를 늘려요", "wick", 41000, "more-trades-1.0.zip" },
        { "gentle-creepers", "datapack", "Gentle Creepers", "크리퍼가 블록을 부수지 않아요", "moss", 28000,
            "gentle-creepers-2.0.zip" },
        { "soft-light", "resourcepack", "Soft Light", "부드러운 색감의 텍스처", "reed", 130000, "soft-light-1.3.zip" },
        { "clear-glass", "resourcepack", "Clear Glass", "테두리 없는 유리", "tarn", 64000, "clear-glass-1.0.zip" },
    };

    std::string ascii_lower(std::string text)
    {
        for (auto& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    // The value of one form field of a query, decoded.
    std::string query_value(std::string_view query, std::string_view name)
    {
        while (!query.empty()) {
            auto part = query.substr(0, query.find('&'));
            auto eq = part.find('=');
            if (form_decode(part.substr(0, eq)) == name)
                return eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1));
            query.remove_prefix(std::min(query.size(), part.size() + 1));
        }
        return {};
    }

    // The "project_type:X" facet of a search, or nothing.
    std::string project_type_of(std::string const& facets)
    {
        auto parsed = json::parse(facets, nullptr, false);
        if (!parsed.is_array())
            return {};
        for (auto const& group : parsed) {
            if (!group.is_array())
                continue;
            for (auto const& facet : group) {
                if (facet.is_string() && facet.get<std::string>().starts_with("project_type:"))
                    return facet.get<std::string>().substr(std::string_view("project_type:").size());
            }
        }
        return {};
    }

    // The content catalogue: search by the project type facet and a text in the title or description, most
    // downloaded first; each project's one version lists one file on the delivery prefix, whatever the loaders
    // and game version asked.
    void stock_catalogue(FakeModrinth& catalogue)
    {
        for (auto const& p : projects) {
            auto body = std::string("fake ") + p.project_type + " " + p.title + "\n";
            catalogue.set_versions(p.id, json::array({ catalogue.version_with_file(p.file, body) }));
        }
        catalogue.http.on("GET", "/v2/search", [](Request const& r) {
            auto type = project_type_of(query_value(r.query, "facets"));
            auto text = ascii_lower(query_value(r.query, "query"));
            std::vector<Project> found;
            for (auto const& p : projects) {
                if (p.project_type == type
                    && (ascii_lower(p.title).find(text) != std::string::npos
                        || std::string(p.description).find(text) != std::string::npos))
                    found.push_back(p);
            }
            std::stable_sort(
                found.begin(), found.end(), [](auto const& a, auto const& b) { return a.downloads > b.downloads; });
            json hits = json::array();
            for (auto const& p : found)
                hits.push_back({ { "project_id", p.id }, { "title", p.title }, { "description", p.description },
                    { "icon_url", nullptr }, { "downloads", p.downloads }, { "author", p.author } });
            return Response::json({ { "hits", hits } });
        });
    }

    json endpoints_file(Endpoints const& e)
    {
        return { { "mojang", e.mojang }, { "paper", e.paper }, { "purpur", e.purpur }, { "fabric", e.fabric },
            { "forgeFiles", e.forge_files }, { "forgeMaven", e.forge_maven }, { "neoforgeMaven", e.neoforge_maven },
            { "adoptium", e.adoptium }, { "modrinthApi", e.modrinth_api }, { "modrinthCdn", e.modrinth_cdn },
            { "updates", e.updates } };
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
    // The real relay pings every control connection well within the launcher's line limit.
    relay.keep_alive(std::chrono::seconds(5));
    Accounts accounts(options);
    accounts.route(relay.api(), relay.relay_info());
    FakeDownloads downloads;
    stock(downloads);
    FakeModrinth catalogue;
    stock_catalogue(catalogue);

    auto endpoints = downloads.endpoints();
    endpoints.modrinth_api = catalogue.api();
    endpoints.modrinth_cdn = catalogue.cdn();
    endpoints.updates = { stock_update_manifest(downloads) };

    fs::create_directories(options.dir);
    auto file = options.dir / "endpoints.json";
    if (auto written = write_file_atomic(file, endpoints_file(endpoints).dump(2)); !written) {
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
