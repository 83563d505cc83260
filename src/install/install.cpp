#include "install/install.hpp"

#include "core/log.hpp"
#include "core/snapshot.hpp"
#include "install/java.hpp"
#include "install/kinds.hpp"
#include "install/leftovers.hpp"
#include "install/versions.hpp"
#include "platform/process.hpp"
#include "server/property_writes.hpp"
#include "server/props.hpp"
#include "server/registry.hpp"

#include <boost/asio/read.hpp>

#include <algorithm>
#include <cstdio>

namespace tarnwick::install {

using namespace asio::experimental::awaitable_operators;

namespace {

    constexpr char const* already_installed_text = "이미 이 PC에 설치된 서버예요";

    // A file error of the install steps: the system's own text, no Korean sentence over it.
    Failure file_failure(std::error_code ec) { return fail(error_text(ec)); }

    Failure download_failure(Failure const& cause) { return cause.wrap(download_failed_text); }

    // Refuses a text from a download service that would be unsafe in a path, an address or the argument file.
    Status check_service_text(std::string_view text, std::string_view what)
    {
        if (is_safe_service_text(text))
            return {};
        return fail(bad_reply_text, "the service named an unusable " + std::string(what));
    }

    awaitable<Result<GameVersionInfo>> game_version_lookup(Core& core, std::string const& version)
    {
        CO_TRY_ASSIGN(auto manifest,
            co_await fetch_json(
                *core.http, core.endpoints.mojang + "/mc/game/version_manifest_v2.json", version_document_limit));
        CO_TRY_ASSIGN(auto url, game_version_url(manifest, version));
        CO_TRY_ASSIGN(auto record, co_await fetch_json(*core.http, url, version_document_limit));
        co_return read_game_version_info(record);
    }

    std::string paper_base(Core& core) { return core.endpoints.paper + "/v3/projects/paper"; }

    awaitable<Result<PaperRequirements>> paper_requirements(Core& core, std::string const& version)
    {
        if (!is_valid_version_text(version))
            co_return fail(bad_version_text);
        CO_TRY_ASSIGN(auto record,
            co_await fetch_paper_json(*core.http, paper_base(core) + "/versions/" + version, version_document_limit));
        co_return read_paper_requirements(record);
    }

    // One server-file download with its own "download" reporter; failures under "서버 파일을 내려받지 못했어요".
    // The size is the one the service's record declares, or none (then the server jars' cap holds it).
    awaitable<Status> download_server_file(Core& core, ProgressSink const& sink, std::string url, fs::path target,
        ChecksumKind kind, std::string expected, std::optional<std::uint64_t> declared = std::nullopt)
    {
        if (!is_http_url(url))
            co_return fail(download_failed_text, "the download address is not http or https");
        StageReporter reporter("download", sink);
        DownloadSize size { declared, server_jar_cap };
        auto status = co_await download_verified(
            core, std::move(url), std::move(target), kind, std::move(expected), size, &reporter);
        if (!status)
            co_return download_failure(status.failure());
        co_return Status();
    }

    struct KindResult {
        std::vector<std::string> launch;
        std::optional<std::string> loader;
        std::uint64_t build { 0 };
    };

    awaitable<Result<KindResult>> install_paper(
        Core& core, std::string const& version, fs::path const& folder, ProgressSink const& sink)
    {
        if (!is_valid_version_text(version))
            co_return fail(bad_version_text);
        CO_TRY_ASSIGN(auto record,
            co_await fetch_paper_json(
                *core.http, paper_base(core) + "/versions/" + version + "/builds/latest", version_document_limit));
        CO_TRY_ASSIGN(auto build, read_paper_build(record));
        CO_TRY_STATUS(co_await download_server_file(
            core, sink, build.url, folder / "paper.jar", ChecksumKind::Sha256, build.sha256, build.size));
        co_return KindResult { { "-jar", "paper.jar", "--nogui" }, std::nullopt, build.id };
    }

    awaitable<Result<KindResult>> install_purpur(
        Core& core, std::string const& version, fs::path const& folder, ProgressSink const& sink)
    {
        auto latest = core.endpoints.purpur + "/v2/purpur/" + version + "/latest";
        CO_TRY_ASSIGN(auto record, co_await fetch_json(*core.http, latest, version_document_limit));
        CO_TRY_ASSIGN(auto build, read_purpur_build(record));
        CO_TRY_STATUS(co_await download_server_file(
            core, sink, latest + "/download", folder / "purpur.jar", ChecksumKind::Md5, build.md5));
        co_return KindResult { { "-jar", "purpur.jar", "nogui" }, std::nullopt, build.build };
    }

    awaitable<Result<KindResult>> install_vanilla(
        Core& core, GameVersionInfo const& info, fs::path const& folder, ProgressSink const& sink)
    {
        if (!info.server_url)
            co_return fail("이 버전은 서버 파일이 제공되지 않아요");
        if (!info.server_sha1)
            co_return fail("서버 파일 체크섬이 없어요");
        CO_TRY_STATUS(co_await download_server_file(core, sink, *info.server_url, folder / "server.jar",
            ChecksumKind::Sha1, *info.server_sha1, info.server_size));
        co_return KindResult { { "-jar", "server.jar", "nogui" }, std::nullopt, 0 };
    }

    awaitable<Result<KindResult>> install_fabric(
        Core& core, std::string const& version, fs::path const& folder, ProgressSink const& sink)
    {
        auto base = core.endpoints.fabric + "/v2/versions/";
        CO_TRY_ASSIGN(auto loaders, co_await fetch_json(*core.http, base + "loader", version_document_limit));
        auto loader = first_stable_version(loaders);
        if (!loader)
            co_return fail("Fabric 로더 버전을 찾지 못했어요");
        CO_TRY_STATUS(check_service_text(*loader, "Fabric loader version"));
        CO_TRY_ASSIGN(auto installers, co_await fetch_json(*core.http, base + "installer", version_document_limit));
        auto installer = first_stable_version(installers);
        if (!installer)
            co_return fail("Fabric 설치기 버전을 찾지 못했어요");
        CO_TRY_STATUS(check_service_text(*installer, "Fabric installer version"));
        auto url = base + "loader/" + version + "/" + *loader + "/" + *installer + "/server/jar";
        CO_TRY_STATUS(co_await download_server_file(
            core, sink, url, folder / "fabric-server-launch.jar", ChecksumKind::None, ""));
        co_return KindResult { { "-jar", "fabric-server-launch.jar", "nogui" }, *loader, 0 };
    }

    // Notes that the install begins a step that writes in the folder: what the folder holds now is not its doing.
    awaitable<void> step_begins(Core& core, fs::path const& folder, InstallSteps& steps, InstallStage stage)
    {
        co_await run_blocking(core.blocking, [&] {
            install::begin_step(steps, stage, folder);
            return 0;
        });
    }

    awaitable<Result<KindResult>> install_mod_loader(Core& core, std::string const& kind, std::string const& version,
        fs::path const& folder, fs::path const& java, ProgressSink const& sink, InstallSteps& steps)
    {
        std::string loader;
        std::string full_version;
        std::string base;
        std::string group;
        if (kind == "forge") {
            CO_TRY_ASSIGN(auto promotions,
                co_await fetch_json(*core.http,
                    core.endpoints.forge_files + "/net/minecraftforge/forge/promotions_slim.json",
                    version_document_limit));
            CO_TRY_ASSIGN(auto found, forge_loader_version(promotions, version));
            loader = std::move(found);
            full_version = version + "-" + loader;
            base = core.endpoints.forge_maven + "/net/minecraftforge/forge/" + full_version + "/forge-" + full_version;
            group = "net/minecraftforge/forge";
        } else {
            CO_TRY_ASSIGN(auto releases, co_await neoforge_versions(core));
            CO_TRY_ASSIGN(auto found, neoforge_loader_version(releases, version));
            loader = std::move(found);
            full_version = loader;
            base = core.endpoints.neoforge_maven + "/releases/net/neoforged/neoforge/" + full_version + "/neoforge-"
                + full_version;
            group = "net/neoforged/neoforge";
        }
        // The loader version names a folder of the argument file's path and two addresses.
        CO_TRY_STATUS(check_service_text(full_version, "loader version"));

        HttpRequest checksum_request;
        checksum_request.url = base + "-installer.jar.sha1";
        checksum_request.body_limit = checksum_file_limit;
        auto checksum = co_await core.http->send(std::move(checksum_request));
        if (!checksum.ok()) {
            if (checksum.error.kind == HttpErrorKind::Body || checksum.error.kind == HttpErrorKind::TooLarge)
                co_return fail("서버 정보를 읽지 못했어요", checksum.error.text);
            co_return fail("인터넷 연결을 확인해 주세요", checksum.error.text);
        }
        if (checksum.value->status >= 400 && checksum.value->status <= 599)
            co_return fail("서버 정보를 가져오지 못했어요", "HTTP status " + std::to_string(checksum.value->status));
        auto expected = first_word(checksum.value->body);

        CO_TRY_STATUS(co_await download_server_file(
            core, sink, base + "-installer.jar", folder / "installer.jar", ChecksumKind::Sha1, expected));
        sink("install", std::nullopt);
        co_await step_begins(core, folder, steps, InstallStage::LoaderInstaller);
        CO_TRY_STATUS(co_await run_loader_installer(core, java, folder));
        std::error_code ignored;
        fs::remove(folder / "installer.jar", ignored);
        fs::remove(folder / "installer.jar.log", ignored);
        CO_TRY_ASSIGN(auto launch, find_loader_launch(folder, group, full_version));
        co_return KindResult { std::move(launch), loader, 0 };
    }

    // Reads a pipe to its end.
    awaitable<Result<std::string>> read_to_end(asio::posix::stream_descriptor& pipe)
    {
        std::string out;
        char buf[16384];
        for (;;) {
            auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), use_tuple);
            out.append(buf, n);
            if (ec == asio::error::eof)
                co_return out;
            if (ec)
                co_return fail(error_text(ec));
        }
    }

    constexpr char const* folder_taken_text = "이 PC에 같은 주소 이름의 서버 폴더가 이미 있어요";

    constexpr char const* foreign_files_text
        = "같은 주소 이름의 폴더에 이 런처가 만들지 않은 서버 파일이 있어요. 다른 주소 이름을 쓰거나 그 폴더를 옮겨 "
          "주세요";
    constexpr char const* not_a_folder_text
        = "같은 주소 이름의 파일이 있어서 서버 폴더를 만들 수 없어요. 다른 주소 이름을 쓰거나 그 파일을 옮겨 주세요";

    // Anything at DATA/servers/SLUG/tarnwick.json counts (its attributes can be read); a folder without it does not.
    bool holds_server_config(fs::path const& data_dir, std::string const& slug)
    {
        std::error_code ec;
        auto st = fs::symlink_status(server::server_folder(data_dir, slug) / "tarnwick.json", ec);
        return !ec && fs::exists(st);
    }

    bool ends_with_jar(std::string_view name)
    {
        if (name.size() < 4)
            return false;
        auto end = name.substr(name.size() - 4);
        return end[0] == '.' && (end[1] | 0x20) == 'j' && (end[2] | 0x20) == 'a' && (end[3] | 0x20) == 'r';
    }

    // An install (a new server, or one made on another PC) goes into DATA/servers/SLUG and replaces the jar,
    // eula.txt, the start files of a mod loader and three server.properties values there. A folder that already
    // holds such files, or a world, is a server of the user's own: it is refused before any change rather than
    // replacing the user's jar and settings. An empty folder and one with other files only may be used, and so may
    // the entries a failed install of ours left, as long as each is still the very one it left (the marker names
    // them; a folder the user put something in stays named, and stays theirs); no install writes a world, so a world
    // is always the user's. A link is judged by the folder it leads to; something there that is no folder (a file, a
    // link to nothing) cannot be installed into and is refused too.
    Status check_folder_usable(fs::path const& data_dir, std::string const& slug)
    {
        auto folder = server::server_folder(data_dir, slug);
        std::error_code ec;
        auto own = fs::symlink_status(folder, ec);
        if (ec || !fs::exists(own))
            return {};
        auto st = fs::status(folder, ec);
        if (ec || !fs::is_directory(st))
            return Failure(not_a_folder_text)
                .with_cause(folder.string() + (fs::is_symlink(own) ? " is a link to no folder" : " is not a folder"));
        auto listing = list_folder(folder);
        if (!listing)
            return std::move(listing).failure().wrap(foreign_files_text);
        auto const leftovers = own_leftovers(folder);
        static constexpr std::string_view server_files[]
            = { "server.properties", "eula.txt", "run.sh", "run.bat", "user_jvm_args.txt", "libraries" };
        for (auto const& name : listing->names) {
            auto path = folder / name;
            // A world: a folder with its level.dat.
            if (fs::is_directory(path, ec) && fs::exists(fs::symlink_status(path / "level.dat", ec)))
                return Failure(foreign_files_text).with_cause(folder.string() + " holds the world " + name);
            bool server_file = ends_with_jar(name)
                || std::find(std::begin(server_files), std::end(server_files), name) != std::end(server_files);
            if (server_file && !leftovers.contains(name))
                return Failure(foreign_files_text).with_cause(folder.string() + " holds " + name);
        }
        if (!listing->complete)
            return Failure(foreign_files_text).with_cause(*listing->error);
        return {};
    }

} // namespace

awaitable<Status> claim_install_slot(Core& core)
{
    auto s = co_await core.state.lock();
    if (s->busy)
        co_return fail("이미 서버를 만드는 중이에요");
    if (s->status != ServerStatus::Idle)
        co_return fail("켜져 있는 서버를 끈 뒤에 새 서버를 만들어 주세요");
    s->busy = true;
    co_return Status();
}

awaitable<Status> claim_install_slot_for(Core& core, std::int64_t id)
{
    auto s = co_await core.state.lock();
    if (s->busy)
        co_return fail("이미 서버를 만드는 중이에요");
    if (s->status != ServerStatus::Idle)
        co_return fail("켜져 있는 서버를 끈 뒤에 새 서버를 만들어 주세요");
    auto const& servers = s->servers;
    if (std::any_of(servers.begin(), servers.end(), [&](auto const& c) { return c.id == id; }))
        co_return fail(already_installed_text);
    s->busy = true;
    co_return Status();
}

awaitable<Status> run_loader_installer(Core& core, fs::path java, fs::path folder)
{
    platform::SpawnOptions options { java, { "-jar", "installer.jar", "--installServer" }, folder };
    // Wrapped in an optional: the blocking pool's hand-back needs a default-constructible value.
    auto spawn_result = co_await run_blocking(core.blocking,
        [&options] { return std::optional<Result<platform::SpawnedChild>>(platform::spawn_child(options)); });
    auto spawned = std::move(*spawn_result);
    if (!spawned)
        co_return std::move(spawned).failure().wrap("모드 로더 설치기를 실행하지 못했어요");
    auto deadline = core.timings(std::chrono::duration_cast<std::chrono::milliseconds>(installer_time_limit));

    auto child = std::make_shared<platform::ChildProcess>(core.executor, *spawned);
    ::close(spawned->stdin_fd); // the installer reads nothing
    asio::posix::stream_descriptor out(core.executor, spawned->stdout_fd);
    asio::posix::stream_descriptor err(core.executor, spawned->stderr_fd);

    auto run = [&]() -> awaitable<std::tuple<Result<std::string>, Result<std::string>>> {
        auto [o, e] = co_await (read_to_end(out) && read_to_end(err));
        co_await child->wait_exit();
        co_return std::make_tuple(std::move(o), std::move(e));
    };
    auto raced = co_await (run() || sleep_for(deadline));
    if (raced.index() == 1) {
        child->kill();
        co_await child->wait_exit();
        co_return fail("모드 로더 설치가 너무 오래 걸려 중단했어요");
    }
    auto& [stdout_text, stderr_text] = std::get<0>(raced);
    if (!stdout_text)
        co_return stdout_text.failure().wrap("모드 로더 설치기가 비정상 종료했어요");
    if (!stderr_text)
        co_return stderr_text.failure().wrap("모드 로더 설치기가 비정상 종료했어요");
    auto code = child->exit_code();
    if (code && *code == 0)
        co_return Status();
    for (auto& line : last_output_lines(*stdout_text))
        co_await push_log(core, "[설치기] " + line);
    co_return fail("모드 로더 설치에 실패했어요. 콘솔 탭에서 원인을 확인해 주세요");
}

awaitable<Result<FlavorResult>> install_flavor(
    CorePtr core, std::string kind, std::string version, fs::path folder, ProgressSink sink, InstallSteps& steps)
{
    if (!is_valid_version_text(version))
        co_return fail(bad_version_text);
    if (!is_server_kind(kind))
        co_return fail(unsupported_kind_text);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        co_return file_failure(ec);
    sink("prepare", std::nullopt);

    FlavorResult result;
    std::uint32_t required = 8;
    GameVersionInfo info;
    if (kind == "paper") {
        CO_TRY_ASSIGN(auto req, co_await paper_requirements(*core, version));
        required = req.java_major;
        result.java_flags = std::move(req.java_flags);
    } else {
        CO_TRY_ASSIGN(auto looked_up, co_await game_version_lookup(*core, version));
        info = std::move(looked_up);
        required = info.java_major;
    }
    result.java_major = runtime_java_major(required);

    sink("java", std::nullopt);
    StageReporter java_reporter("java", sink);
    CO_TRY_ASSIGN(auto java, co_await ensure_java_runtime(*core, result.java_major, &java_reporter));

    sink("download", 0.0f);
    co_await step_begins(*core, folder, steps, InstallStage::Download);
    std::optional<Result<KindResult>> step;
    if (kind == "paper")
        step.emplace(co_await install_paper(*core, version, folder, sink));
    else if (kind == "purpur")
        step.emplace(co_await install_purpur(*core, version, folder, sink));
    else if (kind == "vanilla")
        step.emplace(co_await install_vanilla(*core, info, folder, sink));
    else if (kind == "fabric")
        step.emplace(co_await install_fabric(*core, version, folder, sink));
    else
        step.emplace(co_await install_mod_loader(*core, kind, version, folder, java, sink, steps));
    if (!*step)
        co_return std::move(*step).failure();
    auto& kind_result = step->value();
    result.launch = std::move(kind_result.launch);
    result.loader = std::move(kind_result.loader);
    result.build = kind_result.build;
    sink("install", std::nullopt);
    co_return result;
}

namespace {

    // Installs into the folder; `steps` says how far it got, so that a failure can tell what it may have written.
    awaitable<Result<server::ServerConfig>> install_into(
        InstallRequest const& request, fs::path const& folder, InstallSteps& steps)
    {
        auto& core = *request.core;
        CO_TRY_ASSIGN(auto flavor,
            co_await install_flavor(
                request.core, request.kind, request.version, folder, progress_sink(request.core), steps));
        co_await step_begins(core, folder, steps, InstallStage::Settings);

        // The agreement is this server's: a linked eula.txt becomes a file of its own, so a file the link shares with
        // other servers (or any other file of the user's) is not changed.
        auto eula = co_await run_blocking(core.blocking, [&] {
            return std::optional<Status>(
                write_file_atomic(folder / "eula.txt", "eula=true\n", FileMode::Normal, AtLink::Replace));
        });
        if (!*eula)
            co_return std::move(*eula).failure();
        server::PropertyEntries first_settings { { "motd", request.record.name },
            { "server-port", std::to_string(game_port) }, { "difficulty", "easy" } };
        auto properties
            = server::update_server_properties(core, folder / "server.properties", std::move(first_settings));
        CO_TRY_STATUS(co_await std::move(properties));

        server::ServerConfig config;
        config.id = request.record.id;
        config.slug = request.record.slug;
        config.folder = request.record.slug;
        config.name = request.record.name;
        config.kind = request.kind;
        config.version = request.version;
        config.build = flavor.build;
        config.loader = flavor.loader;
        config.java_major = flavor.java_major;
        config.java_flags = flavor.java_flags;
        config.memory_mb = request.memory_mb;
        config.launch = flavor.launch;
        CO_TRY_STATUS(server::save_server_config(core.data_dir, config));
        co_return config;
    }

} // namespace

awaitable<Result<server::ServerConfig>> install_server_files(InstallRequest request)
{
    auto& core = *request.core;
    auto folder = server::server_folder(core.data_dir, request.record.slug);
    // What the folder holds as the install begins, and as each step that writes there begins: an entry a step makes
    // or writes again while it runs is the install's, and so are the leftovers of earlier failed installs while
    // they are the same entries.
    InstallSteps steps { request.kind, {} };
    co_await step_begins(core, folder, steps, InstallStage::Checks);
    auto const& found = steps.began.at(InstallStage::Checks).leftovers;
    auto installed = co_await install_into(request, folder, steps);
    // The server now stands on what this install wrote: what the failed installs left and nobody has written since
    // (an old loader's installer, its log, its libraries) would otherwise stay for good as the user's. A mod
    // loader's installer is the exception: it keeps a library it finds in place with the right checksum instead of
    // fetching it again, so after it an untouched leftover may be part of its server.
    bool const clear_leftovers = installed && !runs_loader_installer(request.kind);
    auto removal = co_await run_blocking(core.blocking, [&] {
        LeftoverRemoval removal;
        if (installed) {
            if (clear_leftovers)
                removal = remove_leftovers(folder, found);
            std::error_code ignored;
            fs::remove(folder / install_marker_name, ignored);
        } else {
            // A failed install keeps what it wrote, named in the marker, so that making the server again may
            // replace it. Should the marker not be written, those entries count as the user's: a later install
            // there is refused, never let loose on the user's files.
            [[maybe_unused]] auto recorded = record_leftovers(folder, steps);
        }
        return std::optional(std::move(removal));
    });
    // The console says what went and what stayed. A leftover that stays costs only disk space: the install has
    // succeeded all the same.
    for (auto const& name : removal->removed) {
        auto it = found.entries.find(name);
        bool folder_entry = it != found.entries.end() && it->second.stamp.type == 'd';
        co_await push_log(core,
            std::string("[Tarnwick] 전에 실패한 설치가 남긴 ") + (folder_entry ? "폴더를" : "파일을")
                + " 지웠어요: " + utf8_lossy(name));
    }
    if (clear_leftovers) {
        std::vector<std::string> kept;
        for (auto const& [name, leftover] : found.changed_inside)
            kept.push_back(name);
        kept.insert(kept.end(), removal->changed_inside.begin(), removal->changed_inside.end());
        for (auto const& name : kept)
            co_await push_log(core,
                "[Tarnwick] 전에 실패한 설치가 남긴 폴더 안에서 바뀐 파일이 있어 그대로 두었어요: " + utf8_lossy(name));
    }
    for (auto const& [name, why] : removal->failed) {
        std::fprintf(stderr, "[tarnwick] a failed install's leftover %s was not removed: %s\n", (folder / name).c_str(),
            why.c_str());
        co_await push_log(core, "[Tarnwick] 전에 실패한 설치가 남긴 파일을 지우지 못했어요: " + utf8_lossy(name));
    }
    co_return installed;
}

Status check_slug_folder_free(fs::path const& data_dir, std::string const& slug)
{
    if (holds_server_config(data_dir, slug))
        return fail(folder_taken_text);
    return check_folder_usable(data_dir, slug);
}

awaitable<Status> install_server(
    CorePtr core, std::int64_t id, std::string kind, std::string version, std::uint32_t memory_mb, bool eula)
{
    if (!eula)
        co_return server::eula_required_error();
    CO_TRY_STATUS(server::check_memory(*core, memory_mb));
    account::RemoteServer record;
    {
        auto s = co_await core->state.lock();
        auto const& servers = s->servers;
        if (std::any_of(servers.begin(), servers.end(), [&](auto const& c) { return c.id == id; }))
            co_return fail(already_installed_text);
        auto const& records = s->remote_servers;
        auto it = std::find_if(records.begin(), records.end(), [&](auto const& r) { return r.id == id; });
        if (it == records.end())
            co_return fail("없는 서버예요");
        record = *it;
        // Another server made under the same slug (deleted and made again elsewhere) may already be installed
        // in that folder: installing there would overwrite its files and its record.
        if (std::any_of(servers.begin(), servers.end(),
                [&](auto const& c) { return server::server_folder(core->data_dir, c).filename() == record.slug; }))
            co_return fail("이 PC에 같은 주소 이름의 서버 폴더가 이미 있어요");
    }
    // The folder is named by the slug exactly as the record holds it, so only a slug already in its
    // normalised form is accepted (a merely normalisable one such as " Abc" would name another folder).
    CO_TRY_ASSIGN(auto slug, server::validate_slug(record.slug));
    if (slug != record.slug)
        co_return server::validate_slug("").failure();
    CO_TRY_STATUS(check_slug_folder_free(core->data_dir, slug));

    CO_TRY_STATUS(co_await claim_install_slot_for(*core, id));
    // A named request: GCC 12 mis-destroys aggregate temporaries inside a co_await expression.
    InstallRequest request { core, record, std::move(kind), std::move(version), memory_mb };
    auto installed = co_await install_server_files(std::move(request));
    {
        auto s = co_await core->state.lock();
        s->busy = false;
        if (installed) {
            s->selected_id = id;
            s->servers.push_back(*installed);
        }
    }
    co_await emit_state(*core);
    if (!installed)
        co_return std::move(installed).failure();
    co_return Status();
}

} // namespace tarnwick::install
