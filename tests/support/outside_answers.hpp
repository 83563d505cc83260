#pragma once

#include "fakes/http_fake.hpp"
#include "support/support.hpp"

#include <string>

namespace tarnwick::test {

// Every outside service's address at one fake: the game's own lists, each server kind's downloads, the Java
// catalogue, the content catalogue and its files, and the update manifest.
Endpoints everything_at(HttpFake const& fake);

// A command's answer and, beneath its sentence, the diagnostic line it printed ("[tarnwick] SENTENCE: …").
struct Answer {
    std::string message; // "ok" when the command succeeded
    std::string diagnostic;
};

// Runs the command and reads its answer, with the line it printed to `err` for it.
Answer invoke(TestApp& app, StderrCapture& err, std::string const& name, json args);

} // namespace tarnwick::test
