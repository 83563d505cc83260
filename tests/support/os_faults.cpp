/*
 * Replaces readdir, readdir64, closedir, renameat2 and fsync with versions that consult one shared
 * set of faults, and otherwise call the next definition found by dlsym(RTLD_NEXT). Tests arm
 * faults through fail_readdir, fail_fsync and the two refuse calls, and remove them with
 * clear_os_faults. While nothing is armed, the atomic armed flag lets each call skip the mutex.
 * Readdir faults are tracked per open DIR stream, from its first read until closedir.
 */
#include "support/os_faults.hpp"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <stdio.h>
#include <string_view>
#include <unistd.h>

namespace tarnwick::test {

namespace {

    struct Listing {
        bool faulty { false };
        int entries { 0 };
        int failed { 0 };
    };

    struct Faults {
        std::mutex mutex;
        std::atomic<bool> armed { false };
        std::optional<ReaddirFault> readdir;
        int listings_seen { 0 };
        // Keyed by DIR pointer; closedir removes the entry, so a stream opened later at the same
        // address counts as a new listing.
        std::map<void*, Listing> listings;
        std::optional<fs::path> fsync;
        std::atomic<bool> refuse_exchange { false };
        std::atomic<int> exchanges_refused { 0 };
        std::atomic<bool> refuse_noreplace { false };
    };

    Faults& faults()
    {
        static Faults instance;
        return instance;
    }

    std::optional<fs::path> fd_path(int fd)
    {
        std::error_code ec;
        auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
        if (ec)
            return std::nullopt;
        return path;
    }

    fs::path canonical_or_self(fs::path const& path)
    {
        std::error_code ec;
        auto out = fs::canonical(path, ec);
        return ec ? path : out;
    }

    bool is_dot(char const* name)
    {
        std::string_view n = name;
        return n == "." || n == "..";
    }

    template <typename Entry> Entry* next_entry(DIR* dir, Entry* (*real)(DIR*))
    {
        auto& f = faults();
        if (!f.armed.load())
            return real(dir);
        // errno is saved before locking and restored before the real read, so a caller that tells
        // the end of a listing from an error by errno sees only what the real call set.
        int saved = errno;
        std::unique_lock lock(f.mutex);
        if (!f.readdir)
            return real(dir);
        auto it = f.listings.find(dir);
        if (it == f.listings.end()) {
            Listing listing;
            auto path = fd_path(::dirfd(dir));
            // Only listings of the chosen folder are counted; with listings_to_skip 1, the first
            // has a count of 0 and passes untouched, and the second and later ones are faulty.
            if (path && *path == f.readdir->folder)
                listing.faulty = f.listings_seen++ >= f.readdir->listings_to_skip;
            it = f.listings.emplace(dir, listing).first;
        }
        auto& listing = it->second;
        // A faulty listing passes reads through until it has given entries_before entries other
        // than . and .., and again once failed_reads failures are used up; entries_before 2 with
        // failed_reads 1 gives two entries, one EIO, then the rest.
        if (!listing.faulty || listing.entries < f.readdir->entries_before
            || listing.failed >= f.readdir->failed_reads) {
            lock.unlock();
            errno = saved;
            auto* entry = real(dir);
            if (entry && !is_dot(entry->d_name)) {
                std::lock_guard relock(f.mutex);
                ++f.listings[dir].entries;
            }
            return entry;
        }
        ++listing.failed;
        // On the first failure, the next real entry other than . and .. is read and dropped, so
        // the listing resumes after it.
        if (f.readdir->loses_entry && listing.failed == 1) {
            Entry* lost = nullptr;
            do
                lost = real(dir);
            while (lost && is_dot(lost->d_name));
        }
        errno = EIO;
        return nullptr;
    }

} // namespace

void fail_readdir(ReaddirFault fault)
{
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    // Made canonical so it matches the resolved path that /proc/self/fd gives for an open folder;
    // a path that cannot be resolved is kept as given.
    fault.folder = canonical_or_self(fault.folder);
    f.readdir = std::move(fault);
    f.listings_seen = 0;
    f.listings.clear();
    f.armed = true;
}

void fail_fsync(fs::path path)
{
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    f.fsync = canonical_or_self(path);
    f.armed = true;
}

void refuse_rename_exchange()
{
    auto& f = faults();
    // The count restarts with each call, and clear_os_faults leaves it alone, so it can still be
    // read after the guard ends.
    f.exchanges_refused = 0;
    f.refuse_exchange = true;
    f.armed = true;
}

int rename_exchanges_refused() { return faults().exchanges_refused.load(); }

void refuse_rename_noreplace()
{
    auto& f = faults();
    f.refuse_noreplace = true;
    f.armed = true;
}

void clear_os_faults()
{
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    f.refuse_exchange = false;
    f.refuse_noreplace = false;
    f.armed = false;
    f.readdir.reset();
    f.listings.clear();
    f.fsync.reset();
}

} // namespace tarnwick::test

extern "C" {

struct dirent* readdir(DIR* dir)
{
    static auto real = reinterpret_cast<struct dirent* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir"));
    return tarnwick::test::next_entry(dir, real);
}

struct dirent64* readdir64(DIR* dir)
{
    static auto real = reinterpret_cast<struct dirent64* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir64"));
    return tarnwick::test::next_entry(dir, real);
}

int closedir(DIR* dir)
{
    static auto real = reinterpret_cast<int (*)(DIR*)>(::dlsym(RTLD_NEXT, "closedir"));
    auto& f = tarnwick::test::faults();
    if (f.armed.load()) {
        std::lock_guard lock(f.mutex);
        f.listings.erase(dir);
    }
    return real(dir);
}

int renameat2(int old_dir, char const* old_path, int new_dir, char const* new_path, unsigned int flags)
{
    static auto real
        = reinterpret_cast<int (*)(int, char const*, int, char const*, unsigned int)>(::dlsym(RTLD_NEXT, "renameat2"));
    auto& f = tarnwick::test::faults();
    // The exchange check comes first and is the only refusal that is counted.
    if (f.armed.load() && f.refuse_exchange.load() && (flags & RENAME_EXCHANGE) != 0) {
        ++f.exchanges_refused;
        errno = EINVAL;
        return -1;
    }
    if (f.armed.load() && f.refuse_noreplace.load() && (flags & RENAME_NOREPLACE) != 0) {
        errno = EINVAL;
        return -1;
    }
    return real(old_dir, old_path, new_dir, new_path, flags);
}

int fsync(int fd)
{
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    auto& f = tarnwick::test::faults();
    if (f.armed.load()) {
        std::unique_lock lock(f.mutex);
        if (f.fsync && tarnwick::test::fd_path(fd) == f.fsync) {
            errno = EIO;
            return -1;
        }
    }
    return real(fd);
}
}
