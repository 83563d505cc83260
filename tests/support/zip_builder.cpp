/*
 * Test helpers for ZIP archives and folders: one function writes an archive through libzip with
 * exact entry names and a chosen host mark, another damages one entry's data in place by scanning
 * the local file headers, one runs a shell command and captures its output, and one lists a
 * folder's regular files with their bytes. They share no state.
 */
#include "support/zip_builder.hpp"

#include "support/support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <zip.h>

namespace tarnwick::test {

void write_zip_entries(
    fs::path const& path, std::vector<std::pair<std::string, std::string>> const& entries, bool windows)
{
    fs::create_directories(path.parent_path());
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    // On failure the assertion returns from this void function; the stream carries libzip's error
    // number.
    ASSERT_NE(z, nullptr) << code;
    for (auto const& [name, bytes] : entries) {
        auto host = windows ? ZIP_OPSYS_DOS : ZIP_OPSYS_UNIX;
        if (!name.empty() && name.back() == '/') {
            auto index = zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
            ASSERT_GE(index, 0) << name;
            // Attributes are zeroed so that only the host byte differs between the Unix and
            // Windows cases.
            ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, host, 0), 0);
            continue;
        }
        // libzip frees the buffer it is given with free().
        auto* copy = static_cast<char*>(std::malloc(bytes.size() + 1));
        std::copy(bytes.begin(), bytes.end(), copy);
        zip_source_t* source = zip_source_buffer(z, copy, bytes.size(), 1);
        ASSERT_NE(source, nullptr);
        auto index = zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        ASSERT_GE(index, 0) << name;
        ASSERT_EQ(zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, host, 0), 0);
    }
    // libzip writes no file for an archive with no entries, so a bare end-of-central-directory
    // record is written instead: its signature, then zeros for zero entries and no comment.
    if (entries.empty()) {
        zip_discard(z);
        static constexpr char end_record[22] = { 'P', 'K', 5, 6 };
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(end_record, 1, sizeof end_record, f);
        std::fclose(f);
        return;
    }
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

bool damage_zip_entry(fs::path const& path, std::string const& name)
{
    auto bytes = read_file(path);
    if (!bytes)
        return false;
    auto& data = *bytes;
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(data[at]))
            | static_cast<std::size_t>(static_cast<unsigned char>(data[at + 1])) << 8;
    };
    // Little-endian: the bytes 10 00 00 00 give 16.
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    // Each local header: signature, 26 bytes of fields, the name, the extra field, then the data.
    std::string const signature("PK\x03\x04", 4);
    // The signature may also occur inside data; a match whose name differs is passed over.
    for (auto at = data.find(signature); at != std::string::npos; at = data.find(signature, at + 1)) {
        if (at + 30 > data.size())
            break;
        // Name length, extra length and compressed size sit at fixed offsets 26, 28 and 18 of a
        // local header.
        auto name_size = u16(at + 26);
        auto extra_size = u16(at + 28);
        auto compressed = u32(at + 18);
        if (name_size != name.size() || data.compare(at + 30, name_size, name) != 0)
            continue;
        auto start = at + 30 + name_size + extra_size;
        if (compressed < 4 || start + compressed > data.size())
            return false;
        // With 40 compressed bytes, bytes 10 to 19 are inverted; with 5, the loop still inverts 2
        // bytes, at offsets 1 and 2.
        auto from = start + compressed / 4;
        for (auto i = from; i < from + std::max<std::size_t>(compressed / 4, 2); ++i)
            data[i] = static_cast<char>(~static_cast<unsigned char>(data[i]));
        // The file keeps its length, so it is rewritten in place rather than truncated.
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        if (!f)
            return false;
        bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
        return std::fclose(f) == 0 && written;
    }
    return false;
}

std::pair<int, std::string> run_shell(std::string const& command)
{
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return { -1, out };
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    int status = ::pclose(p);
    // A command ended by a signal gives -1.
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, out };
}

std::vector<std::pair<std::string, std::string>> folder_files(fs::path const& folder)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::error_code ec;
    // An error ends the walk quietly; a missing folder gives an empty list.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // is_regular_file follows links, so links to files are dropped by the separate check.
        if (!it->is_regular_file() || it->is_symlink() || is_world_lock(it->path()))
            continue;
        auto bytes = read_file(it->path());
        out.emplace_back(it->path().lexically_relative(folder).string(), bytes ? *bytes : "<unreadable>");
    }
    // Sorting makes the result independent of directory order.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace tarnwick::test
