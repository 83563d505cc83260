#include "content/resource_pack.hpp"

#include "content/catalogue.hpp"
#include "content/target.hpp"
#include "core/config_update.hpp"
#include "core/snapshot.hpp"
#include "server/property_writes.hpp"
#include "server/props.hpp"
#include "util/unicode_text.hpp"

#include <openssl/evp.h>

#include <functional>
#include <memory>

namespace tarnwick::content {

namespace {

    // The folder of an installed server, or the not-installed refusal when it has gone.
    awaitable<Result<fs::path>> installed_folder(Core& core, std::int64_t id)
    {
        auto s = co_await core.state.lock();
        for (auto const& c : s->servers) {
            if (c.id == id)
                co_return server::server_folder(core.data_dir, c);
        }
        co_return fail("이 PC에 설치되지 않은 서버예요");
    }

    struct MdContextDeleter {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };

    // The streaming digest of one address download, fed on the blocking pool.
    struct PackDigest {
        std::unique_ptr<EVP_MD_CTX, MdContextDeleter> sha1 { EVP_MD_CTX_new() };
        std::uint64_t received { 0 };
        long status { 0 };
        bool refused { false };
    };

    std::string finish_hex(EVP_MD_CTX* ctx)
    {
        static constexpr char digits[] = "0123456789abcdef";
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(ctx, md, &length);
        std::string out;
        for (unsigned i = 0; i < length; ++i) {
            out.push_back(digits[md[i] >> 4]);
            out.push_back(digits[md[i] & 15]);
        }
        return out;
    }

    awaitable<Result<std::string>> digest_address(Core& core, std::string url)
    {
        auto d = std::make_shared<PackDigest>();
        EVP_DigestInit_ex(d->sha1.get(), EVP_sha1(), nullptr);
        HttpHeadersFn on_headers = [d](long status, std::optional<std::uint64_t>) {
            d->status = status;
            if (status >= 400 && status <= 599) {
                d->refused = true;
                return false;
            }
            return true;
        };
        HttpChunkFn on_chunk = [d](std::string_view chunk) {
            d->received += chunk.size();
            EVP_DigestUpdate(d->sha1.get(), chunk.data(), chunk.size());
            return true;
        };
        HttpRequest request;
        request.url = url;
        // The client tests the limit before a chunk is digested: a longer body stops as soon as it passes it, and
        // one that declares a longer length stops before its body.
        request.body_limit = max_resource_pack_bytes;
        // The transfer is made in a statement of its own: GCC 12 can destroy std::function temporaries of a
        // co_await expression twice.
        auto transfer = core.http->stream(std::move(request), std::move(on_headers), std::move(on_chunk));
        auto r = co_await std::move(transfer);
        if (d->refused)
            co_return fail("그 주소에서 파일을 받지 못했어요",
                "HTTP status " + std::to_string(d->status) + " for url (" + url + ")");
        if (!r.ok() && r.error.kind == HttpErrorKind::TooLarge)
            co_return fail("리소스팩이 너무 커요 (300MB까지)", r.error.text);
        if (!r.ok()) {
            if (r.error.kind == HttpErrorKind::Send)
                co_return fail("그 주소에 연결하지 못했어요", r.error.text);
            co_return fail("내려받는 중에 연결이 끊겼어요", r.error.text);
        }
        // A refusal without a body never reaches the header callback.
        if (r.value->status >= 400 && r.value->status <= 599)
            co_return fail("그 주소에서 파일을 받지 못했어요",
                "HTTP status " + std::to_string(r.value->status) + " for url (" + url + ")");
        if (d->received == 0)
            co_return fail("그 주소에는 파일이 없어요");
        co_return finish_hex(d->sha1.get());
    }

} // namespace

std::string resource_pack_title(std::string_view title)
{
    auto trimmed = trim_white_space(title);
    auto code_points = decode_utf8(trimmed);
    if (!code_points)
        return std::string(trimmed);
    if (code_points->size() > 80)
        code_points->resize(80);
    return encode_utf8(*code_points);
}

awaitable<Status> set_resource_pack(
    Core& core, std::int64_t server_id, std::string url, std::string sha1, std::optional<std::string> title)
{
    CO_TRY_ASSIGN(auto folder, co_await installed_folder(core, server_id));
    server::PropertyEntries entries { { "resource-pack", std::move(url) }, { "resource-pack-sha1", std::move(sha1) } };
    auto file = folder / "server.properties";
    auto written = co_await server::update_server_properties(core, std::move(file), std::move(entries));
    if (!written)
        co_return written;
    // Only the pack's title is this command's: settings or backup fields stored meanwhile stay as they are.
    server::ConfigChange change = [title = std::move(title)](server::ServerConfig& c) { c.resource_pack = title; };
    auto update = server::update_server_config(core, server_id, std::move(change));
    CO_TRY_STATUS(co_await std::move(update));
    co_await emit_state(core);
    co_return Status {};
}

awaitable<Status> apply_resource_pack(Core& core, std::string project_id, std::string title)
{
    std::string category = "resourcepack";
    CO_TRY_ASSIGN(auto target, co_await resolve_content_target(core, std::move(category)));
    CO_TRY_ASSIGN(auto file, co_await find_project_file(core, target, std::move(project_id)));
    // The server resolved before the lookup is the one the pack goes to, even if the selection changed since.
    std::optional<std::string> stored = resource_pack_title(title);
    co_return co_await set_resource_pack(
        core, target.server_id, std::move(file.url), std::move(file.sha1), std::move(stored));
}

awaitable<Status> set_resource_pack_url(Core& core, std::string url)
{
    std::string address(trim_white_space(url));
    if (!address.starts_with("https://") && !address.starts_with("http://"))
        co_return fail("http:// 또는 https:// 로 시작하는 주소를 넣어 주세요");
    if (address.size() > 500 || address.find_first_of(" \n\r") != std::string::npos)
        co_return fail("주소가 올바르지 않아요");
    // The server is taken once, before the download: with none selected nothing is fetched, and a selection
    // changed during a long download does not send the pack to another server.
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    CO_TRY_ASSIGN(auto sha1, co_await digest_address(core, address));
    co_return co_await set_resource_pack(core, config.id, std::move(address), std::move(sha1), std::nullopt);
}

awaitable<Status> clear_resource_pack(Core& core)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    co_return co_await set_resource_pack(core, config.id, std::string(), std::string(), std::nullopt);
}

} // namespace tarnwick::content
