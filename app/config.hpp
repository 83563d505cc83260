#pragma once

#include <array>
#include <string_view>

namespace tarnwick::app {

// The application's configuration, compiled in: nothing of it is read at run time.
struct WindowConfig {
    std::string_view label;
    std::string_view title;
    int width, height;
    int min_width, min_height;
    // The page's own background, shown before its first paint: #0D0D0F, opaque.
    double red, green, blue;
};

struct UpdaterConfig {
    // Release manifests, tried in this order.
    std::array<std::string_view, 2> endpoints;
    // The minisign public key (Base64 of the two-line .pub file) that verifies every update package.
    std::string_view pubkey;
};

struct AppConfig {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view package_name;
    std::string_view description;
    WindowConfig window;
    UpdaterConfig updater;
};

// Builds the configuration. The values are constants; the entry point builds it once, on a thread of its own.
AppConfig make_context();

// The page's origin: a custom scheme served from the files compiled into the program.
inline constexpr std::string_view page_scheme = "tarnwick";
inline constexpr std::string_view page_origin = "tarnwick://app";
inline constexpr std::string_view page_start = "tarnwick://app/index.html";

} // namespace tarnwick::app
