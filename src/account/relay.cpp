#include "account/relay.hpp"

namespace tarnwick::account {

namespace {

    // The reply's string `message` when the body is a JSON object carrying one, else the fixed text.
    std::string refusal_message(std::string const& body)
    {
        auto parsed = parse_json_strict(body, DuplicateKeys::Mark, relay_reply_memory);
        if (parsed && parsed->is_object()) {
            auto it = parsed->find("message");
            if (it != parsed->end() && it->is_string())
                return it->get<std::string>();
        }
        return relay_refused_text;
    }

    std::string id_path(std::string_view head, std::int64_t id, std::string_view tail = {})
    {
        std::string path(head);
        path += std::to_string(id);
        path += tail;
        return path;
    }

    json credentials(std::string_view first_key, std::string first, std::string_view second_key, std::string second)
    {
        json body = json::object();
        body[std::string(first_key)] = std::move(first);
        body[std::string(second_key)] = std::move(second);
        return body;
    }

    // A header value may not hold line breaks or other control characters: sent as is they would end the
    // header and let the value add headers of its own. The token comes from the relay's reply and the file.
    bool sendable_header_value(std::string_view value)
    {
        for (unsigned char c : value) {
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return false;
        }
        return true;
    }

    // The parser's text without its excerpt of the reply: replies carry secrets (session tokens, tunnel
    // tickets) that must not reach the diagnostic line.
    std::string without_excerpt(std::string text)
    {
        auto at = text.find("; last read:");
        if (at != std::string::npos)
            text.erase(at);
        return text;
    }

} // namespace

awaitable<Result<json>> relay_request(
    RelayApi relay, std::string method, std::string path, std::optional<std::string> token, std::optional<json> body)
{
    HttpRequest request;
    request.method = std::move(method);
    request.url = relay.base + path;
    if (token) {
        if (!sendable_header_value(*token))
            co_return fail(relay_unreachable_text, "the session token cannot be sent in a header");
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    }
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = dump_compact(*body);
    }
    request.body_limit = relay_reply_limit;
    auto reply = co_await relay.client->send(std::move(request));
    if (!reply.ok()) {
        // A body that broke off after the head arrived, or one longer than a reply may be, is a reading
        // failure; anything earlier is a failure to reach the relay. The transport's text never holds the
        // token: it travels in a header only.
        if (reply.error.kind == HttpErrorKind::Body || reply.error.kind == HttpErrorKind::TooLarge)
            co_return fail(relay_unreadable_text, reply.error.text);
        co_return fail(relay_unreachable_text, reply.error.text);
    }
    auto status = static_cast<std::uint16_t>(reply.value->status);
    auto text = utf8_lossy(reply.value->body);
    if (static_cast<std::uint16_t>(status - 200) >= 100)
        co_return Failure::api(status, refusal_message(text));
    auto parsed = parse_json_strict(text, DuplicateKeys::Mark, relay_reply_memory);
    if (!parsed) {
        // A reply that would take too much memory to hold is, like one too long, a reply that could not be
        // read: its form may well be right.
        if (is_json_memory_refusal(parsed.failure()))
            co_return fail(relay_unreadable_text, parsed.failure().message());
        co_return fail(relay_format_text, without_excerpt(parsed.failure().message()));
    }
    co_return std::move(*parsed);
}

awaitable<Result<RemoteServer>> relay_server_request(
    RelayApi relay, std::string method, std::string path, std::optional<std::string> token, std::optional<json> body)
{
    co_return co_await relay_request<RemoteServer>(
        std::move(relay), std::move(method), std::move(path), std::move(token), std::move(body), read_remote_server);
}

awaitable<Result<Session>> signup_request(RelayApi relay, std::string username, std::string password)
{
    co_return co_await relay_request<Session>(std::move(relay), "POST", "/api/signup", std::nullopt,
        credentials("username", std::move(username), "password", std::move(password)), read_session);
}

awaitable<Result<Session>> login_request(RelayApi relay, std::string username, std::string password)
{
    co_return co_await relay_request<Session>(std::move(relay), "POST", "/api/login", std::nullopt,
        credentials("username", std::move(username), "password", std::move(password)), read_session);
}

awaitable<Status> logout_request(RelayApi relay, std::string token)
{
    CO_TRY_STATUS(co_await relay_request(std::move(relay), "POST", "/api/logout", std::move(token), std::nullopt));
    co_return Status {};
}

awaitable<Result<Session>> password_request(
    RelayApi relay, std::string token, std::string current, std::string new_password)
{
    co_return co_await relay_request<Session>(std::move(relay), "POST", "/api/password", std::move(token),
        credentials("current", std::move(current), "new", std::move(new_password)), read_session);
}

awaitable<Result<RelayInfo>> fetch_relay_info(RelayApi relay)
{
    co_return co_await relay_request<RelayInfo>(
        std::move(relay), "GET", "/api/config", std::nullopt, std::nullopt, read_relay_info);
}

awaitable<Result<User>> fetch_user(RelayApi relay, std::string token)
{
    co_return co_await relay_request<User>(
        std::move(relay), "GET", "/api/me", std::move(token), std::nullopt, read_user);
}

awaitable<Result<std::vector<RemoteServer>>> fetch_servers(RelayApi relay, std::string token)
{
    co_return co_await relay_request<std::vector<RemoteServer>>(
        std::move(relay), "GET", "/api/servers", std::move(token), std::nullopt, list_of(read_remote_server));
}

awaitable<Result<RemoteServer>> create_relay_server(
    RelayApi relay, std::string token, std::string name, std::string slug, std::string icon)
{
    json body = json::object();
    body["name"] = std::move(name);
    body["slug"] = std::move(slug);
    body["icon"] = std::move(icon);
    co_return co_await relay_server_request(
        std::move(relay), "POST", "/api/servers", std::move(token), std::move(body));
}

awaitable<Result<RemoteServer>> update_relay_server(RelayApi relay, std::string token, std::int64_t id,
    std::optional<std::string> name, std::optional<std::string> icon)
{
    // Both members are always sent; the one left unchanged is null.
    json body = json::object();
    body["name"] = name ? json(std::move(*name)) : json(nullptr);
    body["icon"] = icon ? json(std::move(*icon)) : json(nullptr);
    co_return co_await relay_server_request(
        std::move(relay), "PATCH", id_path("/api/servers/", id), std::move(token), std::move(body));
}

awaitable<Status> delete_relay_server(RelayApi relay, std::string token, std::int64_t id)
{
    CO_TRY_STATUS(co_await relay_request(
        std::move(relay), "DELETE", id_path("/api/servers/", id), std::move(token), std::nullopt));
    co_return Status {};
}

awaitable<Result<json>> ticket_request(RelayApi relay, std::string token, std::int64_t id)
{
    co_return co_await relay_request(
        std::move(relay), "POST", id_path("/api/servers/", id, "/ticket"), std::move(token), std::nullopt);
}

} // namespace tarnwick::account
