/*
 * Prepares server folders for backup tests: a tarnwick.json written from fixed settings, an entry
 * in the older archive record built from what stat reports, and a comparison helper that drops the
 * backup token.
 */
#include "support/backup_owners.hpp"

#include "core/server_config.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sys/stat.h>

namespace tarnwick::test {

void write_server_record(fs::path const& server_folder)
{
    server::ServerConfig config;
    config.id = 7;
    config.slug = server_folder.filename().string();
    config.name = "Alpha";
    config.version = "1.21.1";
    config.build = 1;
    config.java_major = 21;
    config.memory_mb = 2048;
    fs::create_directories(server_folder);
    std::ofstream(server_folder / "tarnwick.json", std::ios::binary) << server::server_config_text(config);
}

bool record_as_earlier_version(fs::path const& server_folder, std::string const& file_name)
{
    auto record_path = server_folder / "tarnwick-backups.json";
    struct stat folder { };
    struct stat file { };
    // The folder is followed through links but the archive is not, so lstat records the entry's
    // own inode; if either is absent, nothing is written.
    if (::stat(server_folder.c_str(), &folder) != 0
        || ::lstat((server_folder / "backups" / file_name).c_str(), &file) != 0)
        return false;
    nlohmann::json record = { { "folder", folder.st_ino }, { "archives", nlohmann::json::array() } };
    // An existing record is extended, so each call appends one archive.
    if (std::ifstream in(record_path); in)
        record = nlohmann::json::parse(in);
    record["archives"].push_back({ { "name", file_name }, { "inode", file.st_ino }, { "size", file.st_size },
        { "mtimeNs", static_cast<std::uint64_t>(file.st_mtim.tv_sec) * 1'000'000'000ULL + file.st_mtim.tv_nsec } });
    std::ofstream out(record_path, std::ios::trunc);
    out << record.dump(2) << "\n";
    return static_cast<bool>(out);
}

std::string without_backup_token(std::string const& text)
{
    // Parsed without exceptions, keeping key order; text that is not a JSON object comes back
    // unchanged.
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return text;
    parsed.erase("backupToken");
    return parsed.dump(2);
}

} // namespace tarnwick::test
