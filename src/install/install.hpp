#pragma once

#include "core/account_records.hpp"
#include "core/core.hpp"
#include "core/server_config.hpp"
#include "install/download.hpp"
#include "install/leftovers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The install flow: the one install slot, the install command and the per-kind pipeline with its progress
// stages "prepare", "java", "download" and "install".
namespace tarnwick::install {

// What `install_server` and `create_server` hand to `install_server_files`.
struct InstallRequest {
    CorePtr core;
    account::RemoteServer record;
    std::string kind;
    std::string version;
    std::uint32_t memory_mb { 0 };
};

// What a kind's install gives the server's configuration.
struct FlavorResult {
    std::vector<std::string> java_flags;
    std::vector<std::string> launch;
    std::optional<std::string> loader;
    std::uint64_t build { 0 };
    std::uint32_t java_major { 0 };
};

inline constexpr auto installer_time_limit = std::chrono::seconds(1200);

// Claims `busy` for an install: "이미 서버를 만드는 중이에요" while another job holds it, "켜져 있는 서버를 끈 뒤에
// 새 서버를 만들어 주세요" while a server is on. The caller that got success clears `busy` when it is done.
awaitable<Status> claim_install_slot(Core& core);

// The same claim, refused with "이미 이 PC에 설치된 서버예요" when a configuration with this id appeared
// meanwhile: the check and the claim happen under one lock hold, so two installs of one id never both run.
awaitable<Status> claim_install_slot_for(Core& core, std::int64_t id);

// Installs the server into DATA/servers/SLUG: the kind's files, `eula.txt`, three `server.properties` values
// and `tarnwick.json`. The caller holds the slot; only `progress` events are emitted. A failed install leaves what
// it wrote and names it in the folder's marker (install/leftovers.hpp).
awaitable<Result<server::ServerConfig>> install_server_files(InstallRequest request);

// The per-kind pipeline: checks, the Java runtime, the server files, progress through `sink`; `steps` follows
// which of its steps that write in the folder have begun.
awaitable<Result<FlavorResult>> install_flavor(
    CorePtr core, std::string kind, std::string version, fs::path folder, ProgressSink sink, InstallSteps& steps);

// Whether DATA/servers/SLUG can take a new install, before any change: refused when a tarnwick.json is there
// (another server's folder), when it holds a server of the user's own (a jar, server.properties, eula.txt, a mod
// loader's start files that are not a failed install's unchanged leftovers, or a world), or when something there is
// no folder. An empty folder, one with other files only, or one holding only a failed install's leftovers may be
// used.
Status check_slug_folder_free(fs::path const& data_dir, std::string const& slug);

// Installs an account's server that this PC does not have yet, selects it and emits `state`.
awaitable<Status> install_server(
    CorePtr core, std::int64_t id, std::string kind, std::string version, std::uint32_t memory_mb, bool eula);

// Runs "installer.jar --installServer" with the runtime's java in the folder, tied to the program's life, for
// at most the installer time limit (scaled by the core's timings); on a non-zero exit its last 15 output
// lines are logged with "[설치기] ".
awaitable<Status> run_loader_installer(Core& core, fs::path java, fs::path folder);

} // namespace tarnwick::install
