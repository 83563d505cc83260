/*
 * Builds the JSON state snapshot that the front end receives as the `state` event. Under the core
 * lock, each account record is joined with the installed configuration that has the same id and
 * with any cached icon image. The session, run, tunnel and update fields are then added. The LAN
 * address comes from asking the system which local IPv4 address routes outward.
 */
#include "core/snapshot.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick {

namespace {

    json opt_text(std::optional<std::string> const& s) { return s ? json(*s) : json(nullptr); }

    // Builds one entry of `servers`. The account fields are always present; the installed fields
    // are filled only when `local` is given and are null otherwise. The backup settings fall back
    // to false, 0 and 5, which are a fresh ServerConfig's defaults.
    json server_view(account::RemoteServer const& remote, server::ServerConfig const* local, std::string const* image)
    {
        json v = json::object();
        v["id"] = remote.id;
        v["slug"] = remote.slug;
        v["name"] = remote.name;
        v["icon"] = remote.icon;
        v["address"] = remote.address;
        v["installed"] = local != nullptr;
        v["kind"] = local ? json(local->kind) : json(nullptr);
        v["version"] = local ? json(local->version) : json(nullptr);
        v["build"] = local ? json(local->build) : json(nullptr);
        v["javaMajor"] = local ? json(local->java_major) : json(nullptr);
        v["memoryMb"] = local ? json(local->memory_mb) : json(nullptr);
        v["resourcePack"] = local ? opt_text(local->resource_pack) : json(nullptr);
        v["image"] = image ? json(*image) : json(nullptr);
        v["autoBackupOnStop"] = local ? local->auto_backup_on_stop : false;
        v["autoBackupHours"] = local ? local->auto_backup_hours : 0u;
        v["autoBackupKeep"] = local ? local->auto_backup_keep : 5u;
        return v;
    }

} // namespace

std::optional<std::string> lan_address()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> result;
    sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    // A public name server's address: connecting a UDP socket only picks the route; nothing is sent.
    ::inet_pton(AF_INET, "1.1.1.1", &target.sin_addr);
    sockaddr_in local {};
    socklen_t len = sizeof local;
    // Binding to the wildcard and then connecting lets getsockname report the address the kernel
    // chose for that route; any failed step leaves the result empty.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0
        && ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        std::uint32_t addr = ntohl(local.sin_addr.s_addr);
        if ((addr >> 24) != 127 && addr != 0) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
            result = std::string(text) + ":" + std::to_string(game_port);
        }
    }
    ::close(fd);
    return result;
}

awaitable<Snapshot> build_snapshot(Core& core)
{
    auto s = co_await core.state.lock();
    json servers = json::array();
    // Servers appear in the account's order; an installed configuration with no account record is
    // not listed.
    for (auto const& remote : s->remote_servers) {
        server::ServerConfig const* local = nullptr;
        for (auto const& c : s->servers) {
            if (c.id == remote.id) {
                local = &c;
                break;
            }
        }
        auto icon = s->icons.find(remote.id);
        servers.push_back(server_view(remote, local, icon != s->icons.end() ? &icon->second : nullptr));
    }
    json v = json::object();
    v["session"] = to_string(s->session);
    v["account"] = s->user ? account::to_json(*s->user) : json(nullptr);
    v["domain"] = s->relay_info ? json(s->relay_info->domain) : json(nullptr);
    v["servers"] = std::move(servers);
    v["selectedId"] = s->selected_id ? json(*s->selected_id) : json(nullptr);
    // Without a signed-in user, the limit shown is 10.
    v["maxServers"] = s->user ? s->user->max_servers : std::uint64_t { 10 };
    v["status"] = to_string(s->status);
    v["players"] = s->players;
    v["startedAt"] = s->started_at ? json(*s->started_at) : json(nullptr);
    v["lastError"] = opt_text(s->last_error);
    json tunnel = json::object();
    tunnel["status"] = to_string(s->tunnel_status);
    tunnel["address"] = opt_text(s->tunnel_address);
    tunnel["message"] = opt_text(s->tunnel_message);
    v["tunnel"] = std::move(tunnel);
    // The address is looked up again on each snapshot, with the core lock still held.
    auto lan = lan_address();
    v["lanAddress"] = opt_text(lan);
    v["totalMemoryMb"] = core.total_memory_mb;
    json update = json::object();
    update["version"] = opt_text(s->update_version);
    update["installing"] = s->update_installing;
    update["percent"] = float_json(s->update_percent);
    v["update"] = std::move(update);
    co_return Snapshot { std::move(v) };
}

std::string snapshot_to_json(Snapshot const& snapshot) { return dump_compact(snapshot.value); }

awaitable<void> emit_state(Core& core)
{
    // The lock taken inside build_snapshot is released when it returns, so the shell's listener
    // runs without the core lock held.
    auto snapshot = co_await build_snapshot(core);
    core.app->emit("state", snapshot_to_json(snapshot));
}

} // namespace tarnwick
