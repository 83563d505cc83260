#include "world/replace.hpp"

#include "core/server_config.hpp"
#include "server/props.hpp"
#include "util/unicode_text.hpp"
#include "world/archive.hpp"
#include "world/backups.hpp"
#include "world/folders.hpp"

#include <sys/stat.h>

namespace tarnwick::world {

namespace {

    constexpr std::size_t max_seed_code_points = 64;

    bool contains_path(fs::path const& outer, fs::path const& inner)
    {
        auto i = inner.begin();
        for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
            if (o->empty())
                continue;
            if (i == inner.end() || *i != *o)
                return false;
        }
        return true;
    }

    // Whether either folder holds the other, links resolved: a world inside the server folder would be
    // deleted with the world folders before it is read.
    bool overlaps_server(fs::path const& path, fs::path const& server_folder)
    {
        std::error_code ec;
        auto a = fs::weakly_canonical(path, ec);
        if (ec)
            a = path.lexically_normal();
        auto b = fs::weakly_canonical(server_folder, ec);
        if (ec)
            b = server_folder.lexically_normal();
        return contains_path(a, b) || contains_path(b, a);
    }

    // After the world folders are gone, every failure says where the previous world is kept.
    Failure after_deletion(Failure failure, std::optional<std::string> const& before)
    {
        if (!before)
            return failure;
        Failure said(failure.message() + ". 원래 월드는 " + *before + " 백업에 남아 있어요");
        for (auto const& cause : failure.causes())
            said = std::move(said).with_cause(cause);
        return said;
    }

    // Writes the "before-*" archive. Nothing when there is no world yet.
    Result<std::optional<std::string>> backup_before(
        fs::path const& folder, std::string reason, asio::thread_pool& pool)
    {
        auto outcome = write_backup(folder, reason, pool);
        if (!outcome)
            return std::move(outcome).failure();
        return outcome->file_name;
    }

    Status restore_world(fs::path const& folder, std::string const& file_name, asio::thread_pool& pool)
    {
        auto archive = folder / "backups" / file_name;
        struct stat st { };
        // Only a regular file is read: opening a pipe would wait for a writer.
        if (::stat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail("백업 파일이 없어요");
        // A broken archive is found before anything changes.
        auto names = read_entry_names(archive);
        if (!names)
            return names.failure().wrap("백업을 풀지 못했어요");
        auto level = archive_level_name(*names).value_or(level_name(folder));

        auto before = backup_before(folder, "before-restore", pool);
        if (!before)
            return before.failure();
        auto deleted = delete_world_folders(folder);
        if (!deleted)
            return after_deletion(deleted.failure(), *before);

        // Only what lies inside the archive's world folders comes back: an archive placed in "backups" by
        // hand cannot replace the server's own files.
        ExtractOptions options;
        options.accept = [level, prefix = level + "_"](std::vector<std::string> const& components) {
            // Files live inside the world folders, never beside them.
            if (components.size() < 2)
                return false;
            auto const& top = components.front();
            return top == level || top.compare(0, prefix.size(), prefix) == 0;
        };
        auto extracted = extract_archive(archive, folder, options, pool);
        if (!extracted)
            return after_deletion(extracted.failure().wrap("백업을 풀지 못했어요"), *before);
        return {};
    }

    Status reset_world(fs::path const& folder, std::string const& seed, bool flat, asio::thread_pool& pool)
    {
        auto before = backup_before(folder, "before-reset", pool);
        if (!before)
            return before.failure();
        auto deleted = delete_world_folders(folder);
        if (!deleted)
            return after_deletion(deleted.failure(), *before);
        server::PropertyEntries entries = { { "level-seed", seed }, { "level-type", flat ? "flat" : "default" } };
        return server::update_properties(folder / "server.properties", entries);
    }

    bool has_zip_extension(fs::path const& path)
    {
        auto name = path.filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            return false;
        auto ext = name.substr(dot + 1);
        if (ext.size() != 3)
            return false;
        for (std::size_t i = 0; i < 3; ++i) {
            char c = ext[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != "zip"[i])
                return false;
        }
        return true;
    }

    bool holds_level_dat(fs::path const& folder)
    {
        struct stat st { };
        return ::stat((folder / "level.dat").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    }

    Status import_world(fs::path const& folder, fs::path const& source, asio::thread_pool& pool)
    {
        struct stat st { };
        bool archive = ::stat(source.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        std::vector<std::string> root_prefix;
        fs::path world_root;
        if (archive) {
            if (!has_zip_extension(source) || !S_ISREG(st.st_mode))
                return fail("zip 파일이나 월드 폴더를 골라 주세요");
            if (overlaps_server(source, folder))
                return fail("이 서버 폴더 안에 있는 월드는 가져올 수 없어요");
            auto names = read_entry_names(source);
            if (!names)
                return names.failure();
            auto root = archive_world_root(*names);
            if (!root)
                return fail("이 파일에는 마인크래프트 월드(level.dat)가 들어 있지 않아요");
            root_prefix = std::move(*root);
        } else {
            if (holds_level_dat(source)) {
                world_root = source;
            } else {
                std::error_code ec;
                fs::directory_iterator it(source, ec);
                if (ec)
                    return fail(error_text(ec));
                for (; it != fs::directory_iterator(); it.increment(ec)) {
                    if (ec)
                        break;
                    if (holds_level_dat(it->path())) {
                        world_root = it->path();
                        break;
                    }
                }
            }
            if (world_root.empty())
                return fail("이 폴더에는 마인크래프트 월드(level.dat)가 들어 있지 않아요");
            if (overlaps_server(world_root, folder))
                return fail("이 서버 폴더 안에 있는 월드는 가져올 수 없어요");
        }

        auto before = backup_before(folder, "before-import", pool);
        if (!before)
            return before.failure();
        auto deleted = delete_world_folders(folder);
        if (!deleted)
            return after_deletion(deleted.failure(), *before);
        auto destination = folder / level_name(folder);
        if (archive) {
            ExtractOptions options;
            options.root = root_prefix;
            auto extracted = extract_archive(source, destination, options, pool);
            if (!extracted)
                return after_deletion(extracted.failure().wrap("맵 파일을 풀지 못했어요"), *before);
        } else {
            auto copied = copy_folder(world_root, destination);
            if (!copied)
                return after_deletion(copied.failure().wrap("맵 폴더를 복사하지 못했어요"), *before);
        }
        return {};
    }

    // The frame of the three commands: the guard, the job on the blocking pool, `busy` cleared after it.
    template <typename F> awaitable<Status> guarded(Core& core, F job)
    {
        CO_TRY_ASSIGN(auto path, co_await begin_world_operation(core));
        auto bound = [path, job = std::move(job)]() mutable { return job(path); };
        auto result = co_await run_job<Status>(core, std::move(bound));
        co_await end_world_operation(core);
        if (!result)
            co_return std::move(result).failure();
        co_return std::move(*result);
    }

} // namespace

std::optional<std::string> archive_level_name(std::vector<std::string> const& entry_names)
{
    for (auto const& name : entry_names) {
        auto components = safe_entry_components(name);
        if (components && components->size() == 2 && (*components)[1] == "level.dat"
            && is_usable_level_name((*components)[0]))
            return (*components)[0];
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> archive_world_root(std::vector<std::string> const& entry_names)
{
    std::optional<std::vector<std::string>> best;
    for (auto const& name : entry_names) {
        auto components = safe_entry_components(name);
        if (!components || components->empty() || components->back() != "level.dat")
            continue;
        components->pop_back();
        if (!best || components->size() < best->size())
            best = std::move(*components);
    }
    return best;
}

Status delete_world_folders(fs::path const& server_folder)
{
    for (auto const& f : world_folders(server_folder, level_name(server_folder))) {
        std::error_code ec;
        fs::remove_all(f, ec);
        if (ec)
            return fail("기존 월드 폴더를 지우지 못했어요", f.string() + ": " + error_text(ec));
    }
    return {};
}

awaitable<Status> world_restore(Core& core, std::string file_name)
{
    if (!parse_backup_name(file_name))
        co_return fail("백업 파일 이름이 올바르지 않아요");
    auto& pool = core.blocking;
    auto job = [file_name, &pool](fs::path const& folder) { return restore_world(folder, file_name, pool); };
    co_return co_await guarded(core, std::move(job));
}

awaitable<Status> world_reset(Core& core, std::string seed, bool flat)
{
    std::string trimmed(trim_white_space(seed));
    auto points = decode_utf8(trimmed);
    auto count = points ? points->size() : trimmed.size();
    if (count > max_seed_code_points || trimmed.find_first_of("\r\n") != std::string::npos)
        co_return fail("시드가 너무 길어요");
    auto& pool = core.blocking;
    auto job = [trimmed, flat, &pool](fs::path const& folder) { return reset_world(folder, trimmed, flat, pool); };
    co_return co_await guarded(core, std::move(job));
}

awaitable<Status> world_import(Core& core, std::string path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        co_return fail("고른 파일이나 폴더를 찾을 수 없어요");
    auto& pool = core.blocking;
    fs::path source(path);
    auto job = [source, &pool](fs::path const& folder) { return import_world(folder, source, pool); };
    co_return co_await guarded(core, std::move(job));
}

} // namespace tarnwick::world
