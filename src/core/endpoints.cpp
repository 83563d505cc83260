/*
 * Overrides the compiled-in service URLs from a parsed JSON object. Each known text key that is
 * present must be a string, and it replaces its field. `updates` must be an array of strings, and
 * it replaces the whole list.
 */
#include "core/endpoints.hpp"

namespace tarnwick {

Status Endpoints::apply_json(json const& object)
{
    if (!object.is_object())
        return fail("the endpoints file must hold a JSON object");
    // Pairs each camelCase key of the file with the field it overwrites; the keys are checked in
    // this order.
    std::pair<char const*, std::string*> texts[] = {
        { "mojang", &mojang },
        { "paper", &paper },
        { "purpur", &purpur },
        { "fabric", &fabric },
        { "forgeFiles", &forge_files },
        { "forgeMaven", &forge_maven },
        { "neoforgeMaven", &neoforge_maven },
        { "adoptium", &adoptium },
        { "modrinthApi", &modrinth_api },
        { "modrinthCdn", &modrinth_cdn },
        { "updatePubkey", &update_pubkey },
    };
    for (auto [key, field] : texts) {
        auto it = object.find(key);
        if (it == object.end())
            continue;
        // The first wrong type returns at once, and fields set before it stay changed: a string
        // `paper` followed by a numeric `purpur` leaves `paper` overridden.
        if (!it->is_string())
            return fail(std::string("endpoint `") + key + "` must be a string");
        *field = it->get<std::string>();
    }
    if (auto it = object.find("updates"); it != object.end()) {
        if (!it->is_array())
            return fail("endpoint `updates` must be an array of strings");
        // The list is built aside and moved in only when every element is a string, so a bad entry
        // leaves the old list whole. An empty array empties it.
        std::vector<std::string> list;
        for (auto const& e : *it) {
            if (!e.is_string())
                return fail("endpoint `updates` must be an array of strings");
            list.push_back(e.get<std::string>());
        }
        updates = std::move(list);
    }
    return {};
}

} // namespace tarnwick
