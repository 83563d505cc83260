/*
 * Keeps the embedded toolkit font as a file under the given folder and adds that file to this
 * process's fontconfig fonts, reporting and skipping any failure.
 */
#include "app/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <string_view>
#include <system_error>

// The font file, compiled in with .incbin so its bytes never pass through the compiler's parser.
asm(".section .rodata\n"
    ".balign 16\n"
    "tarnwick_toolkit_font:\n"
    ".incbin \"" TARNWICK_TOOLKIT_FONT "\"\n"
    "tarnwick_toolkit_font_end:\n"
    ".previous\n");
// Labels from the asm block above; end minus start is the font's size in bytes.
extern "C" char const tarnwick_toolkit_font[];
extern "C" char const tarnwick_toolkit_font_end[];

namespace tarnwick::app {

void register_toolkit_font(fs::path const& folder)
{
    std::string_view bytes(
        tarnwick_toolkit_font, static_cast<std::size_t>(tarnwick_toolkit_font_end - tarnwick_toolkit_font));
    auto file = folder / fs::path(TARNWICK_TOOLKIT_FONT).filename();
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    // A missing or unreadable file, or one of another size, is rewritten; an equal-sized file is
    // kept unread.
    if (ec || size != bytes.size()) {
        // If the folder is still missing, the write below fails and is reported.
        fs::create_directories(folder, ec);
        if (auto written = write_file_atomic(file, bytes); !written) {
            std::fprintf(
                stderr, "[tarnwick] the window's font could not be kept: %s\n", written.failure().diagnostic().c_str());
            return;
        }
    }
    if (!FcConfigAppFontAddFile(nullptr, reinterpret_cast<FcChar8 const*>(file.c_str())))
        std::fprintf(stderr, "[tarnwick] the window's font could not be added: %s\n", file.c_str());
}

} // namespace tarnwick::app
