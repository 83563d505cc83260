#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <string>
#include <vector>

namespace tarnwick {

// Base URLs of the outside services; each service's own path is appended. The desktop app uses the
// compiled-in values; the test host may point any of them at loopback fakes.
struct Endpoints {
    std::string mojang { "https://piston-meta.mojang.com" };
    std::string paper { "https://api.papermc.io" };
    std::string purpur { "https://api.purpurmc.org" };
    std::string fabric { "https://meta.fabricmc.net" };
    std::string forge_files { "https://files.minecraftforge.net" };
    std::string forge_maven { "https://maven.minecraftforge.net" };
    std::string neoforge_maven { "https://maven.neoforged.net" };
    std::string adoptium { "https://api.adoptium.net" };
    std::string modrinth_api { "https://api.modrinth.com/v2" };
    std::string modrinth_cdn { "https://cdn.modrinth.com/" };
    std::vector<std::string> updates { "https://www.tarnwick.app/latest.json", "https://tarnwick.app/latest.json" };
    std::string update_pubkey { TARNWICK_UPDATE_PUBKEY };

    // Overrides from a JSON object keyed as in the test host's endpoints file; absent keys keep their values.
    Status apply_json(json const& object);
};

} // namespace tarnwick
