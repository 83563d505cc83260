/*
 * Builds archives from a list of ArchiveEntry values with libarchive, for tests that unpack them.
 * write_tar_gz and write_zip differ only in the format that write_archive chooses. write_archive
 * writes each entry's header and then its bytes, in list order. tar_gz_bytes writes the archive to
 * a temporary file, reads it back and removes the file.
 */
#include "support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <unistd.h>

namespace tarnwick::test {

namespace {

    enum class Format { TarGz, Zip };

    void write_archive(fs::path const& path, std::vector<ArchiveEntry> const& entries, Format format)
    {
        archive* a = archive_write_new();
        if (format == Format::TarGz) {
            archive_write_add_filter_gzip(a);
            // Gzip filter plus restricted pax: a tar that adds pax extended headers only where
            // plain ustar fields cannot hold a name or size.
            archive_write_set_format_pax_restricted(a);
        } else {
            archive_write_set_format_zip(a);
        }
        if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(a));
        for (auto const& e : entries) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, e.name.c_str());
            switch (e.kind) {
            case ArchiveEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Kind::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            // A hard link is a regular-file entry whose target is named in content; it is given no
            // size and no data.
            case ArchiveEntry::Kind::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            }
            archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
            archive_write_header(a, entry);
            // Only files carry bytes, and an empty file gets its header alone, with size 0.
            if (e.kind == ArchiveEntry::Kind::File && !e.content.empty())
                archive_write_data(a, e.content.data(), e.content.size());
            archive_entry_free(entry);
        }
        archive_write_close(a);
        archive_write_free(a);
    }

} // namespace

void write_tar_gz(fs::path const& path, std::vector<ArchiveEntry> const& entries)
{
    write_archive(path, entries, Format::TarGz);
}

void write_zip(fs::path const& path, std::vector<ArchiveEntry> const& entries)
{
    write_archive(path, entries, Format::Zip);
}

std::string tar_gz_bytes(std::vector<ArchiveEntry> const& entries)
{
    // The name joins the process id with the address of the caller's vector, so runs in separate
    // processes do not share the file.
    auto path = fs::temp_directory_path()
        / ("tarnwick-archive-" + std::to_string(::getpid()) + "-"
            + std::to_string(reinterpret_cast<std::uintptr_t>(&entries)) + ".tar.gz");
    write_tar_gz(path, entries);
    auto bytes = read_file(path);
    fs::remove(path);
    if (!bytes)
        throw std::runtime_error(bytes.failure().diagnostic());
    return *bytes;
}

} // namespace tarnwick::test
