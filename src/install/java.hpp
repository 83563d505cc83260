#pragma once

#include "core/core.hpp"
#include "install/download.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::install {

// DATA/runtime/java-MAJOR/bin/java. Path building only.
fs::path java_executable_path(fs::path const& data_dir, std::uint32_t major);

// The Java executable of that major version: at once when it is a regular file, otherwise after fetching the
// latest Linux JRE of that major from the runtime catalogue (endpoints.adoptium), verifying its SHA-256 and
// unpacking it into DATA/runtime/java-MAJOR. Takes no core lock and changes nothing in the core's state. The
// reporter, when given, receives the "java" stage's reports.
awaitable<Result<fs::path>> ensure_java_runtime(Core& core, std::uint32_t major, StageReporter* reporter = nullptr);

// One package of the runtime catalogue: its address, its SHA-256 and its length when the entry gives one.
struct JavaAsset {
    std::string link;
    std::string checksum;
    std::optional<std::uint64_t> size;
};

// The runtime catalogue's reply, each asset in order: a list of assets, each with the strings
// `binary.package.link` and `binary.package.checksum`; anything else fails with the reader's text. A
// `binary.package.size` that is a non-negative integer is the package's declared length (else none).
Result<std::vector<JavaAsset>> read_java_assets(std::string const& body);

// The catalogue's architecture name for this machine ("x64", "aarch64").
char const* catalogue_architecture();

// Unpacks a runtime archive (.tar.gz; zip is read too) into `destination`, dropping the first path component
// of every entry and keeping execute bits. Entries whose path is absolute or holds "..", links whose target
// would leave the destination, and entries of other kinds than file, folder and link are not written.
// Blocking. The destination is removed first.
Status extract_runtime_archive(fs::path const& archive, fs::path const& destination);

} // namespace tarnwick::install
