#include "core/server_config.hpp"

namespace tarnwick::server {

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

std::string server_config_text(ServerConfig const& c)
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
    // The record describes this folder's server alone: a link in its place is replaced, never written through
    // into a file that another folder (another server) may read as its own.
    return write_file_atomic(folder / "tarnwick.json", server_config_text(config), FileMode::Normal, AtLink::Replace);
}

} // namespace tarnwick::server
