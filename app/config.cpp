/*
 * Builds the compiled-in configuration: product identity, main window geometry and background, and
 * where and how updates are checked.
 */
#include "app/config.hpp"

namespace tarnwick::app {

AppConfig make_context()
{
    // Colour channels are 8-bit values scaled to 0..1, so 13/255 is about 0.051; the version and
    // key come from build macros.
    return AppConfig {
        .product_name = "Tarnwick",
        .version = TARNWICK_VERSION,
        .identifier = "app.tarnwick.launcher",
        .package_name = "tarnwick",
        .description = "마인크래프트 서버를 버튼 하나로 여는 런처",
        .window = {
            .label = "main",
            .title = "Tarnwick",
            .width = 1080,
            .height = 700,
            .min_width = 820,
            .min_height = 560,
            .red = 13 / 255.0,
            .green = 13 / 255.0,
            .blue = 15 / 255.0,
        },
        .updater = {
            .endpoints = { "https://www.tarnwick.app/latest.json", "https://tarnwick.app/latest.json" },
            .pubkey = TARNWICK_UPDATE_PUBKEY,
        },
    };
}

} // namespace tarnwick::app
