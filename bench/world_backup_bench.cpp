// Backup and restore of a world-like folder against the system's `zip -r -6` and `unzip`, in one run.
//
//   world_backup_bench [FOLDER] [MEGABYTES]
//
// Makes FOLDER/server (default /tmp/tarnwick-world-bench, 1024 MB) once: region files of 4-12 MiB whose 4 KiB
// sectors are partly random and partly chunk-like, a few hundred small JSON and .dat files, and logs. Then
// times the program's backup and `zip -r -6` over the same folders, the program's extraction and `unzip` of
// the program's archive, and samples the resident memory while the backup runs.

#include "resident_memory.hpp"
#include "world/archive.hpp"
#include "world/backups.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <thread>

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a synthetic server folder once, then times the program's backup against `zip -r -6`, the
// program's extraction against `unzip` of the same archive, checks with `diff` that both
// extractions match, and prints wall time, CPU time, archive sizes and peak resident memory.
// `make_world` skips all work when the "ready" marker exists, so later runs reuse the same files.
// `region` supplies the mix of random and repetitive bytes for region, player and level files.
// `main` clears earlier backups and outputs before timing and removes them afterwards. The exit
// status is 0 only when the two extracted trees are identical.
void write_bytes(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A region file: a header, then sectors that are either incompressible or repetitive tag data with numbers.
std::string region(std::mt19937_64& rng, std::size_t size)
{
    std::string out;
    out.reserve(size);
    static char const* words[] = { "minecraft:stone", "minecraft:dirt", "minecraft:grass_block", "Palette",
        "BlockStates", "SkyLight", "Heightmaps", "minecraft:air", "Status", "full", "xPos", "zPos", "Sections" };
    while (out.size() < size) {
        // About 35% of the blocks are random, 512 draws of 8 bytes or 4 KiB, which compression
        // cannot shrink; the rest are tag-like text that compresses well.
        if (rng() % 100 < 35) {
            for (int i = 0; i < 512 && out.size() < size; ++i) {
                auto v = rng();
                // Clipping the last draw keeps the output at exactly `size`; with 3 bytes left,
                // only 3 bytes of the draw are appended.
                out.append(reinterpret_cast<char const*>(&v), std::min<std::size_t>(8, size - out.size()));
            }
        } else {
            // Each tag sector spans 4096 bytes from the current length, so it matches a full
            // random block.
            std::size_t end = std::min(size, out.size() + 4096);
            while (out.size() < end) {
                // The modulus 13 equals the number of entries in `words`; a word added to the list
                // is never picked unless this number grows too.
                out += words[rng() % 13];
                out += static_cast<char>(rng() % 4);
                out += std::to_string(rng() % 4096);
            }
            // The loop may overshoot `end` by one word and number; the resize trims the sector
            // back to exactly 4096 bytes, or to `size` at the end.
            out.resize(end);
        }
    }
    return out;
}

void make_world(fs::path const& server, std::uint64_t megabytes)
{
    // "ready" is written last, so a folder left by an interrupted run lacks it and is deleted and
    // rebuilt.
    if (fs::exists(server / "ready"))
        return;
    fs::remove_all(server);
    // A fixed seed gives the same world on every machine and run, so archive sizes stay
    // comparable.
    std::mt19937_64 rng(42);
    std::uint64_t total = 0;
    std::uint64_t const target = megabytes << 20;
    char const* dims[] = { "world/region", "world_nether/DIM-1/region", "world_the_end/DIM1/region" };
    // Region files stop at 97% of the target, leaving room for the logs (3 × 8 MiB) and the player
    // files.
    for (int i = 0; total < target * 97 / 100; ++i) {
        // 4 MiB plus less than 8 MiB gives 4 to just under 12 MiB.
        auto size = (4u << 20) + rng() % (8u << 20);
        // Every tenth file goes to the nether or the end, alternating: i = 9 picks index 1, i = 19
        // picks index 2; all others stay in the overworld.
        auto dim = dims[i % 10 == 9 ? 1 + (i / 10) % 2 : 0];
        write_bytes(
            server / dim / ("r." + std::to_string(i % 16) + "." + std::to_string(i / 16) + ".mca"), region(rng, size));
        total += size;
    }
    for (int i = 0; i < 300; ++i) {
        std::ostringstream json;
        json << "{\"stats\":{\"minecraft:custom\":{\"minecraft:play_time\":" << rng() % 100000
             << ",\"minecraft:jump\":" << rng() % 1000 << "}},\"DataVersion\":4189}";
        write_bytes(server / "world/stats" / ("player-" + std::to_string(i) + ".json"), json.str());
        write_bytes(
            server / "world/playerdata" / ("player-" + std::to_string(i) + ".dat"), region(rng, 2000 + rng() % 6000));
    }
    std::string log;
    // The log text is built once and written to three files.
    while (log.size() < (8u << 20))
        log += "[12:00:00] [Server thread/INFO]: Saving chunks for level 'ServerLevel[world]'/minecraft:overworld "
            + std::to_string(rng() % 100000) + "\n";
    for (int i = 0; i < 3; ++i)
        write_bytes(server / "world/logs" / ("debug-" + std::to_string(i) + ".log"), log);
    write_bytes(server / "world/level.dat", region(rng, 3000));
    write_bytes(server / "ready", "");
}

// User plus system time; with RUSAGE_CHILDREN it counts only children already waited for, which
// `std::system` does before returning.
double cpu_seconds(int who = RUSAGE_SELF)
{
    rusage usage {};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double run_timed(std::string const& command)
{
    auto start = Clock::now();
    // A failed command is only reported; its time is still returned and used in the ratios.
    if (std::system(command.c_str()) != 0)
        std::cerr << "failed: " << command << "\n";
    return seconds_since(start);
}

} // namespace

int main(int argc, char** argv)
{
    fs::path root = argc > 1 ? argv[1] : "/tmp/tarnwick-world-bench";
    std::uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    auto server = root / "server";
    make_world(server, megabytes);
    fs::remove_all(server / "backups");
    fs::remove_all(root / "out");
    fs::create_directories(root / "out");
    std::uint64_t world_bytes = 0;
    // The marker is left out so that only the world's own files are counted.
    for (auto const& e : fs::recursive_directory_iterator(server))
        if (e.is_regular_file() && e.path().filename() != "ready")
            world_bytes += e.file_size();

    // The same 16-thread pool serves both the backup and the extraction.
    asio::thread_pool pool(16);
    bench::ResidentPeak resident;
    auto start = Clock::now();
    auto cpu_start = cpu_seconds();
    auto outcome = world::write_backup(server, std::string("bench"), pool);
    auto ours = seconds_since(start);
    auto ours_cpu = cpu_seconds() - cpu_start;
    auto rss_peak = resident.stop();
    auto rss_before = resident.before();
    // A result without a file name is treated as "no world" and ends the run.
    if (!outcome || !outcome->file_name) {
        std::cerr << "backup failed: " << (outcome ? "no world" : outcome.failure().diagnostic()) << "\n";
        return 1;
    }
    auto archive = server / "backups" / *outcome->file_name;
    auto zip_path = root / "out/zip.zip";
    // Reading the children's CPU before and after `zip` isolates the CPU that `zip` alone used.
    auto children_cpu = cpu_seconds(RUSAGE_CHILDREN);
    auto theirs = run_timed("cd '" + server.string() + "' && zip -q -r -6 '" + zip_path.string()
        + "' world world_nether world_the_end -x '*/session.lock'");

    auto theirs_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_cpu;
    auto extract_start = Clock::now();
    auto extracted = world::extract_archive(archive, root / "out/ours", {}, pool);
    auto ours_restore = seconds_since(extract_start);
    if (!extracted) {
        std::cerr << "extraction failed: " << extracted.failure().diagnostic() << "\n";
        return 1;
    }
    auto theirs_restore = run_timed("unzip -q '" + archive.string() + "' -d '" + (root / "out/unzip").string() + "'");
    // `diff -rq` exits with 0 only when the two trees hold the same files with the same contents.
    auto same = std::system(("diff -rq '" + (root / "out/ours").string() + "' '" + (root / "out/unzip").string()
                    + "' >/dev/null")
                                .c_str())
        == 0;

    auto ours_size = fs::file_size(archive);
    auto their_size = fs::file_size(zip_path);
    std::printf("world: %.1f MiB in %s; %u cores, %u compression tasks\n", world_bytes / 1048576.0, server.c_str(),
        std::thread::hardware_concurrency(), world::compression_tasks());
    std::printf("backup:  ours %.2f s (%.1f s of CPU, %.1f cores busy on average), zip -r -6 %.2f s: %.2fx faster\n",
        ours, ours_cpu, ours_cpu / ours, theirs, theirs / ours);
    // Where other work shares the machine the wall-clock ratio understates the parallel gain; the CPU time per
    // archive says what the same work costs each.
    std::printf("cpu:     ours %.1f s, zip %.1f s; with %u free cores ours would take about %.1f s\n", ours_cpu,
        theirs_cpu, world::compression_tasks() + 1, ours_cpu / (world::compression_tasks() + 1));
    std::printf("size:    ours %.1f MiB, zip %.1f MiB: %.4fx\n", ours_size / 1048576.0, their_size / 1048576.0,
        static_cast<double>(ours_size) / static_cast<double>(their_size));
    std::printf("restore: ours %.2f s, unzip %.2f s: %.2fx faster; same files: %s\n", ours_restore, theirs_restore,
        theirs_restore / ours_restore, same ? "yes" : "NO");
    // The resident figures are divided by 1024 to print MiB, so they are in KiB.
    std::printf("resident memory: %.1f MiB before the backup, %.1f MiB at most during it\n", rss_before / 1024.0,
        rss_peak / 1024.0);
    fs::remove_all(root / "out");
    fs::remove_all(server / "backups");
    return same ? 0 : 1;
}
