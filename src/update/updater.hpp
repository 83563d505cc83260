#pragma once

#include "core/core.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace tarnwick::update {

// Called for every chunk of the package with its length and the package's total length when the response
// gives one. Runs on the HTTP client's transfer thread.
using DownloadProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// A package downloaded into the staging folder, not yet verified.
struct DownloadedPackage {
    Release release;
    fs::path staging;
    fs::path file;
    fs::path executable; // the installed executable it replaces
};

// The Linux self-updater: release manifests from the configured endpoints, packages signed with minisign,
// installed by swapping the unpacked tree in place of the installed one and restarting.
class Updater {
public:
    // Each request (the manifest, the package) may take at most this long.
    static constexpr std::chrono::seconds request_limit { 300 };
    // The manifest is read whole into memory: a real one is under 1 KiB a machine it lists (a version, notes,
    // an address and a signature), a few KiB in all. It is fetched unattended at start and every three hours.
    static constexpr std::uint64_t manifest_limit = 4ull * 1024 * 1024;
    // The package goes to disk as it arrives; the manifest declares no length for it. The installed tree
    // packs into a few tens of MiB.
    static constexpr std::uint64_t package_limit = 256ull * 1024 * 1024;

    // From the core's configuration: the manifest endpoints, the public key, the running version.
    static Result<Updater> build(Core& core);

    // Asks the endpoints in order; the first that answers a usable manifest decides. Answers the release when
    // it is newer than the running version. A redirect from https to http is refused.
    awaitable<Result<std::optional<Release>>> check();

    // Fails at once, before any transfer, when the installation cannot replace itself (it holds anything its
    // package did not put there, or the data folder). Streams the package into the staging folder beside the
    // installation, made new under a name of the updater's own; a redirect from https to http is refused.
    awaitable<Result<DownloadedPackage>> download(Release release, DownloadProgress progress);

    // Verifies the package's signature, and that it was signed as the offered version for this machine, before
    // anything is unpacked; unpacks it in the staging folder, checks the installation once more and swaps the
    // new tree in. The installation is untouched by every failure. Restarting is the caller's.
    awaitable<Status> install(DownloadedPackage package);

private:
    Updater(Core& core, PublicKey key);

    Core& m_core;
    PublicKey m_key;
};

} // namespace tarnwick::update
