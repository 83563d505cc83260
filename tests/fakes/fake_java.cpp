// A stand-in for the Java runtime in tests: placed as DATA/runtime/java-N/bin/java, it behaves like the console
// of a game server, or, given `-jar X --installServer`, like a mod-loader installer.
//
// Every run appends {"args": [...], "cwd": "...", "pid": N} as one line to fake_java_runs.jsonl in its working folder.
// The server is scripted by fake_java.json in the working folder (all keys optional):
//   "mode": "normal" | "crash_on_start" | "bind_fail" | "ignore_stop"
//   "ready": false      never print the ready line
//   "listen": true      listen on 0.0.0.0:25565 with SO_REUSEADDR, as the game does, and log "Accepted a
//                       connection" for each one taken; on stop, close accepted connections first (so they linger
//                       in TIME_WAIT on the server's side)
//   "flood": N          print N log lines right after the ready line
//   "exitCode": N       exit code after "stop"
//   "silentSave": true  "save-all" never reports "Saved the game"
//   "oldGame": true     speak as the game before 1.13: "Saved the world", "Turned off world auto-saving", ...
//   "chatOnSave": TEXT  a line of player text TEXT ("<Steve> Saved the game"), or each of a list of them, printed
//                       as "save-all" begins
// Console input it understands: stop, gamerule NAME [VALUE], save-all [flush], save-off, save-on, join NAME,
// leave NAME, crash, flood N [RATE] (RATE lines a second when given, else at once), dump N BYTES (N log lines of
// BYTES bytes each, as a mod dumping data on every tick prints), raw HEX (the bytes, as they
// are, plus LF), stderr TEXT, say TEXT, deaf (stops reading its input), and the player list commands op, deop,
// whitelist add|remove, ban, pardon and kick NAME, which change ops.json, whitelist.json and banned-players.json
// in the working folder as the game does.
// The installer is scripted by fake_installer.json: "mode": "ok" | "fail" | "hang", "files": {path: text} (written
// in "fail" mode too, before it fails), "links": {path: target} (made with the files),
// "lines": [text], "exitCode": N, "pauseAt": PATH (once its files are written, it makes the file PATH and goes on
// only when that is gone, so a test can act while the installer runs); where that file is missing, by the installer jar
// itself when its bytes are such a JSON object. Without "files" it writes libraries/GROUP/VERSION/unix_args.txt for the
// Forge or NeoForge installer jar it was given.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

std::mutex g_out;

std::string stamp()
{
    std::time_t t = std::time(nullptr);
    std::tm tm {};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "[%H:%M:%S]", &tm);
    return buf;
}

void out_raw(std::string const& bytes, int fd = 1)
{
    std::lock_guard lk(g_out);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

void log(std::string const& text, char const* level = "INFO", int fd = 1)
{
    out_raw(stamp() + " [Server thread/" + level + "]: " + text + "\n", fd);
}

// The file's JSON when it is of `fallback`'s type (an array or an object); `fallback` when it is missing,
// unreadable or of another type.
json read_json_like(fs::path const& p, json fallback)
{
    std::ifstream in(p);
    if (!in)
        return fallback;
    try {
        auto value = json::parse(in);
        return value.type() == fallback.type() ? value : fallback;
    } catch (...) {
        return fallback;
    }
}

json read_json_array(fs::path const& p) { return read_json_like(p, json::array()); }

json read_json(fs::path const& p) { return read_json_like(p, json::object()); }

void record_run(int argc, char** argv)
{
    json args = json::array();
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    json run = { { "args", args }, { "cwd", fs::current_path().string() }, { "pid", ::getpid() } };
    std::ofstream("fake_java_runs.jsonl", std::ios::app) << run.dump() << "\n";
}

bool safe_relative(std::string const& p)
{
    if (p.empty() || p.front() == '/')
        return false;
    for (auto const& part : fs::path(p))
        if (part == "..")
            return false;
    return true;
}

int run_installer(std::vector<std::string> const& args)
{
    std::string jar_path;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-jar")
            jar_path = args[i + 1];
    // Without a script in the folder, an installer jar whose bytes are such a script brings its own (the
    // fakes that are tried by hand serve those, as they cannot reach the folder before the install).
    auto script = fs::exists("fake_installer.json") || jar_path.empty() ? read_json("fake_installer.json")
                                                                        : read_json(jar_path);
    auto mode = script.value("mode", std::string("ok"));
    out_raw("Extracting main jar...\n");
    for (auto const& line : script.value("lines", json::array()))
        out_raw(line.get<std::string>() + "\n");
    if (mode == "hang") {
        out_raw("Downloading libraries...\n");
        for (;;)
            ::pause();
    }
    auto write_files = [&] {
        for (auto const& [path, text] : script["files"].items()) {
            if (!safe_relative(path))
                continue;
            fs::create_directories(fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path());
            std::ofstream(path) << text.get<std::string>();
        }
        auto const links = script.value("links", json::object());
        for (auto const& [path, target] : links.items()) {
            if (!safe_relative(path))
                continue;
            std::error_code ec;
            fs::create_directories(fs::path(path).parent_path(), ec);
            fs::create_symlink(target.get<std::string>(), path, ec);
        }
    };
    // Holds the installer where it is until the test removes the pause file; a test that never does ends it with
    // the program.
    auto pause_here = [&] {
        auto const at = script.value("pauseAt", std::string());
        if (at.empty())
            return;
        std::ofstream(at) << ::getpid() << "\n";
        while (fs::exists(at))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    if (mode == "fail") {
        // A real installer fails part of the way, after it has written some of its files.
        if (script.contains("files"))
            write_files();
        pause_here();
        out_raw("There was an error during installation\n");
        return script.value("exitCode", 1);
    }
    if (script.contains("files")) {
        write_files();
        pause_here();
    } else {
        auto jar = fs::path(jar_path).filename().string();
        std::string group, version;
        auto strip = [&](std::string const& prefix, std::string const& g) {
            std::string suffix = "-installer.jar";
            if (jar.rfind(prefix, 0) == 0 && jar.size() > prefix.size() + suffix.size()) {
                group = g;
                version = jar.substr(prefix.size(), jar.size() - prefix.size() - suffix.size());
            }
        };
        strip("neoforge-", "net/neoforged/neoforge");
        if (group.empty())
            strip("forge-", "net/minecraftforge/forge");
        if (group.empty()) {
            out_raw("Unknown installer " + jar + "\n");
            return 1;
        }
        auto folder = fs::path("libraries") / group / version;
        fs::create_directories(folder);
        std::ofstream(folder / "unix_args.txt") << "-DlibraryDirectory=libraries -p libraries/" << group << "/"
                                                << version << "/server.jar --launchTarget forgeserver\n";
    }
    out_raw("The server installed successfully\n");
    return 0;
}

std::string from_hex(std::string const& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Adds or removes one name in a player list file of the game's, written whole.
void change_list(std::string const& file, std::string const& name, bool add)
{
    json list = read_json_array(file);
    json kept = json::array();
    for (auto const& entry : list)
        if (!entry.is_object() || entry.value("name", std::string()) != name)
            kept.push_back(entry);
    if (add)
        kept.push_back({ { "uuid", "00000000-0000-0000-0000-000000000000" }, { "name", name } });
    std::ofstream(file) << kept.dump(2);
}

// Answers a player list command as the game does; false when the line is none.
bool player_command(std::string const& cmd, std::istringstream& words)
{
    std::string first, name;
    words >> first;
    if (cmd == "whitelist") {
        words >> name;
        if ((first != "add" && first != "remove") || name.empty())
            return false;
        change_list("whitelist.json", name, first == "add");
        log(first == "add" ? "Added " + name + " to the whitelist" : "Removed " + name + " from the whitelist");
        return true;
    }
    name = first;
    if (name.empty())
        return false;
    if (cmd == "op" || cmd == "deop") {
        change_list("ops.json", name, cmd == "op");
        log(cmd == "op" ? "Made " + name + " a server operator" : "Made " + name + " no longer a server operator");
    } else if (cmd == "ban" || cmd == "pardon") {
        change_list("banned-players.json", name, cmd == "ban");
        log(cmd == "ban" ? "Banned " + name + ": Banned by an operator." : "Unbanned " + name);
    } else if (cmd == "kick") {
        log("Kicked " + name + ": Kicked by an operator");
        log(name + " left the game");
    } else {
        return false;
    }
    return true;
}

struct Listener {
    int fd { -1 };
    std::mutex mutex;
    std::vector<int> accepted;

    bool start()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(25565);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
            return false;
        std::thread([this] {
            for (;;) {
                int c = ::accept(fd, nullptr, nullptr);
                if (c < 0)
                    return;
                {
                    std::lock_guard lk(mutex);
                    accepted.push_back(c);
                }
                log("Accepted a connection");
            }
        }).detach();
        return true;
    }

    // The server closes first, so its side of each connection lingers in TIME_WAIT.
    void close_all()
    {
        std::lock_guard lk(mutex);
        for (int c : accepted)
            ::close(c);
        accepted.clear();
    }
};

std::string flood_line(long i)
{
    return stamp() + " [Server thread/INFO]: flood line " + std::to_string(i) + " with some ordinary text\n";
}

void flood(long n)
{
    std::string batch;
    for (long i = 0; i < n; ++i) {
        batch += flood_line(i);
        if (batch.size() > 60000) {
            out_raw(batch);
            batch.clear();
        }
    }
    out_raw(batch);
}

// Paced as a busy server prints: a small batch every 10 ms, on a thread of its own so the console still reads.
void flood_at(long n, long per_second)
{
    std::thread([n, per_second] {
        auto start = std::chrono::steady_clock::now();
        long sent = 0;
        while (sent < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            long due = std::min(n, static_cast<long>(elapsed * static_cast<double>(per_second)));
            std::string batch;
            for (; sent < due; ++sent)
                batch += flood_line(sent);
            if (!batch.empty())
                out_raw(batch);
        }
    }).detach();
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    record_run(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    for (auto const& a : args)
        if (a == "--installServer")
            return run_installer(args);

    auto script = read_json("fake_java.json");
    auto mode = script.value("mode", std::string("normal"));
    std::map<std::string, std::string> rules = { { "keepInventory", "false" }, { "doDaylightCycle", "true" },
        { "randomTickSpeed", "3" }, { "mobGriefing", "true" }, { "spawnRadius", "10" }, { "pvp", "true" },
        { "playersSleepingPercentage", "100" }, { "disableRaids", "false" } };

    bool old_game = script.value("oldGame", false);
    log(old_game ? "Starting minecraft server version 1.12.2" : "Starting minecraft server version 1.21.4");
    if (mode == "crash_on_start") {
        log("Encountered an unexpected exception", "ERROR");
        out_raw("java.lang.IllegalStateException: the world is broken\n", 2);
        return 1;
    }
    if (mode == "bind_fail") {
        log("**** FAILED TO BIND TO PORT!", "WARN");
        log("The exception was: java.net.BindException: Address already in use", "WARN");
        log("Perhaps a server is already running on that port?", "WARN");
        log("Stopping server");
        return 0;
    }
    Listener listener;
    if (script.value("listen", false) && !listener.start()) {
        log("**** FAILED TO BIND TO PORT!", "WARN");
        return 0;
    }
    if (script.value("ready", true))
        log("Done (3.2s)! For help, type \"help\"");
    if (long n = script.value("flood", 0L); n > 0)
        flood(n);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream words(line);
        std::string cmd;
        words >> cmd;
        std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : std::string();
        if (cmd == "stop") {
            if (mode == "ignore_stop")
                continue;
            log("Stopping the server");
            listener.close_all();
            return script.value("exitCode", 0);
        } else if (cmd == "gamerule") {
            std::string name, value;
            words >> name >> value;
            auto it = rules.find(name);
            if (it == rules.end()) {
                log("Unknown or incomplete command, see below for error", "INFO");
                log(line + "<--[HERE]");
            } else if (value.empty()) {
                log("Gamerule " + name + " is currently set to: " + it->second);
            } else if (value != "true" && value != "false"
                && value.find_first_not_of("+-0123456789") != std::string::npos) {
                log("Incorrect argument for command");
                log(line + "<--[HERE]");
            } else {
                it->second = value.front() == '+' ? value.substr(1) : value;
                log("Gamerule " + name + " is now set to: " + it->second);
            }
        } else if (cmd == "save-all") {
            log(old_game ? "Saving..." : "Saving the game (this may take a moment!)");
            if (auto chat = script.find("chatOnSave"); chat != script.end()) {
                for (auto const& text : chat->is_array() ? *chat : json::array({ *chat }))
                    log(text.get<std::string>());
            }
            if (!script.value("silentSave", false))
                log(old_game ? "Saved the world" : "Saved the game");
        } else if (cmd == "save-off") {
            log(old_game ? "Turned off world auto-saving" : "Automatic saving is now disabled");
        } else if (cmd == "save-on") {
            log(old_game ? "Turned on world auto-saving" : "Automatic saving is now enabled");
        } else if (cmd == "join") {
            log(rest + " joined the game");
        } else if (cmd == "leave") {
            log(rest + " left the game");
        } else if (cmd == "crash") {
            out_raw("Exception in server tick loop\n", 2);
            return 1;
        } else if (cmd == "flood") {
            long n = 0, rate = 0;
            std::istringstream(rest) >> n >> rate;
            if (rate > 0)
                flood_at(n, rate);
            else
                flood(n);
        } else if (cmd == "dump") {
            long n = 0, bytes = 0;
            std::istringstream(rest) >> n >> bytes;
            for (long i = 0; i < n; ++i)
                log("dump " + std::to_string(i) + " "
                    + std::string(static_cast<std::size_t>(std::max(0L, bytes)), 'd'));
        } else if (cmd == "raw") {
            out_raw(from_hex(rest) + "\n");
        } else if (cmd == "stderr") {
            log(rest, "WARN", 2);
        } else if (cmd == "deaf") {
            // Stops reading the console, as a server stuck in its tick loop does: the input pipe fills up.
            log("No longer reading the console");
            for (;;)
                ::pause();
        } else if (cmd == "say") {
            log("[Server] " + rest);
        } else if (!player_command(cmd, words)) {
            log("Unknown or incomplete command, see below for error");
            log(line + "<--[HERE]");
        }
    }
    // Standard input closed: a real server goes on running until it is stopped or killed.
    for (;;)
        ::pause();
}
