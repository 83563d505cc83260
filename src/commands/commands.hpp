#pragma once

#include "commands/app.hpp"
#include "util/json.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

struct CommandReply {
    bool ok { false };
    json value; // when ok
    std::string error; // when rejected: the text the page shows
};

using ReplyFn = std::function<void(CommandReply)>;

// Hands one call of the page to its command. Every call is answered exactly once through `reply`, from a
// runtime thread (an unknown name is answered at once, on the caller's thread). Returns whether a command
// of that name exists.
bool dispatch_command(App& app, std::string const& name, json args, ReplyFn reply);

// The shell's own texts for calls that never reach an operation.
std::string command_not_found_text(std::string_view name);
std::string state_missing_text(std::string_view name);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Decodes a command's arguments in order; the first missing or mistyped one is remembered and later reads
// return nothing.
class Args {
public:
    Args(json const& args, std::string_view command);

    bool ok() const { return m_error.empty(); }
    std::string const& error() const { return m_error; }

    std::optional<std::string> text(std::string_view key);
    std::optional<std::int64_t> i64(std::string_view key);
    std::optional<std::uint32_t> u32(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<std::vector<std::string>> text_list(std::string_view key);
    std::optional<std::vector<std::pair<std::string, std::string>>> text_pairs(std::string_view key);
    // An object member, for records such as the settings.
    std::optional<json> object(std::string_view key);

    // Refuses the call over `key` with the shell's invalid-arguments text; for members of a record argument
    // that the command decodes itself. The first refusal is the one kept.
    void reject(std::string_view key, std::string reason);

private:
    json const* find(std::string_view key);

    json const& m_args;
    std::string m_command;
    std::string m_error;
};

struct CommandContext {
    CorePtr core;
    Args args;
};

// A command body decodes its arguments; when `args.ok()` is false it returns at once (the dispatcher then
// rejects the call with the invalid-arguments text) and otherwise runs the operation.
using CommandBody = awaitable<Result<json>> (*)(CommandContext&);

enum class Diagnostics {
    Print, // a failure is written to standard error with its whole chain
    Quiet, // get_snapshot, get_logs, logout, open_data_folder and stop_server print nothing
};

struct CommandEntry {
    std::string_view name;
    Diagnostics diagnostics;
    CommandBody body;
};

using CommandTable = std::vector<CommandEntry>;

// The one table of commands (table.cpp); the bodies live in one file per area.
CommandTable const& command_table();

inline Result<json> null_result(Status const& status)
{
    if (!status)
        return status.failure();
    return json(nullptr);
}

} // namespace tarnwick
