#pragma once

#include "util/fs.hpp"

namespace tarnwick::app {

// The page draws with its own bundled font, but its drop-down lists and tooltips are drawn by the toolkit with
// the system's fonts, and a machine without a Korean font shows their Korean as empty boxes. So the program
// carries the same family as a plain OpenType file (the toolkit's text shaping cannot read the page's
// compressed web font), keeps it as a file under `folder` (rewritten only when missing or of another size) and
// adds it to this process's fonts, where the toolkit falls back to it for characters its own font lacks.
// Failures are reported and skipped: the page never depends on it.
void register_toolkit_font(fs::path const& folder);

} // namespace tarnwick::app
