/*
 * Reads and writes the relay's administrator view of a user and makes the three administration
 * calls. read_admin_user and to_json use the same six key names, admin_users reads the reply list
 * through list_of, and both setters share post_user_field.
 */
#include "account/admin.hpp"

namespace tarnwick::account {

Result<AdminUser> read_admin_user(json const& value)
{
    // A key that does not read leaves its field at the default, and r.ok() decides the result only
    // after all six reads are tried.
    RecordReader r(value, "struct AdminUser", { "id", "username", "status", "isAdmin", "createdAt", "servers" });
    AdminUser u;
    if (auto v = r.i64("id"))
        u.id = *v;
    if (auto v = r.text("username"))
        u.username = std::move(*v);
    if (auto v = r.text("status"))
        u.status = std::move(*v);
    if (auto v = r.boolean("isAdmin"))
        u.is_admin = *v;
    if (auto v = r.i64("createdAt"))
        u.created_at = *v;
    if (auto v = r.text_list("servers"))
        u.servers = std::move(*v);
    if (!r.ok())
        return r.error();
    return u;
}

json to_json(AdminUser const& user)
{
    json j = json::object();
    j["id"] = user.id;
    j["username"] = user.username;
    j["status"] = user.status;
    j["isAdmin"] = user.is_admin;
    j["createdAt"] = user.created_at;
    j["servers"] = user.servers;
    return j;
}

awaitable<Result<std::vector<AdminUser>>> admin_users(RelayApi relay, std::string token)
{
    co_return co_await relay_request<std::vector<AdminUser>>(
        std::move(relay), "GET", "/api/admin/users", std::move(token), std::nullopt, list_of(read_admin_user));
}

namespace {

    awaitable<Status> post_user_field(
        RelayApi relay, std::string token, std::int64_t id, std::string field, std::string text)
    {
        json body = json::object();
        body[field] = std::move(text);
        // With id 42 and field "status" this is /api/admin/users/42/status, with the body
        // {"status": text}.
        auto path = "/api/admin/users/" + std::to_string(id) + "/" + field;
        // Any reply value is dropped; only a failure passes through.
        CO_TRY_STATUS(
            co_await relay_request(std::move(relay), "POST", std::move(path), std::move(token), std::move(body)));
        co_return Status {};
    }

} // namespace

awaitable<Status> admin_set_status(RelayApi relay, std::string token, std::int64_t id, std::string status)
{
    co_return co_await post_user_field(std::move(relay), std::move(token), id, "status", std::move(status));
}

awaitable<Status> admin_set_password(RelayApi relay, std::string token, std::int64_t id, std::string password)
{
    co_return co_await post_user_field(std::move(relay), std::move(token), id, "password", std::move(password));
}

} // namespace tarnwick::account
