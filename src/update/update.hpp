#pragma once

#include "core/core.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::update {

// An automatic install of the same version is not repeated within this time of the last attempt.
inline constexpr std::chrono::seconds repeat_window { 900 };
// The update loop checks again after this long.
inline constexpr std::chrono::seconds loop_period { 10800 };

// The last install that got as far as the download, kept as DATA/update-attempt.json.
struct Attempt {
    std::string version;
    std::uint64_t at { 0 }; // seconds since 1970, when the download was about to start
};

// {"version":...,"at":...}: compact, keys in this order.
std::string attempt_json(Attempt const& attempt);
// None for a file that cannot be read or is not an object holding both keys with their types.
std::optional<Attempt> read_attempt(fs::path const& data_dir);
// Creates or replaces the record (written to a temporary name and renamed into place).
Status write_attempt(fs::path const& data_dir, Attempt const& attempt);

// Seconds since 1970 by the wall clock; none while the clock reads a time before 1970.
std::optional<std::uint64_t> seconds_since_epoch();

// Whether the loop's first pass leaves the install of `version` alone: the record names the same version
// and was made less than the repeat window ago (or the clock reads a time before 1970).
bool recently_attempted(
    std::optional<Attempt> const& record, std::string const& version, std::optional<std::uint64_t> now);

// Turns a download's chunks into progress reports: a whole percentage each time it has grown by at least 2,
// and once at 100. A download whose total length is unknown (or 0) is never reported.
class ProgressCounter {
public:
    // The percentage to report for this chunk, if any.
    std::optional<std::uint32_t> add(std::uint64_t chunk, std::optional<std::uint64_t> total);

private:
    std::uint64_t m_received { 0 };
    std::uint32_t m_last { 0 };
};

// Checks the release manifest; stores the offered version (or none) and emits `state`. Failure:
// "업데이트를 확인하지 못했어요" over the updater's failure, with nothing stored.
awaitable<Result<std::optional<std::string>>> check_for_update(Core& core);

// Installs the offered release: refused with "서버를 끈 뒤에 업데이트할 수 있어요" unless the server is idle and no
// job holds `busy`, with "이미 업데이트하는 중이에요" while another install runs; both under one hold of the lock.
// Otherwise "업데이트하지 못했어요" over the cause ("이미 최신 버전이에요" when nothing newer is offered). Once the new
// tree is in place the program restarts through the shell and `installing` stays set until it ends; a restart
// that fails then is answered as the new version being in place ("새 버전을 설치했어요. 프로그램을 다시 시작하면
// 적용돼요" over the shell's failure), with `installing` cleared.
awaitable<Status> install_app_update(CorePtr core);

// Stores a progress report (a whole percentage) of install `attempt` as the snapshot's fraction and emits
// `state`. A report of an attempt other than the latest one, or one below the stored value, is dropped.
awaitable<void> store_update_progress(CorePtr core, std::uint64_t attempt, std::uint32_t percent);

// Checks at once and then every loop period; the first pass may install once. Never ends; failures are dropped.
awaitable<void> auto_update_loop(CorePtr core);

// Starts the loop as a detached task with its own share of the core.
void start_update_loop(CorePtr const& core);

} // namespace tarnwick::update
