#pragma once

// The parallel Deflate pipeline behind the archive writer: the sources are cut into pieces that are read in
// order and compressed in parallel, and handed to the writer in order.

#include "util/async.hpp"
#include "world/archive.hpp"

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::world::archive_io {

// A piece is the unit of parallel work: big enough that the sync-flush marker and the restart of the
// match search cost nothing measurable (the previous 32 KiB become its dictionary), small enough that a
// window of them stays a few dozen MiB.
constexpr std::uint64_t piece_size = 2u << 20;
constexpr std::uint64_t dictionary_size = 32u << 10;

struct Piece {
    std::size_t source { 0 };
    std::uint64_t length { 0 };
    bool first { false };
    // The file's last piece: planned from the listed size, and turned off by the reader when the file has
    // grown past it (a piece is then added after this one).
    bool last { false };
    // The file's size when it was opened, on its first piece.
    std::uint64_t opened_size { 0 };
    enum class State { Waiting, Queued, Running, Done } state { State::Waiting };
    std::string deflated;
    std::uint64_t read { 0 };
    uLong crc { 0 };
    std::optional<std::string> error;
};

class SourceReader;
class Scratch;

// The pieces of every file in archive order. Pieces enter a window in order; whoever takes the next piece
// (a bounded number of pool tasks, or the writer) reads it while holding the one reader, then deflates it
// while the next one is read. The writer takes pieces in order and, when the one it needs has not been
// started, runs it itself, so the writer never waits on a task that the pool has not run.
class Pipeline : public std::enable_shared_from_this<Pipeline> {
public:
    Pipeline(std::vector<ArchiveSource> const& sources, asio::thread_pool& pool, unsigned tasks);
    ~Pipeline();

    // The writer's side: the piece, deflated, or its failure. Pieces are taken in order, 0 first, each
    // file's pieces one after the other up to the piece marked last; the count of pieces is known only when
    // the last one is read.
    Piece* take(std::size_t index);

    void release(std::size_t index);

    // Stops handing out work and waits for the tasks that are reading or deflating.
    void close();

private:
    void pump(std::unique_lock<std::mutex>&);
    void run_next(std::unique_lock<std::mutex>& lk);
    void work();

    std::unique_ptr<SourceReader> m_reader;
    // Scratch space of finished work, for the next piece.
    std::vector<std::unique_ptr<Scratch>> m_scratch;
    asio::thread_pool& m_pool;
    unsigned const m_tasks;
    // Held by pointer: a piece added for a file that grew must not move the ones being read or written.
    std::vector<std::unique_ptr<Piece>> m_pieces;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_next_admit { 0 };
    std::size_t m_next_claim { 0 };
    std::size_t m_next_consume { 0 };
    std::uint64_t m_window_bytes { 0 };
    unsigned m_posted { 0 };
    unsigned m_active { 0 };
    bool m_reading { false };
    bool m_closed { false };
};

} // namespace tarnwick::world::archive_io
