#pragma once

#include "commands/commands.hpp"
#include "util/json.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace tarnwick::app {

class Desktop;

// Installs the page's end of the bridge: the script message handler "tarnwick" in the page's own world.
// Each posted message `{id, cmd|shell, args}` is answered exactly once through the outbox; the post itself
// is acknowledged at once (refused only when it carries no usable id).
void install_bridge(Desktop& desktop, WebKitUserContentManager* manager);

// The host message answering call `id`.
std::string answer_message(json const& id, CommandReply const& reply);

} // namespace tarnwick::app
