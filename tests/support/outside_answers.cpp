/*
 * Points every endpoint at one fake and runs a command, pairing its reply with the diagnostic line
 * it printed.
 */
#include "support/outside_answers.hpp"

namespace tarnwick::test {

Endpoints everything_at(HttpFake const& fake)
{
    Endpoints e;
    e.mojang = e.paper = e.purpur = e.fabric = e.forge_files = e.forge_maven = e.neoforge_maven = e.adoptium
        = fake.base();
    e.modrinth_api = fake.base() + "/v2";
    e.modrinth_cdn = fake.base() + "/cdn/";
    e.updates = { fake.base() + "/latest.json" };
    return e;
}

Answer invoke(TestApp& app, StderrCapture& err, std::string const& name, json args)
{
    auto before = err.peek().size();
    auto reply = app.invoke(name, std::move(args));
    if (reply.ok)
        return { "ok", "" };
    auto printed = err.peek().substr(before);
    // Finds the last line printed since the call that starts with the sentence; 11 is the length
    // of "[tarnwick] ", so the line kept starts at the sentence and runs to its newline or to the
    // end.
    auto at = printed.rfind("[tarnwick] " + reply.error);
    std::string line;
    if (at != std::string::npos)
        line = printed.substr(at + 11, printed.find('\n', at) - at - 11);
    return { reply.error, line };
}

} // namespace tarnwick::test
