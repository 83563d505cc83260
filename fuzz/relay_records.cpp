// The relay's replies, read as the client reads them: lossy UTF-8, the JSON entry, then each record and list
// of records. A record that reads writes back to a value that reads as the same record.

#include "account/admin.hpp"
#include "account/relay.hpp"
#include "core/account_records.hpp"
#include "fuzz_support.hpp"

using namespace tarnwick;
using namespace tarnwick::account;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto parsed = parse_json_strict(utf8_lossy(fuzz::as_text(data, size)));
    if (!parsed)
        return 0;
    json const& value = *parsed;

    if (auto user = read_user(value)) {
        auto back = read_user(to_json(*user));
        FUZZ_CHECK(back.ok() && *back == *user, dump_compact(value));
    }
    if (auto session = read_session(value))
        FUZZ_CHECK(read_user(to_json(session->user)).ok(), dump_compact(value));
    (void)read_remote_server(value);
    (void)read_relay_info(value);
    if (auto admin = read_admin_user(value)) {
        auto back = read_admin_user(to_json(*admin));
        FUZZ_CHECK(back.ok() && *back == *admin, dump_compact(value));
    }

    if (auto servers = list_of(read_remote_server)(value)) {
        FUZZ_CHECK(value.is_array() && servers->size() == value.size(), "");
        for (auto const& s : *servers)
            FUZZ_CHECK(read_remote_server(json::array({ s.id, s.slug, s.name, s.icon, s.address })).ok(), "");
    }
    if (auto users = list_of(read_admin_user)(value))
        FUZZ_CHECK(value.is_array() && users->size() == value.size(), "");
    return 0;
}
