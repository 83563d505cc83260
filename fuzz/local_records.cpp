// The program's own files in the data folder, which users and other tools may also edit: a server's
// `tarnwick.json`, `relay.json`, `account.json` and `update-attempt.json`. Input: one file's text, tried as
// each of them. A configuration that reads writes back to text that reads as the same configuration; every
// other outcome is "not usable", never a crash.

#include "core/server_config.hpp"
#include "core/startup.hpp"
#include "fuzz_support.hpp"
#include "update/update.hpp"
#include "util/unicode_text.hpp"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);
    auto data_dir = fuzz::scratch_folder() / "data";
    std::error_code ec;
    fs::create_directories(data_dir / "servers" / "alpha", ec);
    for (auto name : { "relay.json", "account.json", "update-attempt.json", "servers/alpha/tarnwick.json" })
        fuzz::write_input(data_dir / name, text);

    auto config = server::parse_server_config(text);
    if (config) {
        auto written = server::server_config_text(*config);
        auto again = server::parse_server_config(written);
        FUZZ_CHECK(again.ok() && *again == *config, written);
        FUZZ_CHECK(server::server_config_text(*again) == written, written);
    }
    auto scanned = scan_servers(data_dir);
    FUZZ_CHECK(scanned.size() == (config && is_utf8(text) ? 1u : 0u), "");

    if (auto base = choose_relay_base(std::nullopt, data_dir))
        FUZZ_CHECK(base->empty() || base->back() != '/', *base);
    (void)read_account_token(data_dir);
    (void)update::read_attempt(data_dir);
    return 0;
}
