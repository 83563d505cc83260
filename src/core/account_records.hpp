#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>

namespace tarnwick::account {

// The relay account.
struct User {
    std::int64_t id { 0 };
    std::string username;
    std::string status; // the relay's approval state; "approved" lets the account in
    bool is_admin { false };
    std::uint64_t max_servers { 0 };
    bool operator==(User const&) const = default;
};

// The reply to sign-up, sign-in and password change.
struct Session {
    std::string token;
    User user;
};

// One of the account's server records on the relay.
struct RemoteServer {
    std::int64_t id { 0 };
    std::string slug;
    std::string name;
    std::string icon; // "" when the relay gives none
    std::string address;
    bool operator==(RemoteServer const&) const = default;
};

// The relay's own configuration.
struct RelayInfo {
    std::string domain;
    std::string tunnel_host;
    std::uint16_t tunnel_port { 0 };
    bool operator==(RelayInfo const&) const = default;
};

// Strict readers: exact keys, unknown keys ignored, a missing required key, a key given twice (refused by
// the parser) or a value of another type fails; the array form of a record reads too.
Result<User> read_user(json const& value);
Result<Session> read_session(json const& value);
Result<RemoteServer> read_remote_server(json const& value);
Result<RelayInfo> read_relay_info(json const& value);

json to_json(User const& user);

} // namespace tarnwick::account
