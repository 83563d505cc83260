#include "core/server_config.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

namespace tarnwick::server {

namespace {

    constexpr std::size_t token_digits = 32;

    bool is_token(std::string const& text)
    {
        return text.size() == token_digits && std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
    }

    Result<std::string> new_token()
    {
        unsigned char bytes[token_digits / 2];
        std::size_t done = 0;
        while (done < sizeof bytes) {
            auto n = ::getrandom(bytes + done, sizeof bytes - done, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(error_text({ errno, std::system_category() }));
            done += static_cast<std::size_t>(n);
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (auto b : bytes) {
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0xF]);
        }
        return out;
    }

    std::optional<std::string> token_of(std::string_view text)
    {
        auto parsed = parse_json_strict(text);
        if (!parsed || !parsed->is_object())
            return std::nullopt;
        auto it = parsed->find(backup_token_key);
        if (it == parsed->end() || !it->is_string() || !is_token(it->get<std::string>()))
            return std::nullopt;
        return it->get<std::string>();
    }

    // The configuration file's size is a few hundred bytes; anything far larger is nobody's configuration.
    constexpr std::uintmax_t max_config_size = 1 << 20;

    std::optional<std::string> read_config_text(fs::path const& path)
    {
        std::error_code ec;
        auto size = fs::file_size(path, ec);
        if (ec || size > max_config_size)
            return std::nullopt;
        auto text = read_file(path);
        if (!text)
            return std::nullopt;
        return std::move(*text);
    }

} // namespace

Result<ServerConfig> parse_server_config(std::string_view text)
{
    auto parsed = parse_json_strict(text);
    if (!parsed)
        return std::move(parsed).failure();
    json const& v = *parsed;
    if (!v.is_object())
        return fail("invalid type: " + describe_json(v) + ", expected struct ServerConfig");
    RecordReader r(v, "struct ServerConfig", {});
    ServerConfig c;
    if (auto x = r.i64("id"))
        c.id = *x;
    if (auto x = r.text("slug"))
        c.slug = std::move(*x);
    if (auto x = r.text("name"))
        c.name = std::move(*x);
    if (auto x = r.text("kind", false))
        c.kind = std::move(*x);
    if (auto x = r.text("version"))
        c.version = std::move(*x);
    if (auto x = r.u64("build"))
        c.build = *x;
    if (auto x = r.nullable_text("loader", false))
        c.loader = std::move(*x);
    if (auto x = r.u32("javaMajor"))
        c.java_major = *x;
    if (auto x = r.text_list("javaFlags"))
        c.java_flags = std::move(*x);
    if (auto x = r.u32("memoryMb"))
        c.memory_mb = *x;
    if (auto x = r.text_list("launch", false))
        c.launch = std::move(*x);
    if (auto x = r.nullable_text("resourcePack", false))
        c.resource_pack = std::move(*x);
    if (auto x = r.boolean("autoBackupOnStop", false))
        c.auto_backup_on_stop = *x;
    if (auto x = r.u32("autoBackupHours", false))
        c.auto_backup_hours = *x;
    if (auto x = r.u32("autoBackupKeep", false))
        c.auto_backup_keep = *x;
    if (!r.ok())
        return r.error();
    return c;
}

std::string server_config_text(ServerConfig const& c, std::optional<std::string> const& backup_token)
{
    auto opt = [](std::optional<std::string> const& s) -> json { return s ? json(*s) : json(nullptr); };
    json j = json::object();
    j["id"] = c.id;
    j["slug"] = c.slug;
    j["name"] = c.name;
    j["kind"] = c.kind;
    j["version"] = c.version;
    j["build"] = c.build;
    j["loader"] = opt(c.loader);
    j["javaMajor"] = c.java_major;
    j["javaFlags"] = c.java_flags;
    j["memoryMb"] = c.memory_mb;
    j["launch"] = c.launch;
    j["resourcePack"] = opt(c.resource_pack);
    j["autoBackupOnStop"] = c.auto_backup_on_stop;
    j["autoBackupHours"] = c.auto_backup_hours;
    j["autoBackupKeep"] = c.auto_backup_keep;
    if (backup_token)
        j[backup_token_key] = *backup_token;
    return dump_pretty(j);
}

fs::path server_folder(fs::path const& data_dir, std::string const& slug) { return data_dir / "servers" / slug; }

fs::path server_folder(fs::path const& data_dir, ServerConfig const& config)
{
    return data_dir / "servers" / (config.folder.empty() ? config.slug : config.folder);
}

Status save_server_config(fs::path const& data_dir, ServerConfig const& config)
{
    auto folder = server_folder(data_dir, config);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(error_text(ec));
    // `tarnwick.json` is read and written again as one step under a lock on the folder, so that a token made by a
    // backup and a configuration saved by a command at the same moment (in this copy of the program or another on
    // the same data folder) never write over each other. The folder's own lock file is held for whole jobs and
    // is not used here.
    auto lock = wait_for_folder_lock(folder);
    auto token = read_backup_token(folder);
    // The record describes this folder's server alone: a link in its place is replaced, never written through
    // into a file that another folder (another server) may read as its own.
    return write_file_atomic(
        folder / "tarnwick.json", server_config_text(config, token), FileMode::Normal, AtLink::Replace);
}

std::optional<std::string> read_backup_token(fs::path const& server_folder)
{
    // Only the folder's own file counts: a link in its place is no record of this folder's server.
    std::error_code ec;
    auto path = server_folder / "tarnwick.json";
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return std::nullopt;
    auto text = read_config_text(path);
    return text ? token_of(*text) : std::nullopt;
}

Result<std::string> ensure_backup_token(fs::path const& server_folder)
{
    // Under the same lock as a save of the configuration.
    auto lock = wait_for_folder_lock(server_folder);
    auto path = server_folder / "tarnwick.json";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)))
        return fail(path.string() + ": no configuration of a server");
    auto text = read_config_text(path);
    if (!text)
        return fail(path.string() + ": the configuration could not be read");
    if (auto token = token_of(*text))
        return *token;
    auto config = parse_server_config(*text);
    if (!config)
        return std::move(config).failure();
    auto token = new_token();
    if (!token)
        return token;
    TRY_STATUS(write_file_atomic(path, server_config_text(*config, *token), FileMode::Normal, AtLink::Replace));
    return token;
}

} // namespace tarnwick::server
