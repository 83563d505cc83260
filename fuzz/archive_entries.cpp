// Archives described entry by entry, so the fuzzer works on paths and link targets instead of archive
// headers. Input: one entry per line, "KIND PATH" or "KIND PATH<TAB>TEXT", KIND being
//   f  a file holding TEXT        x  an executable file holding TEXT     d  a folder
//   l  a symbolic link to TEXT    h  a hard link to the entry named TEXT
// The entries become a tarball and a zip file, each unpacked as the Java runtime and the self-update
// unpack theirs; the zip is also unpacked as a world backup is restored. Nothing lands outside the
// destination and no link leads out of it; a world's unpacking makes no links at all.

#include "archive_site.hpp"
#include "util/archive.hpp"
#include "world/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <memory>

using namespace tarnwick;

namespace {

struct Entry {
    char kind;
    std::string path;
    std::string text;
};

std::vector<Entry> entries_of(std::string_view input)
{
    std::vector<Entry> out;
    for (auto line : fuzz::fields(input, "\n", 32)) {
        if (line.size() < 3 || line[1] != ' ' || std::string_view("fxdlh").find(line[0]) == std::string_view::npos)
            continue;
        auto rest = line.substr(2);
        auto tab = rest.find('\t');
        Entry e { line[0], std::string(rest.substr(0, tab)), "" };
        if (tab != std::string_view::npos)
            e.text = std::string(rest.substr(tab + 1));
        out.push_back(std::move(e));
    }
    return out;
}

la_ssize_t append_to_string(archive*, void* client, void const* buffer, std::size_t length)
{
    static_cast<std::string*>(client)->append(static_cast<char const*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The archive's bytes in the given format ("pax" or "zip"); an entry the writer refuses is left out.
std::string archive_bytes(std::vector<Entry> const& entries, bool zip)
{
    std::string out;
    std::unique_ptr<archive, WriteFree> a(archive_write_new());
    if (zip)
        archive_write_set_format_zip(a.get());
    else
        archive_write_set_format_pax_restricted(a.get());
    archive_write_set_bytes_in_last_block(a.get(), 1);
    FUZZ_CHECK(archive_write_open(a.get(), &out, nullptr, append_to_string, nullptr) == ARCHIVE_OK, "");
    for (auto const& e : entries) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_mtime(entry.get(), 0, 0);
        bool data = false;
        switch (e.kind) {
        case 'f':
        case 'x':
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), e.kind == 'x' ? 0755 : 0644);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.text.size()));
            data = true;
            break;
        case 'd':
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            break;
        case 'l':
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink(entry.get(), e.text.c_str());
            break;
        default:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_hardlink(entry.get(), e.text.c_str());
            archive_entry_set_size(entry.get(), 0);
        }
        if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN)
            continue;
        if (data && !e.text.empty())
            archive_write_data(a.get(), e.text.data(), e.text.size());
        archive_write_finish_entry(a.get());
    }
    archive_write_close(a.get());
    return out;
}

asio::thread_pool& pool()
{
    static auto* p = new asio::thread_pool(2);
    return *p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static fuzz::ArchiveSite const site({ "entries.tar", "entries.zip" });
    auto entries = entries_of(fuzz::as_text(data, size));
    if (entries.empty())
        return 0;
    auto tar = fuzz::scratch_folder() / "entries.tar";
    auto zip = fuzz::scratch_folder() / "entries.zip";
    fuzz::write_input(tar, archive_bytes(entries, false));
    fuzz::write_input(zip, archive_bytes(entries, true));

    for (auto const& [archive, name] : { std::pair { tar, "tarball" }, std::pair { zip, "zip file" } }) {
        site.prepare();
        (void)extract_tree_stripped(archive, site.destination());
        site.check(true, std::string("extract_tree_stripped of the ") + name);
    }

    site.prepare();
    (void)world::extract_archive(zip, site.destination(), {}, pool());
    site.check(false, "the world's extract_archive");
    return 0;
}
