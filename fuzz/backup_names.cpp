// Backup file names: the page sends one back to restore or delete, and the folder "backups" may hold any
// name. Input: names, one per line; a line starting with '+' is an archive this server wrote, marked as its own
// (the name follows the '+'), one starting with '=' a copy of one of its archives given this name, any other a
// file someone else put there. A name that reads as a backup is one plain
// file name that prints back to the same reading; the listing shows exactly the backups, newest first; pruning
// removes only the oldest automatic ones of this server's own, beyond the number to keep, and touches no other
// file.

#include "core/server_config.hpp"
#include "fuzz_support.hpp"
#include "world/archive.hpp"
#include "world/backups.hpp"

#include <fcntl.h>
#include <set>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::world;

namespace {

bool plain_file_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.size() <= 255
        && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto text = fuzz::as_text(data, size);
    // The first byte is how many automatic backups to keep.
    std::uint32_t keep = text.empty() ? 0 : static_cast<std::uint8_t>(text.front()) % 4;
    if (!text.empty())
        text.remove_prefix(1);
    auto names = fuzz::fields(text, "\n", 16);

    auto server = fuzz::scratch_folder() / "server";
    auto backups = server / "backups";
    std::error_code ec;
    fs::remove_all(backups, ec);
    fs::create_directories(backups, ec);

    std::error_code gone;
    fs::remove(server / std::string(own_backups_record), gone);
    if (!fs::exists(server / "tarnwick.json")) {
        server::ServerConfig config;
        config.slug = "server";
        fuzz::write_input(server / "tarnwick.json", server::server_config_text(config));
    }
    auto token = server::ensure_backup_token(server);
    FUZZ_CHECK(token.ok(), "");
    // The smallest archive: no entry, the end record and a comment.
    auto write_archive = [&](fs::path const& path, std::string const& comment) {
        fuzz::write_input(path, std::string("PK\x05\x06", 4) + std::string(16, '\0') + std::string(2, '\0'));
        FUZZ_CHECK(set_zip_comment(path, comment).ok(), path.string());
    };
    std::set<std::string> files;
    std::set<std::string> recorded;
    std::set<std::string> expected;
    for (auto name : names) {
        bool own = !name.empty() && name.front() == '+';
        bool copy = !name.empty() && name.front() == '=';
        if (own || copy)
            name.remove_prefix(1);
        if (auto parsed = parse_backup_name(name)) {
            FUZZ_CHECK(plain_file_name(name) && name.find('\\') == std::string_view::npos, std::string(name));
            auto printed = backup_file_name(parsed->seconds, parsed->reason);
            FUZZ_CHECK(parse_backup_name(printed) == parsed, printed);
        }
        if (!plain_file_name(name) || !files.insert(std::string(name)).second)
            continue;
        auto path = backups / std::string(name);
        if (own) {
            write_archive(path, own_archive_comment(*token, server, std::string(name)));
            recorded.insert(std::string(name));
        } else if (copy) {
            write_archive(path, own_archive_comment(*token, server, std::string(name) + ".copy"));
        } else {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            FUZZ_CHECK(fd >= 0, std::string(name));
            ::close(fd);
        }
        if (parse_backup_name(name))
            expected.insert(std::string(name));
    }

    auto listed = list_backups(server);
    std::set<std::string> listed_names;
    std::vector<std::string> autos;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        listed_names.insert(listed[i].file_name);
        if (i > 0)
            FUZZ_CHECK(listed[i - 1].created_at >= listed[i].created_at, listed[i].file_name);
        if (listed[i].reason == "auto" && recorded.count(listed[i].file_name))
            autos.push_back(listed[i].file_name);
    }
    FUZZ_CHECK(listed_names == expected, "");

    prune_auto_backups(server, keep);
    std::set<std::string> left;
    for (auto const& entry : fs::directory_iterator(backups))
        left.insert(entry.path().filename().string());
    auto kept = std::min<std::size_t>(autos.size(), std::max<std::uint32_t>(keep, 1));
    for (auto const& name : files) {
        auto at = std::find(autos.begin(), autos.end(), name);
        bool stays = at == autos.end() || static_cast<std::size_t>(at - autos.begin()) < kept;
        FUZZ_CHECK(left.count(name) == (stays ? 1u : 0u), name);
    }
    FUZZ_CHECK(left.size() <= files.size(), "");
    return 0;
}
