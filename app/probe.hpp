#pragma once

namespace tarnwick::app {

class Desktop;

// The window tests' probe, built only into test builds and started only with TARNWICK_WINDOW_PROBE=1: it
// reads commands on standard input ("text NAME", "count NAME", "last NAME", "scale", "set-scale V",
// "click LABEL", "rect SELECTOR", "log TEXT", "burst N") and prints what the page shows, in a world of its own that the
// page cannot see, and reports "probe loaded" and "probe painted MICROSECONDS" (monotonic clock) once the page is up.
void start_probe(Desktop& desktop);

} // namespace tarnwick::app
