#include "commands/commands.hpp"
#include "util/fs.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

using namespace tarnwick;

namespace {

// Every command name the page calls through `cmd<T>("name", ...)` in its api module.
std::set<std::string> page_commands()
{
    auto text = read_file(TARNWICK_PAGE_API_PATH);
    EXPECT_TRUE(text) << "cannot read " << TARNWICK_PAGE_API_PATH;
    std::set<std::string> names;
    if (!text)
        return names;
    std::regex call(R"re(\bcmd<[^(]*>\(\s*"([a-z_]+)")re");
    for (std::sregex_iterator it(text->begin(), text->end(), call), end; it != end; ++it)
        names.insert((*it)[1].str());
    return names;
}

std::string joined(std::set<std::string> const& names)
{
    std::string out;
    for (auto const& n : names)
        out += "\n  " + n;
    return out;
}

// The commands the page calls that the core does not have yet (none today). This list may only shrink: a
// command added to the table must leave it, and a new call of the page must come with its command.
std::set<std::string> const expected_missing {};

} // namespace

TEST(CommandTable, EveryCommandThePageCallsIsInTheTableOrListedAsMissing)
{
    auto page = page_commands();
    // The parse itself must work, or every check below would pass on nothing.
    ASSERT_TRUE(page.contains("get_snapshot") && page.contains("admin_set_password")) << joined(page);

    std::set<std::string> table;
    for (auto const& entry : command_table())
        table.insert(std::string(entry.name));

    std::set<std::string> missing, now_present, not_called;
    for (auto const& name : page) {
        if (!table.contains(name) && !expected_missing.contains(name))
            missing.insert(name);
    }
    for (auto const& name : expected_missing) {
        if (table.contains(name))
            now_present.insert(name);
        else if (!page.contains(name))
            not_called.insert(name);
    }
    EXPECT_TRUE(missing.empty()) << "the page calls commands the core lacks:" << joined(missing);
    EXPECT_TRUE(now_present.empty()) << "remove these from expected_missing, the table has them now:"
                                     << joined(now_present);
    EXPECT_TRUE(not_called.empty()) << "remove these from expected_missing, the page no longer calls them:"
                                    << joined(not_called);
}

TEST(CommandTable, NamesAreUniqueAndEveryEntryHasABody)
{
    std::set<std::string_view> seen;
    for (auto const& entry : command_table()) {
        EXPECT_TRUE(seen.insert(entry.name).second) << "listed twice: " << entry.name;
        EXPECT_NE(entry.body, nullptr) << entry.name;
    }
}
