/*
 * Serves a fake catalogue on one HttpFake: search replies, per-project version lists and CDN files
 * are registered as fixed routes, and recorded requests are read back with their queries split and
 * form-decoded. Route lookup walks from newest to oldest, so a later set_search_reply or
 * set_versions for the same path overrides an earlier one, including the empty search installed at
 * construction.
 */
#include "fakes/fake_modrinth.hpp"

#include "install/download.hpp"

namespace tarnwick::test {

// Turns '+' into a space and each '%' followed by two more characters into the byte those two hex
// digits name; a '%' with fewer than two characters after it is copied as it is, so "50%" stays
// "50%".
std::string form_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

FakeModrinth::FakeModrinth() { set_search_reply({ { "hits", json::array() } }); }

Endpoints FakeModrinth::endpoints() const
{
    Endpoints e;
    // Only the catalogue API and CDN are set; every other endpoint keeps its default.
    e.modrinth_api = api();
    e.modrinth_cdn = cdn();
    return e;
}

void FakeModrinth::set_search_reply(json reply, int status)
{
    // A string reply is served verbatim as text labelled application/json, so a test can serve a
    // body that is not valid JSON; anything else is serialized.
    auto response = reply.is_string() ? HttpFake::Response::text(reply.get<std::string>(), status, "application/json")
                                      : HttpFake::Response::json(reply, status);
    http.on("GET", "/v2/search", response);
}

void FakeModrinth::set_versions(std::string const& project_id, json versions, int status)
{
    http.on("GET", "/v2/project/" + project_id + "/version", HttpFake::Response::json(versions, status));
}

std::string FakeModrinth::put_file(std::string const& name, std::string body)
{
    http.on("GET", "/cdn/" + name, HttpFake::Response::text(std::move(body), 200, "application/java-archive"));
    // The returned address is the exact path the route above answers.
    return cdn() + name;
}

json FakeModrinth::version_with_file(std::string const& file_name, std::string const& body, bool wrong_sha512)
{
    auto url = put_file(file_name, body);
    // A wrong digest comes from hashing the body with one extra byte, so only the SHA-512
    // disagrees while the SHA-1 and size stay true.
    auto sha512 = install::hex_digest(install::ChecksumKind::Sha512, wrong_sha512 ? body + "?" : body);
    return { { "id", "v-" + file_name },
        { "files",
            json::array({ { { "url", url }, { "filename", file_name }, { "primary", true }, { "size", body.size() },
                { "hashes",
                    { { "sha1", install::hex_digest(install::ChecksumKind::Sha1, body) },
                        { "sha512", sha512 } } } } }) } };
}

std::vector<std::vector<std::pair<std::string, std::string>>> FakeModrinth::queries_to(std::string const& path) const
{
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (auto const& request : http.requests_to(path)) {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string_view rest = request.query;
        // Splits on '&' and then on the first '='. For example, "q=fabric+api&limit=5" gives
        // ("q","fabric api") and ("limit","5"); a part without '=' gets an empty value, and a
        // trailing '&' adds nothing.
        while (!rest.empty()) {
            auto amp = rest.find('&');
            auto part = rest.substr(0, amp);
            auto eq = part.find('=');
            pairs.emplace_back(form_decode(part.substr(0, eq)),
                eq == std::string_view::npos ? std::string() : form_decode(part.substr(eq + 1)));
            if (amp == std::string_view::npos)
                break;
            rest.remove_prefix(amp + 1);
        }
        out.push_back(std::move(pairs));
    }
    return out;
}

} // namespace tarnwick::test
