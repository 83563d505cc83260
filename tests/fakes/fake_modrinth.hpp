#pragma once

#include "core/endpoints.hpp"
#include "fakes/http_fake.hpp"
#include "util/json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::test {

// A loopback stand-in of the catalogue: its API under "/v2" and its content-delivery network under "/cdn/",
// on one HttpFake that records every request. Tests publish search hits, version lists and files.
class FakeModrinth {
public:
    FakeModrinth();

    HttpFake http;

    // modrinthApi and modrinthCdn pointed at this fake.
    Endpoints endpoints() const;
    std::string api() const { return http.base() + "/v2"; }
    std::string cdn() const { return http.base() + "/cdn/"; }

    // The search reply (the whole JSON document, so tests can also serve malformed ones).
    void set_search_reply(json reply, int status = 200);
    // A version list for one project, as the catalogue sends it.
    void set_versions(std::string const& project_id, json versions, int status = 200);
    // A file on the content-delivery network; answers its address.
    std::string put_file(std::string const& name, std::string body);

    // One version record with one primary file served from the CDN, with its true digests unless a wrong
    // SHA-512 is asked for.
    json version_with_file(std::string const& file_name, std::string const& body, bool wrong_sha512 = false);

    // The query of each recorded request to `path`, form-decoded, in order.
    std::vector<std::vector<std::pair<std::string, std::string>>> queries_to(std::string const& path) const;
};

// "a+b%2C" → "a b,": the HTML form decoding of one query value.
std::string form_decode(std::string_view text);

} // namespace tarnwick::test
