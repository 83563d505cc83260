#pragma once

#include "core/account_records.hpp"
#include "core/console_log.hpp"
#include "core/endpoints.hpp"
#include "core/server_config.hpp"
#include "core/shell.hpp"
#include "util/async.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

enum class ServerStatus : std::uint8_t { Idle = 0, Starting = 1, Running = 2, Stopping = 3 };
enum class SessionState : std::uint8_t { Unconfigured = 0, SignedOut = 1, Loading = 2, Offline = 3, SignedIn = 4 };
enum class TunnelStatus : std::uint8_t { Off = 0, Connecting = 1, Connected = 2, Error = 3 };

char const* to_string(ServerStatus);
char const* to_string(SessionState);
char const* to_string(TunnelStatus);

// The relay service's API base (never ending in "/") with a share of the one HTTP client.
struct RelayApi {
    std::string base;
    std::shared_ptr<HttpClient> client;
};

// One write queued to the server's standard input; `wait` completes once its bytes are written or failed.
class ConsoleWrite {
public:
    void finish(Status status);
    // Waits without any lock held: a server that stops reading its input can keep this wait open until the
    // run ends (its writer is then closed, which fails the write).
    awaitable<Status> wait();

private:
    std::mutex m_mutex;
    std::optional<Status> m_status;
    Notify m_done;
};

// The running server's standard input. The writer belongs to the run (the process code); the core only holds it.
// `queue` is called with the core lock held and returns at once, so lines reach the server in the order in which
// the commands took the lock, while the write itself happens outside the lock: a server whose input pipe is full
// holds up only the commands waiting for their own lines.
class ConsoleInput {
public:
    virtual ~ConsoleInput() = default;
    // Queues the bytes behind the ones queued before; a failure of the write carries the system's text.
    virtual std::shared_ptr<ConsoleWrite> queue(std::string bytes) = 0;
    // The run has ended: queued and later writes fail, and the pipe is closed.
    virtual void close() = 0;
};

// A lock that this copy of the program holds on a server folder (see server/folder_lock.hpp), known by the
// folder's device and inode. The jobs of this copy that work on the folder at once share one hold: a running
// server's backups share its run's, since a second lock of the same file would conflict with the first.
struct FolderHold {
    std::uint64_t device { 0 };
    std::uint64_t inode { 0 };
    FileLock lock;
};

// A change this copy makes to the account's server records (a server created, deleted, renamed, given an icon).
// Each edit must give the same list whether or not the list already shows the change, since it is applied to the
// list at once and again to the answer of every account sync whose requests were in flight: the relay may have made
// that answer before the change or after it, and nothing in the answer tells which.
using RecordEdit = std::function<void(std::vector<account::RemoteServer>&)>;

// The edits made while one account sync's requests were in flight, in order; the sync holds it while it runs.
struct RecordEdits {
    std::vector<RecordEdit> edits;
};

// Every mutable field of the program, behind the one core lock.
struct CoreState {
    std::optional<std::int64_t> selected_id;
    std::optional<std::int64_t> running_id;
    std::optional<std::uint64_t> started_at; // ms since 1970, when the running server reported ready
    std::optional<std::string> token;
    std::optional<account::User> user;
    std::optional<account::RelayInfo> relay_info;
    // One record per id, in the relay's order and then this copy's additions; changed only through
    // `edit_remote_servers` and an account sync, which keeps the edits made while its requests were in flight.
    std::vector<account::RemoteServer> remote_servers;
    // The edit lists of the account syncs in flight; ended syncs' are dropped when met.
    std::vector<std::weak_ptr<RecordEdits>> record_edits;
    // Account syncs begun, and the number of the latest-begun one whose answer replaced the records: an answer
    // of a sync that began earlier than that one is older than what the state already shows.
    std::uint64_t syncs_begun { 0 };
    std::uint64_t newest_sync_applied { 0 };
    std::vector<server::ServerConfig> servers;
    std::vector<std::string> players;
    ConsoleLog logs;
    std::optional<std::string> last_error;
    std::shared_ptr<ConsoleInput> stdin_writer;
    std::shared_ptr<Notify> kill;
    std::uint64_t run_counter { 0 };
    std::optional<std::string> tunnel_message;
    std::optional<std::string> tunnel_address;
    std::shared_ptr<Notify> tunnel_stop;
    TunnelStatus tunnel_status { TunnelStatus::Off };
    std::map<std::string, std::string> gamerule_answers;
    std::optional<std::chrono::steady_clock::time_point> capture_until;
    std::map<std::int64_t, std::string> icons;
    std::optional<std::string> update_version;
    std::optional<float> update_percent;
    bool update_installing { false };
    std::uint64_t update_attempt { 0 }; // counts installs that passed their guards; progress reports carry it
    bool busy { false };
    // The folder holds of this copy, each alive while one of its sharers is; released ones are dropped when met.
    std::vector<std::weak_ptr<FolderHold>> folder_holds;
    ServerStatus status { ServerStatus::Idle };
    SessionState session { SessionState::SignedOut };
};

// Applies a change of this copy to `remote_servers` and keeps it for the account syncs in flight.
void edit_remote_servers(CoreState& state, RecordEdit edit);

// Edits: the record takes the place of the one with its id, or is added at the end; every record with this id goes.
RecordEdit upsert_record(account::RemoteServer record);
RecordEdit erase_record(std::int64_t id);

// Keeps the first record of each id: a relay answer that lists a server twice shows it once.
void drop_repeated_ids(std::vector<account::RemoteServer>& records);

// Durations of the long waits, so tests can shorten them. The program uses the defaults.
struct Timings {
    double scale { 1.0 };
    std::chrono::steady_clock::duration operator()(std::chrono::milliseconds d) const
    {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * scale);
    }
};

// The one shared state object. Its immutable part is fixed at start-up and read without the lock.
class Core {
public:
    struct Parts {
        std::shared_ptr<Shell> app;
        asio::any_io_executor executor;
        asio::thread_pool* blocking { nullptr };
        fs::path data_dir;
        std::shared_ptr<HttpClient> http;
        std::optional<RelayApi> relay_api;
        Endpoints endpoints;
        std::uint64_t total_memory_mb { 0 };
        Timings timings;
    };

    Core(Parts parts, CoreState initial);

    std::shared_ptr<Shell> const app;
    asio::any_io_executor const executor;
    asio::thread_pool& blocking;
    fs::path const data_dir;
    std::shared_ptr<HttpClient> const http;
    std::optional<RelayApi> const relay_api;
    Endpoints const endpoints;
    std::uint64_t const total_memory_mb;
    Timings const timings;
    AsyncLocked<CoreState> state;
    Notify world_saved;
    // Writers of `tarnwick.json` take turns here (server::update_server_config), so a slow write never lands
    // over a newer one; the core lock itself is never held across that file work.
    AsyncMutex config_writes;

    // The writers of one `server.properties` take turns on its lock, held across the read, the rebuild and
    // the rename of the file, so two writes at once never drop each other's keys. The lock belongs to the
    // file with every link resolved: a server folder or a file reached through a link, or under another
    // name, shares it. Locks live as long as the core (one per server the program has written for).
    AsyncMutex& properties_writes(fs::path const& file);

private:
    std::mutex m_properties_mutex; // guards m_properties_writes
    std::map<std::string, std::unique_ptr<AsyncMutex>> m_properties_writes;
};

using CorePtr = std::shared_ptr<Core>;

// A copy of the selected server's configuration: "서버를 먼저 골라 주세요" when none is selected,
// "이 PC에 설치되지 않은 서버예요" when it is not installed here.
awaitable<Result<server::ServerConfig>> selected_server(Core& core);

// A copy of the session token: "먼저 로그인해 주세요" when there is none.
awaitable<Result<std::string>> session_token(Core& core);

// The shell's reveal of a folder, awaited: the task resumes on its own executor when the shell answers.
awaitable<Status> reveal_folder(Core& core, fs::path folder);

// Starts a detached task on the core's runtime. An exception that escapes it is written to standard error.
void spawn_detached(Core& core, awaitable<void> task);

} // namespace tarnwick
