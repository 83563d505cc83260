#pragma once

#include "core/core.hpp"

#include <cstdint>
#include <string>

namespace tarnwick::install {

struct CreateServerRequest {
    std::string name;
    std::string slug;
    std::string icon;
    std::string kind;
    std::string version;
    std::uint32_t memory_mb { 0 };
    bool eula { false };
};

// Checks, claims the install slot, creates the relay record, installs, and deletes the relay record again
// when the install fails. Emits `state` once the slot is released.
awaitable<Status> create_server(CorePtr core, CreateServerRequest request);

} // namespace tarnwick::install
