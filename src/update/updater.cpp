/*
 * Finds, downloads and installs a newer build of the program. check() asks each configured
 * manifest endpoint in turn and answers the first usable manifest's verdict. download() first
 * locates a replaceable installation and makes a fresh staging folder on the blocking pool, then
 * streams the package into that folder through HTTP callbacks that share one Transfer record.
 * install() takes the DownloadedPackage that download() answered and, on the blocking pool,
 * verifies, unpacks and swaps it in. It removes the staging folder afterwards, whatever the
 * result. Each request is raced against request_limit, and the slower side is dropped.
 */
#include "update/updater.hpp"

#include "update/installation.hpp"
#include "util/archive.hpp"

#include <cstdio>
#include <utility>

namespace tarnwick::update {

// FIXME: awaited calls are made in statements of their own: GCC 12 destroys some co_await temporaries twice.

namespace {

    using namespace asio::experimental::awaitable_operators;

    // Reads errno when it is called, so it must come straight after the failing C call, before
    // anything else can overwrite errno.
    std::string errno_text() { return error_text({ errno, std::system_category() }); }

    // The state of one package transfer, touched by the HTTP client's callbacks on the blocking pool and by the
    // awaiting task once the transfer has ended.
    struct Transfer {
        fs::path path;
        // Opened only by on_headers, after a 2xx status; it stays null when the response was
        // refused or the open failed.
        std::FILE* file { nullptr };
        DownloadProgress progress;
        // The total length announced by the response, when it announces one; passed to every
        // progress call.
        std::optional<std::uint64_t> length;
        // The last status the headers carried, quoted in the error when the response is refused.
        long status { 0 };
        // Set for a status outside 200..299, so the outcome can name the status instead of the
        // client's own error.
        bool refused { false };
        // The errno text of a failed open, write or close.
        std::optional<std::string> file_error;

        // Closes a file that a failed or timed-out transfer left open. The closing job nulls the
        // pointer after fclose, so the file is not closed twice.
        ~Transfer()
        {
            if (file)
                std::fclose(file);
        }
    };

    // Runs on the blocking pool. Each check returns before the next step starts: decode, parse,
    // verify, compare the signed version, unpack, recheck, and only then swap.
    Status install_job(PublicKey const& key, DownloadedPackage const& package, fs::path const& data_dir)
    {
        auto text = base64_decode(package.release.signature);
        if (!text)
            return fail("the manifest's signature is not Base64 text");
        auto signature = parse_signature(*text);
        if (!signature)
            return std::move(signature).failure();
        TRY_STATUS(verify_file(key, *signature, package.file));
        // The manifest is not signed, the trusted comment is: whoever serves the manifest could otherwise offer
        // any signed package under any version, an older release or another machine's build among them.
        auto expected = "tarnwick " + package.release.version + " " + std::string(update_target());
        if (signature->trusted_comment != expected)
            return fail("the package is signed as \"" + signature->trusted_comment + "\", not as the offered \""
                + expected + "\"");

        // Only a verified package is unpacked, and only inside the staging folder.
        auto tree = package.staging / "tree";
        // The tree folder is removed and made again first, so a tree left by an earlier attempt
        // cannot mix into this one.
        auto unpacked = extract_tree_stripped(package.file, tree);
        if (!unpacked)
            return std::move(unpacked).failure().wrap("the package cannot be unpacked");
        auto new_executable = tree / "bin" / package.executable.filename();
        std::error_code ec;
        // is_regular_file answers false on an error too, so a missing entry and an unreadable one
        // both refuse the package.
        if (!fs::is_regular_file(new_executable, ec) || !fs::is_regular_file(tree / self_update_marker, ec))
            return fail("the package is not an installable tree: it lacks bin/" + package.executable.filename().string()
                + " or " + std::string(self_update_marker));
        // Once more, right before the swap: whatever came into the tree during the download keeps it in place.
        auto installation = replaceable_installation(package.executable, data_dir);
        if (!installation)
            return std::move(installation).failure();
        return swap_in(tree, installation->root, data_dir);
    }

} // namespace

// Private: build() is the only way in, so every Updater holds a parsed key and at least one
// manifest address.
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
    // Only reached as-is when the list is empty; otherwise each failing endpoint overwrites it, so
    // the answer reports the last endpoint's failure.
    Failure last("no release manifest address is configured");
    for (auto const& url : m_core.endpoints.updates) {
        HttpRequest request;
        request.url = url;
        request.redirects = RedirectRule::StayOnHttps;
        request.body_limit = manifest_limit;
        auto transfer = m_core.http->send(std::move(request));
        auto limit = sleep_for(request_limit);
        // The awaitable `||` finishes when the first side does and cancels the other; the variant
        // holds the response at index 0 and the timer at index 1.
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
        // A manifest that offers nothing newer answers an empty optional. That still counts as a
        // usable answer, so the loop ends there.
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
    // No installed executable means failure before any transfer.
    CO_TRY_ASSIGN(auto executable, m_core.app->installed_executable());
    // Captures copies, since it runs on a pool thread while this coroutine is suspended.
    auto look = [executable, data_dir = m_core.data_dir]() -> Result<std::pair<Installation, fs::path>> {
        auto installation = replaceable_installation(executable, data_dir);
        if (!installation)
            return std::move(installation).failure();
        auto staging = make_staging(*installation, data_dir);
        if (!staging)
            return std::move(staging).failure();
        return std::pair { std::move(*installation), std::move(*staging) };
    };
    auto looking = run_blocking(m_core.blocking, std::move(look));
    CO_TRY_ASSIGN(auto found, co_await std::move(looking));

    DownloadedPackage package;
    package.staging = found.second;
    package.file = package.staging / "package.tar.gz";
    package.executable = found.first.executable;
    // Kept apart from package, which is moved out on success, for the cleanup job.
    auto staging = package.staging;

    // Shared with both callbacks, so the record outlives this frame if the client still holds them
    // after the timer wins.
    auto t = std::make_shared<Transfer>();
    t->path = package.file;
    t->progress = std::move(progress);
    // Both callbacks run on the HTTP client's transfer thread: appending to the fresh file in the new staging
    // folder never stalls it or the io threads.
    auto on_headers = [t](long status, std::optional<std::uint64_t> length) {
        t->status = status;
        if (status < 200 || status > 299) {
            t->refused = true;
            return false;
        }
        t->length = length;
        // A new file in the fresh folder: never one that something else put there.
        t->file = std::fopen(t->path.c_str(), "wbxe");
        if (!t->file) {
            t->file_error = errno_text();
            return false;
        }
        return true;
    };
    auto on_chunk = [t](std::string_view chunk) {
        // An empty chunk is not written. A short write counts as failure.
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
    request.redirects = RedirectRule::StayOnHttps;
    request.body_limit = package_limit;
    auto transfer = m_core.http->stream(std::move(request), on_headers, on_chunk);
    auto limit = sleep_for(request_limit);
    auto race = std::move(transfer) || std::move(limit);
    auto raced = co_await std::move(race);

    // The specific causes are checked before the client's error, because an aborted transfer also
    // makes the client report a failure.
    Status outcome;
    if (raced.index() == 1)
        outcome = fail("the package did not arrive in time: " + release.url);
    else if (t->refused)
        outcome = fail("HTTP status " + std::to_string(t->status) + " for url (" + release.url + ")");
    else if (t->file_error)
        outcome = fail("the package cannot be written: " + *t->file_error);
    else if (!std::get<0>(raced).ok())
        outcome = fail(std::get<0>(raced).error.text);
    // Success still needs the close, which flushes buffered writes. A response with no headers
    // callback gets an empty file created here, so the package file always exists.
    if (outcome) {
        auto close = [t]() -> Status {
            if (!t->file && !(t->file = std::fopen(t->path.c_str(), "wbxe")))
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
    // Any failure removes the whole staging folder, partial package included, before the failure
    // is returned.
    if (!outcome) {
        auto remove = [staging, data_dir = m_core.data_dir] { remove_own_folder(staging, data_dir); };
        auto removing = run_blocking(m_core.blocking, std::move(remove));
        co_await std::move(removing);
        co_return std::move(outcome).failure();
    }
    package.release = std::move(release);
    co_return package;
}

awaitable<Status> Updater::install(DownloadedPackage package)
{
    // Everything is captured by value, because the job runs on the pool after this call suspends.
    auto job = [key = m_key, package, data_dir = m_core.data_dir] {
        auto status = install_job(key, package, data_dir);
        // Runs after a failed install as well as a successful one, so no staging folder is ever
        // left behind.
        remove_own_folder(package.staging, data_dir);
        return status;
    };
    auto installing = run_blocking(m_core.blocking, std::move(job));
    co_return co_await std::move(installing);
}

} // namespace tarnwick::update
