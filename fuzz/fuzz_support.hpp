#pragma once

// What every harness shares: the input as text, the check that stops a run when a property fails, a private
// temporary folder and the splitting of one input into several fields.

#include "util/fs.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace tarnwick::fuzz {

inline std::string_view as_text(std::uint8_t const* data, std::size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

// Ends the run the way a crash would, so libFuzzer keeps the input that broke the property.
[[noreturn]] inline void property_failed(char const* file, int line, char const* condition, std::string const& detail)
{
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, condition);
    if (!detail.empty())
        std::fprintf(stderr, "  %s\n", detail.c_str());
    std::abort();
}

#define FUZZ_CHECK(condition, detail)                                                                                  \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::tarnwick::fuzz::property_failed(__FILE__, __LINE__, #condition, (detail));                               \
    } while (0)

// A folder of this process's own under $TMPDIR (scripts/fuzz.sh gives each run one), removed when the
// process ends normally. Harnesses write nowhere else.
inline fs::path const& scratch_folder()
{
    struct Folder {
        fs::path path;
        Folder()
        {
            char const* base = std::getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnwick-fuzz-XXXXXX";
            if (!::mkdtemp(pattern.data())) {
                std::perror("mkdtemp");
                std::abort();
            }
            path = fs::canonical(pattern);
        }
        ~Folder()
        {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    };
    static Folder folder;
    return folder.path;
}

// Writes the bytes as the whole file, without the program's own care (no temporary name, no flush to disk):
// harness files are thrown away, and a run makes thousands of them.
inline void write_input(fs::path const& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    FUZZ_CHECK(out.good(), path.string());
}

// Splits the input at each occurrence of `separator`; at least one field, and never more than `most` (the
// last field keeps the rest).
inline std::vector<std::string_view> fields(std::string_view text, std::string_view separator, std::size_t most)
{
    std::vector<std::string_view> out;
    while (out.size() + 1 < most) {
        auto at = text.find(separator);
        if (at == std::string_view::npos)
            break;
        out.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    out.push_back(text);
    return out;
}

// The folder's files, folders and links, without following links.
inline std::vector<fs::path> tree_of(fs::path const& folder)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

// Whether `path` is `root` or lies below it, both taken as they are (no link resolved).
inline bool lies_within(fs::path const& path, fs::path const& root)
{
    auto p = path.lexically_normal();
    auto r = root.lexically_normal();
    auto [end, _] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
    return end == r.end();
}

} // namespace tarnwick::fuzz
