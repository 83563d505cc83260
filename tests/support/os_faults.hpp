#pragma once

#include "util/fs.hpp"

namespace tarnwick::test {

// Makes the system's own calls fail for one path, as a failing disk does, while the program's code runs
// unchanged: the test executable puts its own `readdir`, `fsync` and `renameat2` in front of the C library's,
// and they pass every other call through. A fault stays until `clear_os_faults` (or the guard's end).

struct ReaddirFault {
    fs::path folder;
    // Listings of the folder that go through untouched before the faulty ones.
    int listings_to_skip { 0 };
    // Entries a faulty listing gives before its reads fail with EIO.
    int entries_before { 0 };
    // Reads in a row that fail; a large number is a folder that cannot be read on.
    int failed_reads { 1 };
    // Whether the entry at the failing place is lost (the file system skips what it could not read).
    bool loses_entry { true };
};

void fail_readdir(ReaddirFault fault);
// Every fsync of this file or folder fails with EIO.
void fail_fsync(fs::path path);
// Every renameat2 that asks for RENAME_EXCHANGE fails with EINVAL, as on a file system without the exchange;
// answers how many were refused since.
void refuse_rename_exchange();
int rename_exchanges_refused();
// Every renameat2 that asks for RENAME_NOREPLACE fails with EINVAL, as on a file system without it.
void refuse_rename_noreplace();
void clear_os_faults();

struct OsFaultGuard {
    OsFaultGuard() = default;
    OsFaultGuard(OsFaultGuard const&) = delete;
    OsFaultGuard& operator=(OsFaultGuard const&) = delete;
    ~OsFaultGuard() { clear_os_faults(); }
};

} // namespace tarnwick::test
