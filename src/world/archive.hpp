#pragma once

#include "util/async.hpp"
#include "util/fs.hpp"
#include "util/result.hpp"
#include "world/folder_cursor.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::world {

// One file to archive, stored under `name` ("world/region/r.0.0.mca"): opened as `leaf` in the folder `at` when
// that is given (by handles, so no path length limits it), else by `path`, which also names it in failures.
struct ArchiveSource {
    fs::path path;
    std::string name;
    std::uint64_t listed_size { 0 };
    bool through_link { false }; // the path is a link to a file inside the server folder
    std::shared_ptr<FolderAt const> at;
    std::string leaf;
};

// Writes a standard ZIP archive at `target`: every entry Deflate level 6, dated 1980-01-01 00:00:00, mode
// 0644, in the given order, with the large-file (ZIP64) fields wherever a size, an offset or the count
// reaches its field's marker value (a listed size of 4,294,967,295 bytes or more, for one). Each file is
// opened and read once, front to back, so an entry is one consistent read of it even while another program
// writes to it. Files are cut into pieces that are compressed in parallel on `pool` by a bounded number of
// tasks (one core is left for the console readers and the bridges) within a bounded window, and written in
// order; memory stays a few dozen MiB whatever the world's size. The archive is made at `target`, which must
// not exist yet (give a temporary name of its own), and removed again on failure; a failure carries the file
// system's or the writer's text.
Status write_zip(fs::path const& target, std::vector<ArchiveSource> const& sources, asio::thread_pool& pool);

// The comment at the end of a zip archive: the bytes after its end record, read from at most the file's last
// 64 KiB and 22 bytes. None for anything that does not end as an archive does (a link, a folder, a pipe, a file
// too short or ending otherwise), so a caller may ask of any file.
std::optional<std::string> read_zip_comment(fs::path const& archive);

// Replaces the comment at the end of a zip archive (a plain file, not a link) with `comment`, at most 65535
// bytes; the archive's entries stay as they are. A failure carries the file system's text.
Status set_zip_comment(fs::path const& archive, std::string_view comment);

// How many compression tasks may run at once: one core fewer than the machine has, at least one.
unsigned compression_tasks();

// An entry's name as a path with '/' between its parts. Only archives made on Windows separate with '\\' too
// (`backslash_separates`), and there a name starting at a drive or a share is never safe (nothing); elsewhere a
// '\\' is part of a file's name, as it is on this system.
std::optional<std::string> entry_path(std::string_view name, bool backslash_separates);

// The components of an entry's path (see `entry_path`) split on '/' ("." and empty parts dropped), or nothing
// when the path is not safe to write: empty, absolute, a NUL or any ".." component.
std::optional<std::vector<std::string>> safe_entry_components(std::string_view path);

// The paths of the archive's entries (see `entry_path`) in archive order, those naming a drive or a share left
// out; a failure carries the reader's text.
Result<std::vector<std::string>> read_entry_names(fs::path const& archive);

// An entry's path (see `entry_path`) and how the system that made it compares names: Windows takes `World` and
// `world` for one folder, a Unix host keeps them apart.
struct EntryPath {
    std::string path;
    bool ignores_case { false };
};

// The entries' paths as `read_entry_names` gives them, each with the rule of the system that made it.
Result<std::vector<EntryPath>> read_entry_paths(fs::path const& archive);

// Whether two components of entries' paths name one folder under that rule (a Unicode lower-case comparison
// where case is ignored).
bool same_component(std::string_view a, std::string_view b, bool ignores_case);

struct ExtractOptions {
    // Only entries under these leading components, written without them; compared by `same_component` with
    // the rule of the system that made each entry.
    std::vector<std::string> root;
    // Further choice over the (remaining) components; none takes every safe entry.
    std::function<bool(std::vector<std::string> const&)> accept;
};

// Writes the archive's safe entries below `destination`, independent entries in parallel on `pool`. Nothing
// is written through a link: a link in the way fails the extraction, a link where a file goes is replaced.
// A data or checksum error fails the extraction; what was written stays.
Status extract_archive(
    fs::path const& archive, fs::path const& destination, ExtractOptions const& options, asio::thread_pool& pool);

// Copies a folder recursively into `destination` (created), leaving out files named "session.lock"; nothing
// is written through a link. Links in the source are read through as the backup walk reads a world: a link to a
// file is copied as that file, a link to a folder as that folder's files under the link's name (data packs shared
// into a save). A folder link that leads back into a folder the copy is in or has followed, or to where the copy
// is written, would copy without end and is left out, as are links to nothing and things that are no file; each
// is named in `left_out` as "PATH (why)", PATH relative to `source`.
Status copy_folder(fs::path const& source, fs::path const& destination, std::vector<std::string>& left_out);

// Copies a folder of the program's own (plain files and folders, as extraction writes them) into `destination`
// (created), walking both by handles so that no depth of nesting limits it; nothing is written through a link.
// Anything that cannot be copied, or that is neither a file nor a folder, fails the copy.
Status copy_plain_folder(fs::path const& source, fs::path const& destination);

} // namespace tarnwick::world
