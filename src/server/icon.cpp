#include "server/icon.hpp"

#include "core/server_config.hpp"
#include "core/snapshot.hpp"

#include <openssl/evp.h>
#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::server {

namespace {

    constexpr char const* open_failed_text = "그림 파일을 열지 못했어요. PNG, JPG, WebP를 쓸 수 있어요";
    constexpr char const* save_failed_text = "아이콘을 저장하지 못했어요";

    enum class Decoder { Png, Jpeg, Webp };

    // The text after the last '.', unless that dot begins the name or ends it; compared in ASCII lower case.
    std::optional<Decoder> decoder_for(fs::path const& path)
    {
        auto name = path.filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
            return std::nullopt;
        auto ext = name.substr(dot + 1);
        std::transform(ext.begin(), ext.end(), ext.begin(),
            [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        if (ext == "png" || ext == "apng")
            return Decoder::Png;
        if (ext == "jpg" || ext == "jpeg" || ext == "jfif")
            return Decoder::Jpeg;
        if (ext == "webp")
            return Decoder::Webp;
        return std::nullopt;
    }

    // vips costs 40 to 80 ms to start, so it starts with the first picture, once for the process.
    Status ensure_vips()
    {
        static std::once_flag once;
        static std::optional<std::string> failure;
        std::call_once(once, [] {
            if (VIPS_INIT("tarnwick")) {
                failure = vips_error_buffer();
                vips_error_clear();
                return;
            }
            // Loaders are cached by file name: a picture replaced under the same name must be read afresh.
            vips_cache_set_max(0);
        });
        if (failure)
            return fail("vips could not start", *failure);
        return {};
    }

    std::string vips_failure_text(vips::VError const& e)
    {
        std::string text = e.what();
        vips_error_clear();
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text.empty() ? "vips failed" : text;
    }

    vips::VImage load(fs::path const& path, Decoder decoder)
    {
        // Damaged data fails instead of coming out grey; the pixels are used as stored (no EXIF turn).
        auto options = [] { return vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_ERROR); };
        switch (decoder) {
        case Decoder::Png:
            return vips::VImage::pngload(path.c_str(), options());
        case Decoder::Jpeg:
            return vips::VImage::jpegload(path.c_str(), options());
        case Decoder::Webp:
            return vips::VImage::webpload(path.c_str(), options());
        }
        throw vips::VError("no decoder");
    }

    double lanczos3(double x)
    {
        x = std::abs(x);
        if (x < 1e-12)
            return 1.0;
        if (x >= 3.0)
            return 0.0;
        double px = M_PI * x;
        return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
    }

    // The Lanczos3 weights of the source samples for each output sample when `from` samples grow to `to`:
    // centres aligned, and a tap beyond the picture reads its edge sample (as vips does when shrinking).
    using Taps = std::vector<std::pair<int, double>>;

    std::vector<Taps> enlarge_taps(int from, int to)
    {
        std::vector<Taps> out(static_cast<std::size_t>(to));
        double ratio = static_cast<double>(from) / to;
        for (int i = 0; i < to; ++i) {
            double centre = (i + 0.5) * ratio - 0.5;
            auto& taps = out[static_cast<std::size_t>(i)];
            double sum = 0;
            for (int j = static_cast<int>(std::floor(centre)) - 3; j <= static_cast<int>(std::ceil(centre)) + 3; ++j) {
                double w = lanczos3(j - centre);
                if (w == 0)
                    continue;
                taps.emplace_back(std::clamp(j, 0, from - 1), w);
                sum += w;
            }
            for (auto& tap : taps)
                tap.second /= sum;
        }
        return out;
    }

    template <typename T> T round_sample(double v)
    {
        return static_cast<T>(std::clamp(std::round(v), 0.0, static_cast<double>(std::numeric_limits<T>::max())));
    }

    // vips enlarges through an interpolator (bicubic for Lanczos kernels), so a square smaller than the icon
    // grows here with the same Lanczos3 filter that shrinks the larger ones.
    template <typename T> std::vector<T> enlarge(std::vector<T> const& src, int side, int bands)
    {
        auto taps = enlarge_taps(side, icon_side);
        auto at
            = [bands](int width, int x, int y, int b) { return (static_cast<std::size_t>(y) * width + x) * bands + b; };
        std::vector<double> rows(static_cast<std::size_t>(side) * icon_side * bands);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < icon_side; ++x)
                for (int b = 0; b < bands; ++b) {
                    double v = 0;
                    for (auto [column, w] : taps[static_cast<std::size_t>(x)])
                        v += w * src[at(side, column, y, b)];
                    rows[at(icon_side, x, y, b)] = v;
                }
        std::vector<T> out(static_cast<std::size_t>(icon_side) * icon_side * bands);
        for (int y = 0; y < icon_side; ++y)
            for (int x = 0; x < icon_side; ++x)
                for (int b = 0; b < bands; ++b) {
                    double v = 0;
                    for (auto [row, w] : taps[static_cast<std::size_t>(y)])
                        v += w * rows[at(icon_side, x, row, b)];
                    out[at(icon_side, x, y, b)] = round_sample<T>(v);
                }
        return out;
    }

    // The image's pixels as a packed buffer of its own sample type.
    template <typename T> std::vector<T> pixels_of(vips::VImage const& image)
    {
        std::size_t size = 0;
        void* data = image.write_to_memory(&size);
        std::vector<T> out(size / sizeof(T));
        std::memcpy(out.data(), data, out.size() * sizeof(T));
        g_free(data);
        return out;
    }

    std::uint8_t to_8bit(std::uint8_t v) { return v; }
    std::uint8_t to_8bit(std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }

    // Grey into red, green and blue, a missing alpha fully opaque, 16-bit samples scaled to 8 bits.
    template <typename T> std::vector<std::uint8_t> to_rgba8(std::vector<T> const& pixels, int bands)
    {
        std::size_t const count = static_cast<std::size_t>(icon_side) * icon_side;
        std::vector<std::uint8_t> out(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
            T const* p = &pixels[i * static_cast<std::size_t>(bands)];
            std::uint8_t* q = &out[i * 4];
            if (bands < 3) {
                q[0] = q[1] = q[2] = to_8bit(p[0]);
                q[3] = bands == 2 ? to_8bit(p[1]) : 255;
            } else {
                q[0] = to_8bit(p[0]);
                q[1] = to_8bit(p[1]);
                q[2] = to_8bit(p[2]);
                q[3] = bands >= 4 ? to_8bit(p[3]) : 255;
            }
        }
        return out;
    }

    // Steps after the crop: the square scaled to 64 × 64 and turned into 8-bit RGBA samples.
    template <typename T> std::vector<std::uint8_t> icon_pixels(vips::VImage square)
    {
        int const side = square.width();
        int const bands = square.bands();
        std::vector<T> pixels;
        if (side == icon_side) {
            pixels = pixels_of<T>(square);
        } else if (side > icon_side) {
            // In floating point, so the filter's weights are not rounded to vips' fixed-point masks, and with
            // gap 0: a true Lanczos3 reduction all the way, no box-filter shrink first.
            double scale = static_cast<double>(icon_side) / side;
            auto scaled = square.cast(VIPS_FORMAT_FLOAT)
                              .resize(scale,
                                  vips::VImage::option()
                                      ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                      ->set("gap", 0.0)
                                      ->set("vscale", scale));
            if (scaled.width() != icon_side || scaled.height() != icon_side)
                throw vips::VError("resize gave " + std::to_string(scaled.width()) + "x"
                    + std::to_string(scaled.height()) + " instead of 64x64");
            auto samples = pixels_of<float>(scaled);
            pixels.resize(samples.size());
            std::transform(samples.begin(), samples.end(), pixels.begin(), round_sample<T>);
        } else {
            pixels = enlarge(pixels_of<T>(square), side, bands);
        }
        return to_rgba8(pixels, bands);
    }

} // namespace

std::string base64_encode(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(
        out.data(), reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<char const*>(out.data()), static_cast<std::size_t>(n));
}

std::optional<std::string> load_icon_data_url(fs::path const& server_folder)
{
    auto bytes = read_file(server_folder / "server-icon.png");
    if (!bytes || bytes->size() > icon_cache_limit)
        return std::nullopt;
    return "data:image/png;base64," + base64_encode(*bytes);
}

Status convert_icon_image(fs::path const& source, fs::path const& destination)
{
    struct stat st { };
    if (::stat(source.c_str(), &st) != 0)
        return fail("고른 파일을 읽지 못했어요", error_text({ errno, std::system_category() }));
    if (static_cast<std::uintmax_t>(st.st_size) > icon_source_limit)
        return fail("그림 파일이 너무 커요 (20MB까지)");

    auto decoder = decoder_for(source);
    if (!decoder)
        return fail(open_failed_text, "unsupported file extension");
    auto started = ensure_vips();
    if (!started)
        return std::move(started).failure().wrap(open_failed_text);

    vips::VImage image;
    try {
        image = load(source, *decoder);
        std::uint64_t decoded = static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height())
            * static_cast<std::uint64_t>(image.bands()) * vips_format_sizeof(image.format());
        if (decoded > icon_decoded_limit)
            return fail(open_failed_text, "the decoded picture would take more than 512 MiB");
        // Decode everything now, so damaged data is reported as a picture that cannot be opened.
        image = image.copy_memory();
        if (image.interpretation() == VIPS_INTERPRETATION_CMYK)
            image = image.colourspace(VIPS_INTERPRETATION_sRGB).copy_memory();
        if (image.format() != VIPS_FORMAT_UCHAR && image.format() != VIPS_FORMAT_USHORT)
            image = image.cast(VIPS_FORMAT_UCHAR);
    } catch (vips::VError const& e) {
        return fail(open_failed_text, vips_failure_text(e));
    }

    int const width = image.width();
    int const height = image.height();
    int const side = std::min(width, height);
    if (side == 0)
        return fail("그림이 비어 있어요");

    std::string png;
    try {
        // Integer halves: an odd leftover pixel stays on the right or at the bottom.
        auto square = image.extract_area((width - side) / 2, (height - side) / 2, side, side);
        auto rgba = image.format() == VIPS_FORMAT_USHORT ? icon_pixels<std::uint16_t>(square)
                                                         : icon_pixels<std::uint8_t>(square);
        auto icon = vips::VImage::new_from_memory(rgba.data(), rgba.size(), icon_side, icon_side, 4, VIPS_FORMAT_UCHAR)
                        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        VipsBlob* blob = icon.pngsave_buffer();
        std::size_t length = 0;
        auto const* data = static_cast<char const*>(vips_blob_get(blob, &length));
        png.assign(data, length);
        vips_area_unref(VIPS_AREA(blob));
    } catch (vips::VError const& e) {
        return fail(save_failed_text, vips_failure_text(e));
    }

    // The icon is made whole from the picture: a link at its place (to the user's own picture, say) is replaced
    // by a file of its own rather than written through, as clearing the icon removes only the link.
    auto written = write_file_atomic(destination, png, FileMode::Normal, AtLink::Replace);
    if (!written)
        return std::move(written).failure().wrap(save_failed_text);
    return {};
}

awaitable<void> refresh_icon(Core& core, fs::path const& server_folder, std::int64_t id)
{
    auto url = load_icon_data_url(server_folder);
    {
        auto s = co_await core.state.lock();
        if (url)
            s->icons[id] = std::move(*url);
        else
            s->icons.erase(id);
    }
    co_await emit_state(core);
}

awaitable<Status> set_server_image(Core& core, std::string path)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    auto folder = server_folder(core.data_dir, config);
    fs::path source = path;
    fs::path destination = folder / "server-icon.png";
    // The job refers to this frame's locals, which outlive the wait; a capturing temporary inside co_await
    // is what GCC 12 may destroy twice.
    auto converted = co_await run_blocking(core.blocking, [&] { return convert_icon_image(source, destination); });
    if (!converted)
        co_return converted;
    co_await refresh_icon(core, folder, config.id);
    co_return Status();
}

awaitable<Status> clear_server_image(Core& core)
{
    CO_TRY_ASSIGN(auto config, co_await selected_server(core));
    auto folder = server_folder(core.data_dir, config);
    // Only the file goes: a folder of that name is not the icon, and removing it would take what it holds.
    if (::unlink((folder / "server-icon.png").c_str()) != 0 && errno != ENOENT)
        co_return fail("아이콘을 지우지 못했어요", error_text({ errno, std::system_category() }));
    co_await refresh_icon(core, folder, config.id);
    co_return Status();
}

} // namespace tarnwick::server
