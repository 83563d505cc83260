#include "support/support.hpp"
#include "support/zip_builder.hpp"
#include "world/archive.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <zlib.h>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace tarnwick::world;

namespace {

// A region-like file of fixed 64-byte lines, "line N version V" and filler: every version has the same size and
// the same text but for V, so the Deflate matches of one piece reach into the bytes before it.
class VersionedLines {
public:
    static constexpr std::size_t line_size = 64;
    static constexpr std::size_t version_at = 21;

    explicit VersionedLines(std::size_t lines)
        : m_bytes(lines * line_size, ' ')
    {
        for (std::size_t i = 0; i < lines; ++i) {
            auto number = std::to_string(i % 10000000);
            auto text = "line " + std::string(7 - number.size(), '0') + number + " version 00000000 chunk data";
            std::memcpy(m_bytes.data() + i * line_size, text.data(), text.size());
            m_bytes[i * line_size + line_size - 1] = '\n';
        }
    }

    std::string const& bytes() const { return m_bytes; }

    void stamp(unsigned version)
    {
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08u", version % 100000000u);
        for (std::size_t at = version_at; at < m_bytes.size(); at += line_size)
            std::memcpy(m_bytes.data() + at, digits, 8);
    }

    // Whether `bytes` is this file as some mix of versions: every line in its place, only version digits differ.
    bool holds_some_version(std::string const& bytes) const
    {
        if (bytes.size() != m_bytes.size())
            return false;
        for (std::size_t at = 0; at < bytes.size(); at += line_size) {
            for (std::size_t i = 0; i < line_size; ++i) {
                bool digit = i >= version_at && i < version_at + 8;
                char c = bytes[at + i];
                if (digit ? (c < '0' || c > '9') : c != m_bytes[at + i])
                    return false;
            }
        }
        return true;
    }

private:
    std::string m_bytes;
};

std::string read_all(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The CRC-32 of `length` zero bytes, from a 1 MiB block joined with itself.
uLong crc_of_zeros(std::uint64_t length)
{
    std::string block(1u << 20, '\0');
    uLong crc = crc32(0L, Z_NULL, 0);
    uLong block_crc = crc32(crc, reinterpret_cast<Bytef const*>(block.data()), static_cast<uInt>(block.size()));
    for (; length >= block.size(); length -= block.size())
        crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(block.size()));
    return crc32(crc, reinterpret_cast<Bytef const*>(block.data()), static_cast<uInt>(length));
}

// A sector-sized piece of a region file: a header-like run of numbers, then chunk text.
std::string region_like_chunk()
{
    std::string out;
    for (int i = 0; out.size() < 4096; ++i)
        out += "sector " + std::to_string(i) + " chunk data; ";
    out.resize(4096);
    return out;
}

} // namespace

// A plugin that writes while an online backup runs: every archive must hold one read of the file, its
// compressed bytes, their dictionaries and its CRC alike, so that it tests clean and unpacks to some state of
// the file. The rewriter changes the file in place as fast as it can, so the pieces of one backup see many
// versions; correct code passes whatever the interleaving.
TEST(WorldArchive, AFileRewrittenDuringTheBackupIsStoredAsOneRead)
{
    asio::thread_pool pool(2);
    Sandbox box;
    VersionedLines file((24u << 20) / VersionedLines::line_size);
    auto path = box / "world/region/r.0.0.mca";
    box.write("world/region/r.0.0.mca", file.bytes());

    std::atomic<bool> stop { false };
    std::thread rewriter([&, path, file]() mutable {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        for (unsigned version = 1; fd >= 0 && !stop; ++version) {
            file.stamp(version);
            if (::pwrite(fd, file.bytes().data(), file.bytes().size(), 0) < 0)
                break;
        }
        if (fd >= 0)
            ::close(fd);
    });
    constexpr int rounds = 4;
    std::vector<fs::path> archives;
    std::vector<Status> written;
    for (int i = 0; i < rounds; ++i) {
        archives.push_back(box / ("backup-" + std::to_string(i) + ".zip"));
        written.push_back(
            write_zip(archives.back(), { { path, "world/region/r.0.0.mca", file.bytes().size() } }, pool));
    }
    stop = true;
    rewriter.join();

    for (int i = 0; i < rounds; ++i) {
        SCOPED_TRACE(archives[i].filename().string());
        if (!written[i].ok()) {
            ADD_FAILURE() << written[i].failure().diagnostic();
            continue;
        }
        auto [tested, output] = run_shell("unzip -tq '" + archives[i].string() + "' 2>&1");
        EXPECT_EQ(tested, 0) << output;
        auto out = box / ("out-" + std::to_string(i));
        auto extracted = extract_archive(archives[i], out, {}, pool);
        if (!extracted.ok()) {
            ADD_FAILURE() << extracted.failure().diagnostic();
            continue;
        }
        EXPECT_TRUE(file.holds_some_version(read_all(out / "world/region/r.0.0.mca")));
    }
}

// The listing and the read are apart in time: a file that shrank since is stored as far as it now goes, and one
// that grew is stored whole, to the end it has when the read gets there (a region file that gained sectors
// must not come back with a header pointing past its end). Files after it keep their own entries.
TEST(WorldArchive, AFileThatChangedSizeSinceTheListingIsStoredAsRead)
{
    asio::thread_pool pool(3);
    Sandbox box;
    VersionedLines file((5u << 20) / VersionedLines::line_size);
    box.write("world/region/r.0.0.mca", file.bytes());
    std::string const level = "level after the region";
    box.write("world/level.dat", level);
    // Listed sizes around the piece size (2 MiB): none, less than a piece, exactly one and two, more than the
    // file, and one byte short of it.
    for (std::uint64_t listed :
        { std::uint64_t { 0 }, std::uint64_t { 1u << 20 }, std::uint64_t { 2u << 20 }, std::uint64_t { 4u << 20 },
            std::uint64_t { (3u << 20) + 7 }, file.bytes().size() - 1, std::uint64_t { 9u << 20 } }) {
        SCOPED_TRACE(listed);
        auto archive = box / ("listed-" + std::to_string(listed) + ".zip");
        auto written = write_zip(archive,
            { { box / "world/region/r.0.0.mca", "world/region/r.0.0.mca", listed },
                { box / "world/level.dat", "world/level.dat", 2 } },
            pool);
        ASSERT_TRUE(written.ok()) << written.failure().diagnostic();
        auto [tested, output] = run_shell("unzip -tq '" + archive.string() + "' 2>&1");
        EXPECT_EQ(tested, 0) << output;
        auto out = box / ("out-" + std::to_string(listed));
        auto extracted = extract_archive(archive, out, {}, pool);
        ASSERT_TRUE(extracted.ok()) << extracted.failure().diagnostic();
        EXPECT_TRUE(read_all(out / "world/region/r.0.0.mca") == file.bytes())
            << "stored " << fs::file_size(out / "world/region/r.0.0.mca");
        EXPECT_EQ(read_all(out / "world/level.dat"), level);
    }
}

// A file that keeps growing while it is read: whatever the timing, the entry is a whole read of it, at least
// as long as it was when the archive began, and the entries after it are intact.
TEST(WorldArchive, AFileGrowingDuringTheReadIsStoredWhole)
{
    asio::thread_pool pool(3);
    Sandbox box;
    std::string const chunk = region_like_chunk();
    auto path = box / "world/region/r.0.0.mca";
    box.write("world/region/r.0.0.mca", chunk);
    box.write("world/level.dat", "level");
    std::atomic<bool> stop { false };
    std::atomic<std::uint64_t> appended { 0 };
    std::thread appender([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        while (fd >= 0 && !stop && appended < (48u << 20)) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                break;
            appended += chunk.size();
        }
        if (fd >= 0)
            ::close(fd);
    });
    // Wait until the file is several pieces long, then archive it with the size it was listed at first.
    while (appended < (6u << 20))
        std::this_thread::yield();
    auto archive = box / "growing.zip";
    auto written = write_zip(archive,
        { { path, "world/region/r.0.0.mca", chunk.size() }, { box / "world/level.dat", "world/level.dat", 5 } }, pool);
    stop = true;
    appender.join();
    ASSERT_TRUE(written.ok()) << written.failure().diagnostic();
    auto [tested, output] = run_shell("unzip -tq '" + archive.string() + "' 2>&1");
    EXPECT_EQ(tested, 0) << output;
    auto extracted = extract_archive(archive, box / "out", {}, pool);
    ASSERT_TRUE(extracted.ok()) << extracted.failure().diagnostic();
    auto stored = read_all(box / "out/world/region/r.0.0.mca");
    auto now = read_all(path);
    EXPECT_GE(stored.size(), std::uint64_t { 6u << 20 });
    EXPECT_TRUE(now.compare(0, stored.size(), stored) == 0) << "the entry is the file's first bytes";
    EXPECT_EQ(read_all(box / "out/world/level.dat"), "level");
}

// A size of 4,294,967,295 bytes or more needs the large-file fields; at exactly that size a 32-bit field
// holds the marker value itself, so the record must carry the real size. A sparse file with marked ends stands
// in for a world's biggest file; the entry after it must still be found where the directory says.
TEST(WorldArchive, AFileAtTheLargeFileBoundaryIsReadEverywhere)
{
#if defined(__SANITIZE_ADDRESS__)
    // Four GiB through the instrumented reader outlast the test's time limit, and the sanitizer finds nothing in
    // the records that the small archives of the other tests do not already exercise.
    GTEST_SKIP() << "the large-file boundary is checked in the plain build";
#endif
    asio::thread_pool pool(4);
    Sandbox box;
    constexpr std::uint64_t size = 4294967295ull;
    auto big = box / "world/region/r.0.0.mca";
    fs::create_directories(big.parent_path());
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
    ::close(fd);
    std::string const level = "level after the large file";
    box.write("world/level.dat", level);

    auto archive = box / "big.zip";
    // Listed at a mere MiB, as if it grew to the boundary after the listing: the header is chosen from the size
    // the file has when it is opened.
    auto written = write_zip(archive,
        { { big, "world/region/r.0.0.mca", 1u << 20 }, { box / "world/level.dat", "world/level.dat", level.size() } },
        pool);
    ASSERT_TRUE(written.ok()) << written.failure().diagnostic();

    auto names = read_entry_names(archive);
    EXPECT_TRUE(names.ok() && *names == std::vector<std::string>({ "world/region/r.0.0.mca", "world/level.dat" }))
        << (names.ok() ? "other names" : names.failure().diagnostic());
    ExtractOptions only_level;
    only_level.accept = [](auto const& components) { return components.back() == "level.dat"; };
    auto extracted = extract_archive(archive, box / "out", only_level, pool);
    EXPECT_TRUE(extracted.ok()) << extracted.failure().diagnostic();
    EXPECT_EQ(read_all(box / "out/world/level.dat"), level);

    // unzip inflates every entry and checks its CRC.
    auto [tested, test_output] = run_shell("unzip -tq '" + archive.string() + "' 2>&1");
    EXPECT_EQ(tested, 0) << test_output;

    // Python's reader: the sizes and CRCs of the directory, and each entry's first bytes through its local header.
    auto [listed, listing]
        = run_shell("python3 -c 'import sys, zipfile\n"
                    "z = zipfile.ZipFile(sys.argv[1])\n"
                    "for i in z.infolist(): print(i.filename, i.file_size, i.CRC, z.open(i).read(4))' '"
            + archive.string() + "' 2>&1");
    uLong crc = crc32(0L, reinterpret_cast<Bytef const*>("head"), 4);
    crc = crc32_combine(crc, crc_of_zeros(size - 8), static_cast<z_off_t>(size - 8));
    crc = crc32(crc, reinterpret_cast<Bytef const*>("tail"), 4);
    std::ostringstream expected;
    expected << "world/region/r.0.0.mca " << size << " " << crc << " b'head'\n"
             << "world/level.dat " << level.size() << " "
             << crc32(0L, reinterpret_cast<Bytef const*>(level.data()), static_cast<uInt>(level.size()))
             << " b'leve'\n";
    EXPECT_EQ(listed, 0) << listing;
    EXPECT_EQ(listing, expected.str());
}

// More entries than the classic end record can count (old worlds keep a file per chunk): the count goes into the
// large-file end record, and every reader still finds them all.
TEST(WorldArchive, MoreEntriesThanTheClassicCountHoldsAreAllFound)
{
    asio::thread_pool pool(2);
    Sandbox box;
    box.write("world/c.dat", "chunk");
    constexpr std::size_t count = 0xFFFF + 2;
    std::vector<ArchiveSource> sources;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < count; ++i) {
        expected.push_back("world/region/c." + std::to_string(i) + ".dat");
        sources.push_back({ box / "world/c.dat", expected.back(), 5 });
    }
    auto archive = box / "many.zip";
    auto written = write_zip(archive, sources, pool);
    ASSERT_TRUE(written.ok()) << written.failure().diagnostic();

    auto names = read_entry_names(archive);
    ASSERT_TRUE(names.ok()) << names.failure().diagnostic();
    EXPECT_EQ(*names, expected);
    auto [tested, test_output] = run_shell("unzip -tq '" + archive.string() + "' 2>&1");
    EXPECT_EQ(tested, 0) << test_output;
    auto [listed, listing] = run_shell("python3 -c 'import sys, zipfile\n"
                                       "z = zipfile.ZipFile(sys.argv[1])\n"
                                       "print(len(z.infolist()), z.read(z.infolist()[-1]))' '"
        + archive.string() + "' 2>&1");
    EXPECT_EQ(listed, 0) << listing;
    EXPECT_EQ(listing, std::to_string(count) + " b'chunk'\n");
}
