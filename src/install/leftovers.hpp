#pragma once

#include "util/fs.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What a failed install left in a server folder. An install that fails keeps what it wrote (a jar, the loader's
// installer, eula.txt), and names each of those entries in a marker file with what identifies that very entry, so a
// later install under the same slug may replace them. Only entries that the install's own steps write, by name and
// while that step runs, are named: the user may copy plugins, mods, a world or anything else in while an install
// runs (the first one fetches a Java runtime for minutes), and those stay the user's. Anything else there, and any
// of those entries once replaced or changed, is the user's; so is a named folder for good once anyone but an
// install writing in it at that time put something inside it.
namespace tarnwick::install {

// The marker file in the server folder; it goes once an install has finished.
inline constexpr char const* install_marker_name = ".tarnwick.installing";

// What tells one folder entry from another under the same name: a file written again, replaced, copied in from
// elsewhere or made anew by the user has another inode or another change time (which no program can set back).
struct EntryStamp {
    char type { 'o' }; // 'f' a file, 'd' a folder, 'l' a link, 'o' anything else
    std::uint64_t inode { 0 };
    std::uint64_t size { 0 };
    std::int64_t change_seconds { 0 };
    std::int64_t change_nanoseconds { 0 };
    bool operator==(EntryStamp const&) const = default;
};

// Entry name to its stamp.
using FolderStamps = std::map<std::string, EntryStamp>;

// A change time (seconds and nanoseconds since 1970), as the system sets it and no program can set back.
struct ChangeTime {
    std::int64_t seconds { 0 };
    std::int64_t nanoseconds { 0 };
    auto operator<=>(ChangeTime const&) const = default;
};

// An entry that failed installs of ours left, as the marker names it.
struct Leftover {
    EntryStamp stamp;
    // For a folder, the latest change at or below it that was theirs: whatever below it changed later was put
    // there by someone else, and the folder is that someone's for good. The marker carries it, so no later writing
    // of the marker moves it on.
    ChangeTime vouched;
};

// Entry name to what the marker says of it.
using LeftoverEntries = std::map<std::string, Leftover>;

// The steps of an install that write in the server folder, in the order they run.
enum class InstallStage {
    Checks, // the service look-ups and the Java runtime (which goes elsewhere): nothing in the folder
    Download, // the kind's file, or a mod loader's installer
    LoaderInstaller, // a mod loader's installer running in the folder
    Settings, // eula.txt and server.properties
};

// The kinds whose install runs the loader's own installer in the server folder.
bool runs_loader_installer(std::string_view kind);

// The step of an install of this kind that writes an entry of this name directly in the server folder, if any: the
// download writes the kind's file (and its part file while it comes in); a mod loader's installer writes the log
// beside itself and what it installs (libraries/, its start files, the loader's and the game's jars); the settings
// step writes eula.txt and server.properties.
std::optional<InstallStage> writing_step(std::string_view kind, std::string_view name);

// Whether an install of any kind writes an entry of this name: a marker naming anything else vouches for none of
// it.
bool any_install_writes(std::string_view name);

// The entries directly in `folder`, links not followed, the marker left out. Empty when the folder is missing or
// cannot be read; an entry that vanishes while it is looked at is left out.
FolderStamps stamp_folder(fs::path const& folder);

// The entries of `folder` that failed installs of ours left there and that are still the ones they left: a file or
// link exactly as it was, a folder the same folder (what changed inside it is for vouched_leftovers to judge). A
// marker in another format, one that cannot be read, or one copied in from another folder vouches for nothing; nor
// does it for a name no install writes (an older program named whatever appeared while it worked).
LeftoverEntries own_leftovers(fs::path const& folder);

// What failed installs of ours left, as an install about to run may take it.
struct Leftovers {
    // own_leftovers, less the folders below.
    LeftoverEntries entries;
    // Folders the marker names in which something changed after what the failed installs wrote there: the user's
    // for good. They stay named, so that the folder is not taken for a server of the user's own, but are never
    // removed.
    LeftoverEntries changed_inside;
};

// The leftovers an install may take as ours. A folder's own stamp does not see a change deep inside it (a file
// put in or edited two levels down changes only the folder it is in), so a listed folder counts only while it and
// every entry below it, links not followed, last changed no later than its vouched time. A folder too deep or
// unreadable to check is the user's too.
Leftovers vouched_leftovers(fs::path const& folder);

// What the server folder held as one step of an install began.
struct StepStart {
    FolderStamps entries;
    Leftovers leftovers;
};

// How far an install got, which says what it may have written in the server folder.
struct InstallSteps {
    // The server kind: which file it downloads, and whether a mod loader's installer runs.
    std::string kind;
    // Each step the install began, with what the folder held then. The install itself begins with the checks.
    std::map<InstallStage, StepStart> began;
};

// Notes that the install begins `stage`, with what `folder` holds now: nothing there now is that step's doing.
// Blocking: it lists the folder and walks the leftover folders.
void begin_step(InstallSteps& steps, InstallStage stage, fs::path const& folder);

// What remove_leftovers did.
struct LeftoverRemoval {
    std::vector<std::string> removed;
    // Folders kept because something inside them changed after the failed installs wrote there.
    std::vector<std::string> changed_inside;
    // Entries that could not be removed, each with the system's text of why.
    std::vector<std::pair<std::string, std::string>> failed;
};

// After a successful install into `folder`: removes the entries of `leftovers` that are still the ones the marker
// names, so neither the user nor this install wrote them again; a folder goes only when nothing at or below it
// changed after its vouched time either, as this install may have written inside it. Links are removed as links,
// never followed, and a folder is walked by handles, so what a link inside leads to stays. Nothing else in the
// folder is touched.
LeftoverRemoval remove_leftovers(fs::path const& folder, Leftovers const& leftovers);

// After a failed install that began the steps in `steps`: names in the marker what the folder now holds of ours.
// - What a step wrote: an entry under a name that step writes, new or changed since the step began, or a leftover
//   of ours untouched then. A folder that was there and not ours when the step began stays the user's, as the step
//   only adds to it.
// - The leftovers of earlier failures, as the install found them, while still the same entries, each with the time
//   it was vouched for until then.
// With nothing to name, the marker is removed. Nothing happens when the folder is missing.
Status record_leftovers(fs::path const& folder, InstallSteps const& steps);

} // namespace tarnwick::install
