/*
 * Turns JSON records from the relay into account structs, and a User back into JSON. Each reader
 * names its record type and expected keys to a RecordReader, then reads every key before checking
 * `r.ok()` once. A read that fails returns the reader's error and never a half-filled record.
 */
#include "core/account_records.hpp"

namespace tarnwick::account {

Result<User> read_user(json const& value)
{
    // Each field is stored only when its getter yields a value, and success is judged by `r.ok()`
    // after all five keys.
    RecordReader r(value, "struct User", { "id", "username", "status", "isAdmin", "maxServers" });
    User u;
    if (auto v = r.i64("id"))
        u.id = *v;
    if (auto v = r.text("username"))
        u.username = std::move(*v);
    if (auto v = r.text("status"))
        u.status = std::move(*v);
    if (auto v = r.boolean("isAdmin"))
        u.is_admin = *v;
    if (auto v = r.u64("maxServers"))
        u.max_servers = *v;
    if (!r.ok())
        return r.error();
    return u;
}

Result<Session> read_session(json const& value)
{
    RecordReader r(value, "struct Session", { "token", "user" });
    Session s;
    if (auto v = r.text("token"))
        s.token = std::move(*v);
    // The pointer is dereferenced only after `r.ok()` confirms the reads, token included,
    // succeeded.
    auto const* user = r.member("user");
    if (!r.ok())
        return r.error();
    // The nested object is read by read_user with its own reader, and its failure is passed up
    // unchanged.
    auto u = read_user(*user);
    if (!u)
        return std::move(u).failure();
    s.user = std::move(*u);
    return s;
}

Result<RemoteServer> read_remote_server(json const& value)
{
    RecordReader r(value, "struct RemoteServer", { "id", "slug", "name", "icon", "address" });
    RemoteServer s;
    if (auto v = r.i64("id"))
        s.id = *v;
    if (auto v = r.text("slug"))
        s.slug = std::move(*v);
    if (auto v = r.text("name"))
        s.name = std::move(*v);
    // The false argument lets the icon be absent, which leaves the field "".
    if (auto v = r.text("icon", false))
        s.icon = std::move(*v);
    if (auto v = r.text("address"))
        s.address = std::move(*v);
    if (!r.ok())
        return r.error();
    return s;
}

Result<RelayInfo> read_relay_info(json const& value)
{
    RecordReader r(value, "struct RelayInfo", { "domain", "tunnelHost", "tunnelPort" });
    RelayInfo i;
    if (auto v = r.text("domain"))
        i.domain = std::move(*v);
    if (auto v = r.text("tunnelHost"))
        i.tunnel_host = std::move(*v);
    // The port is read as 16 bits, matching the field's range of 0–65535.
    if (auto v = r.u16("tunnelPort"))
        i.tunnel_port = *v;
    if (!r.ok())
        return r.error();
    return i;
}

json to_json(User const& user)
{
    // Writes the same camelCase keys that read_user expects, so reading this output gives back an
    // equal User.
    json j = json::object();
    j["id"] = user.id;
    j["username"] = user.username;
    j["status"] = user.status;
    j["isAdmin"] = user.is_admin;
    j["maxServers"] = user.max_servers;
    return j;
}

} // namespace tarnwick::account
