#pragma once

#include "core/account_records.hpp"
#include "core/core.hpp"
#include "util/async.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::account {

// The user-facing texts of relay calls.
inline constexpr char const* no_relay_text = "이 런처에는 중계 서버 주소가 설정되어 있지 않아요";
inline constexpr char const* relay_unreachable_text = "중계 서버에 연결하지 못했어요. 인터넷 연결을 확인해 주세요";
inline constexpr char const* relay_unreadable_text = "중계 서버의 응답을 읽지 못했어요";
inline constexpr char const* relay_refused_text = "중계 서버가 요청을 처리하지 못했어요";
inline constexpr char const* relay_format_text = "중계 서버의 응답 형식이 달라요. 런처를 업데이트해 주세요";

// The most a relay reply may hold, read whole into memory, an error reply's body too. The longest real replies
// are the user list of the administration screen, which has no paging (about 150 bytes and 8 elements a user:
// 28,000 users fill 4 MiB), and an account's server list, a few hundred bytes a record.
inline constexpr std::uint64_t relay_reply_limit = 4ull * 1024 * 1024;
// What reading a relay reply may build: the user list builds about 5 times its text.
inline constexpr std::uint64_t relay_reply_memory = json_memory_for(relay_reply_limit);

// Turns the JSON value of a successful reply into the expected record; a failure carries the reader's text.
template <typename T> using Reader = std::function<Result<T>(json const&)>;

// One call to the relay's API: URL = base + path (plain concatenation), "Authorization: Bearer TOKEN" when a
// token is given, the body as compact JSON in insertion order with "application/json". A reply outside
// 200..299 fails as `Failure::api(status, message)` (the reply's string `message`, else the fixed text); a
// successful reply must be one JSON text (an empty body is a format failure too). Invalid UTF-8 in the reply
// is replaced by U+FFFD. A reply longer than `relay_reply_limit`, whatever its status, fails as unreadable
// with the limit beneath. No lock is taken; the relay is taken by value so the call owns what it uses.
awaitable<Result<json>> relay_request(
    RelayApi relay, std::string method, std::string path, std::optional<std::string> token, std::optional<json> body);

// The same with the reply read as a record of the expected type.
template <typename T>
awaitable<Result<T>> relay_request(RelayApi relay, std::string method, std::string path,
    std::optional<std::string> token, std::optional<json> body, Reader<T> read)
{
    CO_TRY_ASSIGN(auto value,
        co_await relay_request(
            std::move(relay), std::move(method), std::move(path), std::move(token), std::move(body)));
    auto record = read(value);
    if (!record)
        co_return std::move(record).failure().wrap(relay_format_text);
    co_return std::move(record);
}

// A list of records: the reply must be a JSON array whose every element reads.
template <typename T> Reader<std::vector<T>> list_of(Result<T> (*read)(json const&))
{
    return [read](json const& value) -> Result<std::vector<T>> {
        if (!value.is_array())
            return fail("invalid type: " + describe_json(value) + ", expected a sequence");
        std::vector<T> out;
        out.reserve(value.size());
        for (auto const& element : value) {
            auto record = read(element);
            if (!record)
                return std::move(record).failure();
            out.push_back(std::move(*record));
        }
        return out;
    };
}

// The relay call whose expected reply is one server record.
awaitable<Result<RemoteServer>> relay_server_request(
    RelayApi relay, std::string method, std::string path, std::optional<std::string> token, std::optional<json> body);

// The endpoints, one function each. The caller has checked that a relay is configured.
awaitable<Result<Session>> signup_request(RelayApi relay, std::string username, std::string password);
awaitable<Result<Session>> login_request(RelayApi relay, std::string username, std::string password);
awaitable<Status> logout_request(RelayApi relay, std::string token);
awaitable<Result<Session>> password_request(
    RelayApi relay, std::string token, std::string current, std::string new_password);
awaitable<Result<RelayInfo>> fetch_relay_info(RelayApi relay);
awaitable<Result<User>> fetch_user(RelayApi relay, std::string token);
awaitable<Result<std::vector<RemoteServer>>> fetch_servers(RelayApi relay, std::string token);

// Server records: create, change (an absent name or icon is sent as null), delete.
awaitable<Result<RemoteServer>> create_relay_server(
    RelayApi relay, std::string token, std::string name, std::string slug, std::string icon);
awaitable<Result<RemoteServer>> update_relay_server(RelayApi relay, std::string token, std::int64_t id,
    std::optional<std::string> name, std::optional<std::string> icon);
awaitable<Status> delete_relay_server(RelayApi relay, std::string token, std::int64_t id);

// POST /api/servers/ID/ticket: any JSON value; the tunnel reads its string member `ticket`.
awaitable<Result<json>> ticket_request(RelayApi relay, std::string token, std::int64_t id);

} // namespace tarnwick::account
