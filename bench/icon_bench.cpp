// Time to make `server-icon.png` from large pictures through the exact pipeline (named loader, centred crop,
// Lanczos3 all the way down, 8-bit RGBA PNG through a temporary file), beside vips' own thumbnail (which
// shrinks on load and so changes pixels) as the reference for what the shortcut would save.
// Run by hand: icon_bench [runs]

#include "server/icon.hpp"

#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tarnwick;
using Clock = std::chrono::steady_clock;
using vips::VImage;

namespace {

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A photo-like picture: smooth gradients with grain, so the JPEG is of a camera's size and the PNG cannot
// shrink much.
VImage make_picture(int w, int h, int grain)
{
    std::vector<unsigned char> data(static_cast<std::size_t>(w) * h * 3);
    std::mt19937 random(42);
    std::uniform_int_distribution<int> noise(-grain, grain);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int b = 0; b < 3; ++b) {
                int base = b == 0 ? x * 255 / w : b == 1 ? y * 255 / h : (x + y) * 255 / (w + h);
                data[(static_cast<std::size_t>(y) * w + x) * 3 + b]
                    = static_cast<unsigned char>(std::clamp(base + noise(random), 0, 255));
            }
    // copy() first: copy_memory() of an image that already wraps memory only refers to that memory.
    return VImage::new_from_memory(data.data(), data.size(), w, h, 3, VIPS_FORMAT_UCHAR).copy().copy_memory();
}

struct Figures {
    double first { 0 }, best { 1e9 }, median { 0 };
};

template <typename F> Figures measure(int runs, F const& run)
{
    Figures f;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        run();
        times.push_back(ms_since(start));
    }
    f.first = times.front();
    std::sort(times.begin(), times.end());
    f.best = times.front();
    f.median = times[times.size() / 2];
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char folder_template[] = "/tmp/icon-bench-XXXXXX";
    fs::path folder = ::mkdtemp(folder_template);

    // The program pays this once, with its first picture.
    auto started = Clock::now();
    if (VIPS_INIT("icon_bench"))
        return 1;
    std::printf("vips start-up: %.1f ms\n", ms_since(started));

    make_picture(4000, 3000, 12).jpegsave((folder / "photo.jpg").c_str(), VImage::option()->set("Q", 90));
    // RGB grain of full amplitude barely compresses: 2760 × 2760 lands just under the 20 MiB limit.
    make_picture(2760, 2760, 127).pngsave((folder / "large.png").c_str());

    for (auto const* name : { "photo.jpg", "large.png" }) {
        auto source = folder / name;
        auto size = fs::file_size(source);
        auto image = VImage::new_from_file(source.c_str());
        std::printf("\n%s: %d x %d, %.2f MiB\n", name, image.width(), image.height(), size / 1048576.0);
        bool ok = true;
        auto exact = measure(runs, [&] {
            auto status = server::convert_icon_image(source, folder / "server-icon.png");
            if (!status) {
                std::printf("  failed: %s\n", status.failure().diagnostic().c_str());
                ok = false;
            }
        });
        auto thumbnail = measure(runs, [&] {
            VImage::thumbnail(
                source.c_str(), 64, VImage::option()->set("height", 64)->set("crop", VIPS_INTERESTING_CENTRE))
                .pngsave((folder / "thumbnail.png").c_str());
        });
        std::printf("  exact pipeline: first %.0f ms, best %.0f ms, median %.0f ms%s\n", exact.first, exact.best,
            exact.median, ok ? "" : " (failed)");
        std::printf("  vips thumbnail: first %.0f ms, best %.0f ms, median %.0f ms\n", thumbnail.first, thumbnail.best,
            thumbnail.median);
        std::printf("  ratio exact / thumbnail (median): %.1f\n", exact.median / thumbnail.median);
    }
    fs::remove_all(folder);
    return 0;
}
