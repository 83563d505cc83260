#pragma once

#include "account/relay.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::account {

// One user as the relay describes it to an administrator.
struct AdminUser {
    std::int64_t id { 0 };
    std::string username;
    std::string status;
    bool is_admin { false };
    std::int64_t created_at { 0 }; // seconds since 1970
    std::vector<std::string> servers;
    bool operator==(AdminUser const&) const = default;
};

// Strict: all six keys required, unknown keys ignored, the array form of exactly six values reads too.
Result<AdminUser> read_admin_user(json const& value);
// The six keys in their declared order.
json to_json(AdminUser const& user);

// The administration calls; the relay decides whether the token's account may make them.
awaitable<Result<std::vector<AdminUser>>> admin_users(RelayApi relay, std::string token);
awaitable<Status> admin_set_status(RelayApi relay, std::string token, std::int64_t id, std::string status);
awaitable<Status> admin_set_password(RelayApi relay, std::string token, std::int64_t id, std::string password);

} // namespace tarnwick::account
