/*
 * Decodes command arguments and dispatches the page's calls. dispatch_command searches
 * command_table for the name and, once the Core is registered, spawns run_command on the core's
 * executor. run_command builds a CommandContext whose Args reads the call's json, runs the body,
 * and then answers once. An argument error wins over whatever the body returned, a success sends
 * its value, and a failure sends its display text, printing its diagnostic first unless the entry
 * is Quiet. The typed readers of Args share find, which stops every lookup after the first
 * recorded error.
 */
#include "commands/commands.hpp"

#include <limits>
#include <unistd.h>

namespace tarnwick {

std::string command_not_found_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string state_missing_text(std::string_view name)
{
    return "command " + std::string(name) + " cannot run: the application state is not ready";
}

// For key `port` on command `start` this gives: invalid args `port` for command `start`: followed
// by the reason.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// Only a reference to the json is kept, so it must outlive the Args. run_command keeps its `args`
// in the coroutine frame for this reason.
Args::Args(json const& args, std::string_view command)
    : m_args(args)
    , m_command(command)
{
}

void Args::reject(std::string_view key, std::string reason)
{
    // The prefix keeps the stored text non-empty even for an empty reason, so any call turns ok()
    // false.
    if (m_error.empty())
        m_error = invalid_args_text(key, m_command, reason);
}

json const* Args::find(std::string_view key)
{
    // After an earlier refusal, lookups stop here without recording a second error.
    if (!ok())
        return nullptr;
    // A value that is not an object, such as null or an array, is treated as if every key were
    // missing.
    if (m_args.is_object()) {
        auto it = m_args.find(key);
        if (it != m_args.end())
            return &*it;
    }
    // The reason repeats the command and key, e.g. "command login missing required key username".
    reject(key, "command " + m_command + " missing required key " + std::string(key));
    return nullptr;
}

std::optional<std::string> Args::text(std::string_view key)
{
    auto const* v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_string()) {
        reject(key, "invalid type: " + describe_json(*v) + ", expected a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

std::optional<std::int64_t> Args::i64(std::string_view key)
{
    auto const* v = find(key);
    if (!v)
        return std::nullopt;
    // An unsigned value above the int64 maximum, e.g. 9223372036854775808, is refused as a value
    // error so it cannot wrap to a negative number.
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(n);
        reject(key, "invalid value: integer `" + v->dump() + "`, expected i64");
        return std::nullopt;
    }
    // Negative integers are accepted here. Floats, strings and others fall through to the type
    // error, so even 1.0 is refused.
    if (v->is_number_integer())
        return v->get<std::int64_t>();
    reject(key, "invalid type: " + describe_json(*v) + ", expected i64");
    return std::nullopt;
}

std::optional<std::uint32_t> Args::u32(std::string_view key)
{
    auto const* v = find(key);
    if (!v)
        return std::nullopt;
    if (v->is_number_unsigned() || v->is_number_integer()) {
        // A negative signed value such as -1 is refused before the unsigned read, which would turn
        // it into a huge number. 4294967296 then fails the range test.
        bool negative = !v->is_number_unsigned() && v->get<std::int64_t>() < 0;
        if (!negative && v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(v->get<std::uint64_t>());
        reject(key, "invalid value: integer `" + v->dump() + "`, expected u32");
        return std::nullopt;
    }
    reject(key, "invalid type: " + describe_json(*v) + ", expected u32");
    return std::nullopt;
}

std::optional<bool> Args::boolean(std::string_view key)
{
    auto const* v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean()) {
        reject(key, "invalid type: " + describe_json(*v) + ", expected a boolean");
        return std::nullopt;
    }
    return v->get<bool>();
}

std::optional<std::vector<std::string>> Args::text_list(std::string_view key)
{
    auto const* v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_array()) {
        reject(key, "invalid type: " + describe_json(*v) + ", expected a sequence");
        return std::nullopt;
    }
    // One element of the wrong type refuses the whole list; no partial list is returned.
    std::vector<std::string> out;
    for (auto const& e : *v) {
        if (!e.is_string()) {
            reject(key, "invalid type: " + describe_json(e) + ", expected a string");
            return std::nullopt;
        }
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> Args::text_pairs(std::string_view key)
{
    auto const* v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_array()) {
        reject(key, "invalid type: " + describe_json(*v) + ", expected a sequence");
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const& e : *v) {
        // Each element must be a two-string array such as ["motd","hi"]. The first bad element
        // refuses the whole list.
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) {
            reject(key, "invalid type: " + describe_json(e) + ", expected a tuple of size 2 of strings");
            return std::nullopt;
        }
        out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
    return out;
}

std::optional<json> Args::object(std::string_view key)
{
    auto const* v = find(key);
    if (!v)
        return std::nullopt;
    if (!v->is_object()) {
        reject(key, "invalid type: " + describe_json(*v) + ", expected a map");
        return std::nullopt;
    }
    // The member is returned as a copy, so the command may keep it after the call's json is gone.
    return *v;
}

namespace {

    void print_diagnostic(Failure const& failure)
    {
        auto line = "[tarnwick] " + failure.diagnostic() + "\n";
        // One write, so lines of concurrent commands never interleave.
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }

    awaitable<void> run_command(CorePtr core, CommandEntry const* entry, json args, ReplyFn reply)
    {
        // Args refers to `args`, a parameter held in this coroutine's frame, so it stays valid
        // while the body runs.
        CommandContext context { std::move(core), Args(args, entry->name) };
        Result<json> result = json(nullptr);
        try {
            result = co_await entry->body(context);
        } catch (std::exception const& e) {
            // Operations report failures as values; anything thrown is a fault of ours, but the call still
            // gets its one answer.
            result = fail("알 수 없는 문제가 생겼어요", e.what());
        }
        // Checked before the result: a body that stopped on bad arguments returned an empty json
        // as a success, and this turns it into the argument error. A reject after a finished
        // operation also wins over its value.
        if (!context.args.ok()) {
            reply({ false, nullptr, context.args.error() });
            co_return;
        }
        if (result) {
            reply({ true, std::move(*result), {} });
            co_return;
        }
        // Quiet entries still answer with the failure text; only the standard-error line is left
        // out.
        if (entry->diagnostics == Diagnostics::Print)
            print_diagnostic(result.failure());
        // The reply carries only the display text; the whole diagnostic chain goes to standard
        // error alone.
        reply({ false, nullptr, result.failure().display() });
    }

} // namespace

bool dispatch_command(App& app, std::string const& name, json args, ReplyFn reply)
{
    CommandEntry const* entry = nullptr;
    // A linear search in table order: if a name repeats, the first entry wins.
    for (auto const& e : command_table()) {
        if (e.name == name) {
            entry = &e;
            break;
        }
    }
    if (!entry) {
        reply({ false, nullptr, command_not_found_text(name) });
        return false;
    }
    // The Core is loaded once. Before setup registers it, the refusal is posted to the runtime
    // executor, so this answer also arrives on a runtime thread.
    auto core = app.core();
    if (!core) {
        asio::post(app.runtime().executor(), [reply = std::move(reply), name] {
            reply({ false, nullptr, state_missing_text(name) });
        });
        return true;
    }
    // The executor is taken before `core` is moved into the coroutine. The order in which the
    // co_spawn arguments are evaluated is not fixed, so reading core->executor inside the same
    // call could see a moved-from pointer.
    auto executor = core->executor;
    // Exceptions derived from std::exception are already turned into failures inside run_command;
    // report_escape receives whatever else escapes.
    asio::co_spawn(executor, run_command(std::move(core), entry, std::move(args), std::move(reply)), report_escape);
    return true;
}

} // namespace tarnwick
