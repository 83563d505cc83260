#pragma once

#include "util/fs.hpp"
#include "util/result.hpp"
#include "world/backups.hpp"

#include <string>
#include <vector>

namespace tarnwick::world {

// What a deletion of the world took besides files that an archive holds.
struct ErasedWorld {
    // Links the archive did not read through, removed as links (what they lead to stays), as text.
    std::vector<std::string> links;
};

// Deletes every world folder of the server, walking them by handles so no path length limits it. First the
// whole world is checked against `backed_up`, the record of the archive written just before: a file (or a pipe,
// or anything that is no folder) that the archive neither holds nor left out on purpose stops the deletion
// before anything is deleted, with a sentence that names it. Links are removed, never followed. A world folder
// that is a link keeps its link and the folder it leads to, and only that folder's contents go: the world stays
// on the disk where the user put it.
Result<ErasedWorld> delete_world_folders(fs::path const& server_folder, BackupManifest const& backed_up);

} // namespace tarnwick::world
