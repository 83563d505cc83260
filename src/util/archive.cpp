#include "util/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick {

namespace {

    struct ArchiveReadDeleter {
        void operator()(archive* a) const { archive_read_free(a); }
    };
    struct ArchiveWriteDeleter {
        void operator()(archive* a) const { archive_write_free(a); }
    };

    std::string archive_error(archive* a)
    {
        char const* text = archive_error_string(a);
        return text ? std::string(text) : std::string("archive error");
    }

    // The stripped path of an entry (its first component dropped), or none when nothing safe is left.
    std::optional<std::vector<std::string>> stripped(char const* name)
    {
        if (!name)
            return std::nullopt;
        auto parts = safe_path_components(name);
        if (!parts || parts->size() < 2)
            return std::nullopt;
        parts->erase(parts->begin());
        return parts;
    }

    fs::path join(fs::path base, std::vector<std::string> const& parts)
    {
        for (auto const& p : parts)
            base /= p;
        return base;
    }

    // Whether a symbolic link at `link_parts` (relative to the destination) pointing at `target` stays inside.
    // The target may climb ("..") only at its start, from the link's own folder: that is a real folder inside
    // the destination, as nothing is ever written through a link. A ".." after a name would climb out of
    // whatever that name is when the link is followed, and the name may be a link itself, made before or after
    // this one (`d/x -> ..` beside `d/y -> x/..` reaches above the destination), so such a target is refused
    // instead of being judged as text. Runtime archives only climb at the start (`../java.base/LICENSE`).
    bool link_stays_inside(std::vector<std::string> const& link_parts, std::string_view target)
    {
        if (target.empty() || target.front() == '/')
            return false;
        // The folders above the link, inside the destination.
        std::size_t above = link_parts.size() - 1;
        bool named = false;
        std::size_t start = 0;
        while (start <= target.size()) {
            auto end = target.find('/', start);
            if (end == std::string_view::npos)
                end = target.size();
            auto part = target.substr(start, end - start);
            if (part == "..") {
                if (named || above == 0)
                    return false;
                --above;
            } else if (!part.empty() && part != ".") {
                named = true;
            }
            start = end + 1;
        }
        return true;
    }

    Status copy_data(archive* in, archive* out)
    {
        for (;;) {
            void const* buffer = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(in, &buffer, &size, &offset);
            if (r == ARCHIVE_EOF)
                return {};
            if (r < ARCHIVE_WARN)
                return fail(archive_error(in));
            if (archive_write_data_block(out, buffer, size, offset) < ARCHIVE_WARN)
                return fail(archive_error(out));
        }
    }

} // namespace

std::optional<std::vector<std::string>> safe_path_components(std::string_view name)
{
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        auto part = name.substr(start, end - start);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

Status extract_tree_stripped(fs::path const& archive_path, fs::path const& destination)
{
    std::error_code ec;
    fs::remove_all(destination, ec);
    fs::create_directories(destination, ec);
    if (ec)
        return fail(error_text(ec));
    auto root = fs::canonical(destination, ec);
    if (ec)
        return fail(error_text(ec));

    std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_zip(in.get());
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return fail(archive_error(in.get()));

    std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
    // Belt and braces beside the checks below: never write through "..", never follow a link on the way.
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK);

    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return fail(archive_error(in.get()));

        auto parts = stripped(archive_entry_pathname(entry));
        auto type = archive_entry_filetype(entry);
        bool writable = parts.has_value();
        if (writable && type == AE_IFLNK) {
            char const* target = archive_entry_symlink(entry);
            writable = target && link_stays_inside(*parts, target);
        } else if (writable && archive_entry_hardlink(entry)) {
            auto link_parts = stripped(archive_entry_hardlink(entry));
            writable = link_parts.has_value();
            if (writable) {
                auto existing = join(root, *link_parts);
                // A hard link to a symbolic link is one more symbolic link with the same target text, read
                // from another folder: what stayed inside from there may not from here.
                std::error_code status_ec;
                writable = !fs::is_symlink(fs::symlink_status(existing, status_ec));
                archive_entry_set_hardlink(entry, existing.c_str());
            }
        } else if (writable && type != AE_IFREG && type != AE_IFDIR) {
            writable = false;
        }
        if (!writable) {
            archive_read_data_skip(in.get());
            continue;
        }

        archive_entry_set_pathname(entry, join(root, *parts).c_str());
        // Only the execute bit is taken from the archive: no set-id bits, no odd permissions.
        if (type == AE_IFDIR)
            archive_entry_set_perm(entry, 0755);
        else if (type == AE_IFREG)
            archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0111) ? 0755 : 0644);
        archive_entry_unset_mtime(entry);
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return fail(archive_error(out.get()));
        if (type == AE_IFREG && archive_entry_size(entry) > 0)
            TRY_STATUS(copy_data(in.get(), out.get()));
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return fail(archive_error(out.get()));
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        return fail(archive_error(out.get()));
    return {};
}

} // namespace tarnwick
