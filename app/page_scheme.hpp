#pragma once

#include <webkit2/webkit2.h>

namespace tarnwick::app {

// Registers the page's scheme on the context: secure (so the page is a secure context) and answered from the
// page's files compiled into the program, each with its media type and the content security policy header.
void register_page_scheme(WebKitWebContext* context);

// Whether an address belongs to the page's own origin (the only place the web view may go).
bool is_page_address(char const* uri);

} // namespace tarnwick::app
