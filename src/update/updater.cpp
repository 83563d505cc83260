#include "update/updater.hpp"

#include "update/installation.hpp"
#include "util/archive.hpp"

#include <cstdio>

namespace tarnwick::update {

// FIXME: awaited calls are made in statements of their own: GCC 12 destroys some co_await temporaries twice.

namespace {

    using namespace asio::experimental::awaitable_operators;

    std::string errno_text() { return error_text({ errno, std::system_category() }); }

    void remove_quietly(fs::path const& path)
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }

    // The state of one package transfer, touched by the HTTP client's callbacks on the blocking pool and by the
    // awaiting task once the transfer has ended.
    struct Transfer {
        fs::path path;
        std::FILE* file { nullptr };
        DownloadProgress progress;
        std::optional<std::uint64_t> length;
        long status { 0 };
        bool refused { false };
        std::optional<std::string> file_error;

        ~Transfer()
        {
            if (file)
                std::fclose(file);
        }
    };

    Status prepare_staging(fs::path const& staging)
    {
        std::error_code ec;
        fs::remove_all(staging, ec);
        fs::create_directories(staging, ec);
        if (ec)
            return fail("the staging folder cannot be made: " + error_text(ec));
        return {};
    }

    Status install_job(PublicKey const& key, DownloadedPackage const& package)
    {
        auto text = base64_decode(package.release.signature);
        if (!text)
            return fail("the manifest's signature is not Base64 text");
        auto signature = parse_signature(*text);
        if (!signature)
            return std::move(signature).failure();
        TRY_STATUS(verify_file(key, *signature, package.file));

        // Only a verified package is unpacked, and only inside the staging folder.
        auto tree = package.staging / "tree";
        auto unpacked = extract_tree_stripped(package.file, tree);
        if (!unpacked)
            return std::move(unpacked).failure().wrap("the package cannot be unpacked");
        auto root = package.executable.parent_path().parent_path();
        auto new_executable = tree / "bin" / package.executable.filename();
        std::error_code ec;
        if (!fs::is_regular_file(new_executable, ec) || !fs::is_regular_file(tree / self_update_marker, ec))
            return fail("the package is not an installable tree: it lacks bin/" + package.executable.filename().string()
                + " or " + std::string(self_update_marker));
        return swap_in(tree, root);
    }

} // namespace

Updater::Updater(Core& core, PublicKey key)
    : m_core(core)
    , m_key(key)
{
}

Result<Updater> Updater::build(Core& core)
{
    if (core.endpoints.updates.empty())
        return fail("no release manifest address is configured");
    auto key = parse_public_key(core.endpoints.update_pubkey);
    if (!key)
        return std::move(key).failure();
    return Updater(core, *key);
}

awaitable<Result<std::optional<Release>>> Updater::check()
{
    Failure last("no release manifest address is configured");
    for (auto const& url : m_core.endpoints.updates) {
        HttpRequest request;
        request.url = url;
        auto transfer = m_core.http->send(std::move(request));
        auto limit = sleep_for(request_limit);
        auto race = std::move(transfer) || std::move(limit);
        auto raced = co_await std::move(race);
        if (raced.index() == 1) {
            last = fail("the release manifest did not arrive in time: " + url);
            continue;
        }
        auto& r = std::get<0>(raced);
        if (!r.ok()) {
            last = fail(r.error.text);
            continue;
        }
        if (r.value->status < 200 || r.value->status > 299) {
            last = fail("HTTP status " + std::to_string(r.value->status) + " for url (" + url + ")");
            continue;
        }
        auto offered = offered_release(r.value->body, TARNWICK_VERSION, update_target());
        if (!offered) {
            last = std::move(offered).failure().with_cause(url);
            continue;
        }
        co_return std::move(*offered);
    }
    co_return last;
}

awaitable<Result<DownloadedPackage>> Updater::download(Release release, DownloadProgress progress)
{
    CO_TRY_ASSIGN(auto executable, m_core.app->installed_executable());
    CO_TRY_ASSIGN(auto installation, replaceable_installation(executable));

    DownloadedPackage package;
    package.staging = staging_folder(installation);
    package.file = package.staging / "package.tar.gz";
    package.executable = installation.executable;
    auto staging = package.staging;
    auto prepare = [staging] { return prepare_staging(staging); };
    auto preparing = run_blocking(m_core.blocking, std::move(prepare));
    CO_TRY_STATUS(co_await std::move(preparing));

    auto t = std::make_shared<Transfer>();
    t->path = package.file;
    t->progress = std::move(progress);
    // Both callbacks run on the HTTP client's transfer thread: appending to the fresh file in an emptied
    // staging folder never stalls it or the io threads.
    auto on_headers = [t](long status, std::optional<std::uint64_t> length) {
        t->status = status;
        if (status < 200 || status > 299) {
            t->refused = true;
            return false;
        }
        t->length = length;
        t->file = std::fopen(t->path.c_str(), "wbe");
        if (!t->file) {
            t->file_error = errno_text();
            return false;
        }
        return true;
    };
    auto on_chunk = [t](std::string_view chunk) {
        if (!chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), t->file) != chunk.size()) {
            t->file_error = errno_text();
            return false;
        }
        if (t->progress)
            t->progress(chunk.size(), t->length);
        return true;
    };

    HttpRequest request;
    request.url = release.url;
    auto transfer = m_core.http->stream(std::move(request), on_headers, on_chunk);
    auto limit = sleep_for(request_limit);
    auto race = std::move(transfer) || std::move(limit);
    auto raced = co_await std::move(race);

    Status outcome;
    if (raced.index() == 1)
        outcome = fail("the package did not arrive in time: " + release.url);
    else if (t->refused)
        outcome = fail("HTTP status " + std::to_string(t->status) + " for url (" + release.url + ")");
    else if (t->file_error)
        outcome = fail("the package cannot be written: " + *t->file_error);
    else if (!std::get<0>(raced).ok())
        outcome = fail(std::get<0>(raced).error.text);
    if (outcome) {
        auto close = [t]() -> Status {
            if (!t->file && !(t->file = std::fopen(t->path.c_str(), "wbe")))
                return fail("the package cannot be written: " + errno_text());
            bool closed = std::fclose(t->file) == 0;
            t->file = nullptr;
            if (!closed)
                return fail("the package cannot be written: " + errno_text());
            return {};
        };
        auto closing = run_blocking(m_core.blocking, std::move(close));
        outcome = co_await std::move(closing);
    }
    if (!outcome) {
        auto remove = [staging] { remove_quietly(staging); };
        auto removing = run_blocking(m_core.blocking, std::move(remove));
        co_await std::move(removing);
        co_return std::move(outcome).failure();
    }
    package.release = std::move(release);
    co_return package;
}

awaitable<Status> Updater::install(DownloadedPackage package)
{
    auto key = m_key;
    auto job = [key, package] {
        auto status = install_job(key, package);
        remove_quietly(package.staging);
        return status;
    };
    auto installing = run_blocking(m_core.blocking, std::move(job));
    auto installed = co_await std::move(installing);
    if (!installed)
        co_return installed;
    co_return m_core.app->restart(package.executable);
}

} // namespace tarnwick::update
