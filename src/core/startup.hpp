#pragma once

#include "core/core.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

// The two variables the program reads at start-up (taken from the process environment by the front ends).
struct StartupEnvironment {
    std::optional<std::string> data_dir; // TARNWICK_DATA_DIR: used unchanged
    std::optional<std::string> api_base; // TARNWICK_API_BASE: when set, relay.json is not read
    static StartupEnvironment from_process();
};

struct SetupOptions {
    std::shared_ptr<Shell> shell;
    asio::any_io_executor executor;
    asio::thread_pool* blocking { nullptr };
    StartupEnvironment environment;
    Endpoints endpoints;
    Timings timings;
    HttpClientOptions http;
    // The icon of one server folder as a data URL, or none. The server area reads the icons; start-up only
    // asks for them, since this layer stands below it. Without it no icon is read.
    std::function<std::optional<std::string>(fs::path const&)> load_icon;
};

// The relay base from a candidate: white space trimmed; nothing left means no relay base; otherwise every
// trailing "/" removed (what remains, even empty, is the base).
std::optional<std::string> relay_base_from_candidate(std::string_view candidate);

// The candidate: TARNWICK_API_BASE when set and valid UTF-8, else relay.json's `apiBase` string, else the
// built-in relay document's; then the rule above.
std::optional<std::string> choose_relay_base(std::optional<std::string> const& env_api_base, fs::path const& data_dir);

// The `token` string of account.json, or none for any failure on the way.
std::optional<std::string> read_account_token(fs::path const& data_dir);

// A server folder the scan read: its name under DATA/servers and the configuration in it.
struct ScannedFolder {
    std::string name;
    server::ServerConfig config;
};

// The servers among the folders read, and the folders set aside.
struct ServerChoice {
    std::vector<server::ServerConfig> servers; // in the folders' order
    std::vector<std::string> set_aside; // one line for standard error per folder left alone
};

// One configuration per server id. A user's hand-made copy of a server folder ("alpha - copy", "alpha.old")
// holds the same id and slug as the original; the original is the folder named by the slug. Where several
// folders hold one id, that one is kept whatever the listing order; when none or several of them match, the
// first of those in byte order of the folder names is. The others are set aside, each named once. A folder
// whose id no other folder holds is kept even when its name differs from its slug.
ServerChoice choose_servers(std::vector<ScannedFolder> folders);

// Every readable, valid `tarnwick.json` under DATA/servers (names beginning "_" skipped), one per server id
// (choose_servers; each folder set aside is named on standard error), in listing order. Each server is the
// folder it was found in (`ServerConfig::folder`), whatever its slug. A slug that is not one plain folder name
// is replaced by the folder's name (named on standard error). The folders kept have the leftovers of writes cut
// short by a crash removed (remove_stale_temp_files); the others are not touched.
std::vector<server::ServerConfig> scan_servers(fs::path const& data_dir);

// Chooses and creates the data folder, builds the HTTP client, reads the relay base, the token, the
// installed servers and their icons and the memory size, and builds the Core. The front end starts the
// background tasks once it has registered the Core.
Result<CorePtr> setup_core(SetupOptions options);

} // namespace tarnwick
