#pragma once

#include "commands/commands.hpp"
#include "util/json.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tarnwick::app {

class Desktop;

// The shell's own facilities for the page (version, open dialog, opener, window operations, clipboard).
// Runs on the main thread; `answer` is called exactly once, at once or when a dialog or launch ends.
void call_facility(
    Desktop& desktop, std::string const& name, json const& args, std::function<void(CommandReply)> answer);

// The open dialog's choice for a kind: "folder", "image", or a file extension of letters and digits.
struct PickKind {
    bool folder { false };
    std::string filter_name; // empty for folders
    std::vector<std::string> extensions; // lower case, without the dot
};
std::optional<PickKind> pick_kind(std::string const& kind);

// The open dialog's answer for a chosen file-system path (g_file_get_path): the path exactly as the system names
// it, or a refusal when it has none or is not valid UTF-8 (never a display name, which may name another file).
CommandReply chosen_path_reply(char const* path);

// Whether the opener may hand an address to the system: http and https addresses with a host only.
bool openable_address(std::string const& url);

} // namespace tarnwick::app
