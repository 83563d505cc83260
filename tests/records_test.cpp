/*
 * Tests the strict JSON readers for relay account records and for the per-server configuration
 * file. Each text is first parsed as strict JSON and then handed to a record reader. The cases
 * check that missing fields, wrong types, out-of-range numbers and repeated keys are refused while
 * unknown keys are tolerated. The server configuration is also written, saved into a fresh folder
 * and read back to the same value.
 */
#include "core/account_records.hpp"
#include "core/server_config.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>

using namespace tarnwick;

namespace {

// Every case text must itself parse as JSON, so the reader's result, not the parser's, decides
// what c.ok is compared with.
template <typename F> auto read(F reader, std::string_view text)
{
    auto parsed = parse_json_strict(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return reader(*parsed);
}

} // namespace

TEST(Records, RelayRecordsReadStrictly)
{
    // ok tells whether the reader is expected to accept the text.
    struct Case {
        char const* text;
        bool ok;
    };
    // User / Session
    Case sessions[] = {
        { R"({"token":"t","user":{"id":1,"username":"a","status":"approved","isAdmin":false,"maxServers":3}})", true },
        { R"({"token":"t","user":{"id":1,"username":"a","status":"approved","isAdmin":false,"maxServers":3},"extra":[1]})",
            true },
        { R"({"token":"t"})", false },
        { R"({"token":"t","user":{"id":1,"username":"a","status":"approved","isAdmin":false}})", false },
        { R"({"token":"t","user":{"id":"1","username":"a","status":"approved","isAdmin":false,"maxServers":3}})",
            false },
        { R"(["t",[1,"a","approved",true,3]])", true },
        { R"(["t",[1,"a","approved",true]])", false },
        // A record's own key given twice is refused, in a nested record too; keys nobody reads may repeat.
        { R"({"token":"t","token":"u","user":{"id":1,"username":"a","status":"approved","isAdmin":false,"maxServers":3}})",
            false },
        { R"({"token":"t","user":{"id":1,"id":2,"username":"a","status":"approved","isAdmin":false,"maxServers":3}})",
            false },
        { R"({"token":"t","x":1,"x":{"y":2,"y":3},"user":{"id":1,"username":"a","status":"approved","isAdmin":false,"maxServers":3,"z":[],"z":0}})",
            true },
    };
    // A session is read from an object with named fields or from a positional array; an extra key
    // is allowed, but a missing field or a string id is refused.
    for (auto const& c : sessions)
        EXPECT_EQ(read(account::read_session, c.text).ok(), c.ok) << c.text;

    // An object may leave icon out but may not give it as null; the array form needs all five
    // positions.
    Case servers[] = {
        { R"({"id":5,"slug":"s","name":"n","address":"s.example"})", true },
        { R"({"id":5,"slug":"s","name":"n","icon":null,"address":"s.example"})", false },
        { R"([5,"s","n","🙂","s.example"])", true },
        { R"([5,"s","n","s.example"])", false },
        { R"({"id":5,"slug":"s","name":"n","icon":"a","icon":"b","address":"s.example"})", false },
    };
    for (auto const& c : servers)
        EXPECT_EQ(read(account::read_remote_server, c.text).ok(), c.ok) << c.text;
    // An absent icon reads as the empty string.
    EXPECT_EQ(read(account::read_remote_server, R"({"id":5,"slug":"s","name":"n","address":"a"})")->icon, "");

    // The port must fit its range: 7000 is accepted while 70000 and -1 are refused.
    Case infos[] = {
        { R"({"domain":"d","tunnelHost":"h","tunnelPort":7000})", true },
        { R"({"domain":"d","tunnelHost":"h","tunnelPort":70000})", false },
        { R"({"domain":"d","tunnelHost":"h","tunnelPort":-1})", false },
    };
    for (auto const& c : infos)
        EXPECT_EQ(read(account::read_relay_info, c.text).ok(), c.ok) << c.text;
    // A repeated key is refused whether the copies are adjacent or separated by other fields, and
    // the message names the field.
    EXPECT_FALSE(read(account::read_relay_info, R"({"domain":"d","domain":"e","tunnelHost":"h","tunnelPort":1})").ok());
    auto twice = read(account::read_relay_info, R"({"domain":"d","tunnelHost":"h","tunnelPort":1,"domain":"e"})");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.failure().message(), "duplicate field `domain`");
}

// Covers which fields of the server configuration may be left out, and what they then default to.
TEST(Records, ServerConfigReadsDefaultsAndRefusesBadFiles)
{
    // This text omits kind, launch, loader and the backup fields, so each of those takes its
    // default.
    auto minimal = server::parse_server_config(
        R"({"id":7,"slug":"s","name":"n","version":"1.21.4","build":1,"javaMajor":21,"javaFlags":[],"memoryMb":2048})");
    ASSERT_TRUE(minimal.ok());
    EXPECT_EQ(minimal->kind, "paper");
    EXPECT_EQ(minimal->launch, (std::vector<std::string> { "-jar", "paper.jar", "--nogui" }));
    EXPECT_FALSE(minimal->auto_backup_on_stop);
    EXPECT_EQ(minimal->auto_backup_hours, 0u);
    EXPECT_EQ(minimal->auto_backup_keep, 5u);
    EXPECT_FALSE(minimal->loader.has_value());

    // Each text breaks exactly one rule, named in its trailing comment; javaMajor's 4294967296 is
    // one past the largest 32-bit unsigned value.
    char const* refused[] = {
        R"({"id":7,"slug":"s","name":"n","version":"1","build":1,"javaMajor":21,"memoryMb":2048})", // no javaFlags
        R"({"id":7,"id":7,"slug":"s","name":"n","version":"1","build":1,"javaMajor":21,"javaFlags":[],"memoryMb":1})", // twice
        R"({"id":7,"slug":"s","name":"n","version":"1","build":1,"javaMajor":21,"javaFlags":[],"memoryMb":"1"})", // type
        R"({"id":7,"slug":"s","name":"n","version":"1","build":1,"javaMajor":4294967296,"javaFlags":[],"memoryMb":1})", // range
        R"({"id":7,"slug":"s","name":"n","version":"1","build":1,"javaMajor":21,"javaFlags":[],"memoryMb":1} x)", // trailing
    };
    for (auto const* text : refused)
        EXPECT_FALSE(server::parse_server_config(text).ok()) << text;
    // An unknown key and whitespace after the object are both accepted; only non-space trailing
    // text is refused.
    EXPECT_TRUE(server::parse_server_config(
        R"({"id":7,"slug":"s","name":"n","version":"1","build":1,"javaMajor":21,"javaFlags":[],"memoryMb":1,"other":{}}  )")
                    .ok());
}

// The written text is fixed byte for byte: two-space indent, keys in a set order, and non-ASCII
// characters written as they are with only the quotes escaped.
TEST(Records, ServerConfigFileTextIsExact)
{
    server::ServerConfig c;
    c.id = -3;
    c.slug = "my-server";
    c.name = "우리 \"서버\"";
    c.kind = "fabric";
    c.version = "1.21.4";
    c.build = 12;
    c.loader = "0.16.9";
    c.java_major = 21;
    c.java_flags = { "-XX:+UseG1GC", "-Dx=y" };
    c.memory_mb = 4096;
    // An empty launch list is written as [] and is not replaced by the default launch.
    c.launch = {};
    c.auto_backup_on_stop = true;
    c.auto_backup_hours = 6;
    c.auto_backup_keep = 3;
    // resourcePack is written as null because the configuration above never sets it.
    std::string expected = "{\n"
                           "  \"id\": -3,\n"
                           "  \"slug\": \"my-server\",\n"
                           "  \"name\": \"우리 \\\"서버\\\"\",\n"
                           "  \"kind\": \"fabric\",\n"
                           "  \"version\": \"1.21.4\",\n"
                           "  \"build\": 12,\n"
                           "  \"loader\": \"0.16.9\",\n"
                           "  \"javaMajor\": 21,\n"
                           "  \"javaFlags\": [\n"
                           "    \"-XX:+UseG1GC\",\n"
                           "    \"-Dx=y\"\n"
                           "  ],\n"
                           "  \"memoryMb\": 4096,\n"
                           "  \"launch\": [],\n"
                           "  \"resourcePack\": null,\n"
                           "  \"autoBackupOnStop\": true,\n"
                           "  \"autoBackupHours\": 6,\n"
                           "  \"autoBackupKeep\": 3\n"
                           "}";
    EXPECT_EQ(server::server_config_text(c), expected);

    // What is written reads back as the same configuration, into a folder created on the way.
    test::Sandbox sandbox;
    // Missing folders on the way are created; the file goes to servers/<slug>/tarnwick.json under
    // the given data folder.
    ASSERT_TRUE(server::save_server_config(sandbox.path() / "deep" / "data", c).ok());
    auto text = read_file(sandbox.path() / "deep" / "data" / "servers" / "my-server" / "tarnwick.json");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, expected);
    // A read of the saved text must compare equal to the configuration that was written, negative
    // id included.
    EXPECT_EQ(*server::parse_server_config(*text), c);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.path() / "deep" / "data" / "servers" / "my-server"),
                  fs::directory_iterator()),
        1);
}
