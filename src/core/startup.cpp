/*
 * Reads the start-up settings from the environment and the data folder and builds the first Core
 * from them. setup_core picks and creates the data folder, then chooses a relay base from the
 * environment variable, relay.json or the built-in document, in that order. It reads the account
 * token only when a relay base exists, scans the server folders and asks the optional callback for
 * their icons. scan_servers reads every folder's configuration and forces a plain slug and the
 * real folder onto each. It then lets choose_servers keep one folder per server id, and cleans
 * temporary files only in the folders kept.
 */
#include "core/startup.hpp"

#include "platform/platform.hpp"
#include "util/fs.hpp"
#include "util/unicode_text.hpp"

#include <map>
#include <unistd.h>

namespace tarnwick {

namespace {

    // The built-in relay document, of the same form as relay.json.
    constexpr std::string_view builtin_relay_document = R"({"apiBase":"https://relay.tarnwick.app"})";

    // Yields the `apiBase` string only when the text parses strictly to an object holding a string
    // under that key; any other shape gives none, so the caller falls through to its next source.
    std::optional<std::string> api_base_of(std::string_view document)
    {
        auto parsed = parse_json_strict(document);
        if (!parsed || !parsed->is_object())
            return std::nullopt;
        auto it = parsed->find("apiBase");
        if (it == parsed->end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    }

    bool is_plain_folder_name(std::string_view name)
    {
        // The length of 2 keeps the NUL byte in the set: built from the bare literal, the view
        // would stop at the NUL and hold only "/".
        return !name.empty() && name != "." && name != ".."
            && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
    }

} // namespace

StartupEnvironment StartupEnvironment::from_process()
{
    return { platform::env("TARNWICK_DATA_DIR"), platform::env("TARNWICK_API_BASE") };
}

std::optional<std::string> relay_base_from_candidate(std::string_view s)
{
    // Emptiness is judged before the slashes come off, so " base// " gives "base" but "///" gives
    // an empty base rather than none.
    s = trim_white_space(s);
    if (s.empty())
        return std::nullopt;
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return std::string(s);
}

std::optional<std::string> choose_relay_base(std::optional<std::string> const& env_api_base, fs::path const& data_dir)
{
    std::optional<std::string> candidate;
    // A variable that is set but holds only white space is still taken, and then yields no relay
    // base at all instead of falling back to relay.json.
    if (env_api_base && is_utf8(*env_api_base))
        candidate = *env_api_base;
    if (!candidate) {
        if (auto text = read_file(data_dir / "relay.json"); text && is_utf8(*text))
            candidate = api_base_of(*text);
    }
    if (!candidate)
        candidate = api_base_of(builtin_relay_document);
    // When every source fails the candidate is empty, which trims to nothing and so means no
    // relay.
    return relay_base_from_candidate(candidate.value_or(""));
}

std::optional<std::string> read_account_token(fs::path const& data_dir)
{
    auto text = read_file(data_dir / "account.json");
    if (!text || !is_utf8(*text))
        return std::nullopt;
    auto parsed = parse_json_strict(*text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto it = parsed->find("token");
    if (it == parsed->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

ServerChoice choose_servers(std::vector<ScannedFolder> folders)
{
    // For each id, the index of the folder that holds its server.
    std::map<std::int64_t, std::size_t> chosen;
    // A folder named by its own slug beats one that is not; otherwise the smaller name in byte
    // order wins. Folders "alpha - copy" and "alpha", both id 7 with slug "alpha", keep "alpha"
    // whichever is listed first.
    auto better = [&](std::size_t candidate, std::size_t current) {
        auto matches = [&](std::size_t i) { return folders[i].name == folders[i].config.slug; };
        if (matches(candidate) != matches(current))
            return matches(candidate);
        return folders[candidate].name < folders[current].name;
    };
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // The first folder of an id is taken, and a later one replaces it only when `better` says
        // so.
        auto [at, inserted] = chosen.try_emplace(folders[i].config.id, i);
        if (!inserted && better(i, at->second))
            at->second = i;
    }
    ServerChoice choice;
    // A second pass keeps the servers in listing order and names the kept folder in each set-aside
    // line; `at` cannot throw, since the first pass inserted every id.
    for (std::size_t i = 0; i < folders.size(); ++i) {
        auto const& folder = folders[i];
        auto const kept = chosen.at(folder.config.id);
        if (kept == i) {
            choice.servers.push_back(folder.config);
            continue;
        }
        choice.set_aside.push_back("[tarnwick] left the folder \"servers/" + folder.name + "\" alone: it holds server "
            + std::to_string(folder.config.id) + ", which is \"servers/" + folders[kept].name + "\"");
    }
    return choice;
}

std::vector<server::ServerConfig> scan_servers(fs::path const& data_dir)
{
    std::vector<ScannedFolder> found;
    // A read of the folder that fails part-way loses only the entry where it failed, not the servers after it.
    auto listing = list_folder(data_dir / "servers");
    // A missing or unlistable servers folder gives no servers rather than an error.
    if (!listing)
        return {};
    for (auto const& folder : listing->names) {
        auto name = utf8_lossy(folder);
        if (name.starts_with("_"))
            continue;
        auto text = read_file(data_dir / "servers" / folder / "tarnwick.json");
        // Unreadable files, text that is not UTF-8 and invalid configurations are skipped without
        // a message.
        if (!text || !is_utf8(*text))
            continue;
        auto config = server::parse_server_config(*text);
        if (!config)
            continue;
        // A slug that is not one plain name (an edited "../x" or "/home/me") is never joined to a path: the
        // server goes by the name of the folder it was found in.
        if (!is_plain_folder_name(config->slug)) {
            auto text = "[tarnwick] servers/" + name + "/tarnwick.json names the folder \"" + utf8_lossy(config->slug)
                + "\", which is not one folder inside servers: the server is \"servers/" + name + "\"\n";
            [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
            config->slug = name;
        }
        // Every later action goes to this folder, whatever its name: a folder the user renamed, or an old one
        // kept beside a server made again under the same slug, is never mistaken for another.
        config->folder = folder;
        found.push_back({ std::move(name), std::move(*config) });
    }

    // Choosing only after every folder is read lets the kept folder depend on names, not on
    // listing order.
    auto choice = choose_servers(std::move(found));
    for (auto const& line : choice.set_aside) {
        auto text = line + "\n";
        // One write per line, so the lines of concurrent tasks never interleave.
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
    }
    for (auto const& config : choice.servers) {
        // Only the folders kept are cleaned; those set aside are left untouched.
        remove_stale_temp_files(server::server_folder(data_dir, config));
    }
    return choice.servers;
}

Result<CorePtr> setup_core(SetupOptions options)
{
    fs::path data_dir;
    // An environment folder is used as given; otherwise a failure to find the platform's data
    // folder ends setup with that failure.
    if (options.environment.data_dir) {
        data_dir = *options.environment.data_dir;
    } else {
        auto base = platform::user_data_folder();
        if (!base)
            return std::move(base).failure();
        data_dir = *base / "Tarnwick";
    }
    std::error_code ec;
    // Succeeds when the folder already exists; any other error ends setup.
    fs::create_directories(data_dir, ec);
    if (ec)
        return fail(error_text(ec));

    auto http = std::make_shared<HttpClient>(options.http);

    CoreState initial;
    std::optional<RelayApi> relay;
    if (auto base = choose_relay_base(options.environment.api_base, data_dir))
        relay = RelayApi { *base, http };
    // Without a relay base the token is never read, so the session cannot start signed in.
    if (relay)
        initial.token = read_account_token(data_dir);
    initial.servers = scan_servers(data_dir);
    if (options.load_icon) {
        for (auto const& config : initial.servers) {
            // A callback that answers none leaves no entry for that id.
            if (auto icon = options.load_icon(server::server_folder(data_dir, config)))
                initial.icons[config.id] = std::move(*icon);
        }
    }
    // No relay gives Unconfigured, a token gives Loading, and otherwise SignedOut.
    initial.session = !relay ? SessionState::Unconfigured
        : initial.token      ? SessionState::Loading
                             : SessionState::SignedOut;

    Core::Parts parts;
    parts.app = std::move(options.shell);
    parts.executor = options.executor;
    parts.blocking = options.blocking;
    parts.data_dir = std::move(data_dir);
    parts.http = std::move(http);
    parts.relay_api = std::move(relay);
    parts.endpoints = std::move(options.endpoints);
    parts.total_memory_mb = platform::total_memory_mb();
    parts.timings = options.timings;
    return std::make_shared<Core>(std::move(parts), std::move(initial));
}

} // namespace tarnwick
