#include "server/icon.hpp"
#include "support/server_fixture.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>

using namespace tarnwick;
using namespace tarnwick::test;
using vips::VImage;

namespace {

using Rgba = std::array<int, 4>;
Rgba const red { 255, 0, 0, 255 };
Rgba const green { 0, 255, 0, 255 };
Rgba const blue { 0, 0, 255, 255 };

void start_vips()
{
    static bool const started = VIPS_INIT("tarnwick-tests") == 0;
    ASSERT_TRUE(started);
}

// A picture of `bands` channels of T whose sample (x, y, band) is `sample`; interpretation guessed by vips.
template <typename T>
VImage picture(int w, int h, int bands, std::function<int(int x, int y, int band)> const& sample,
    VipsInterpretation interpretation)
{
    std::vector<T> data(static_cast<std::size_t>(w) * h * bands);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int b = 0; b < bands; ++b)
                data[(static_cast<std::size_t>(y) * w + x) * bands + b] = static_cast<T>(sample(x, y, b));
    auto format = sizeof(T) == 1 ? VIPS_FORMAT_UCHAR : VIPS_FORMAT_USHORT;
    return VImage::new_from_memory(data.data(), data.size() * sizeof(T), w, h, bands, format)
        .copy(VImage::option()->set("interpretation", interpretation))
        .copy_memory();
}

VImage rgb(int w, int h, std::function<Rgba(int x, int y)> const& colour)
{
    return picture<std::uint8_t>(
        w, h, 3, [&](int x, int y, int b) { return colour(x, y)[b]; }, VIPS_INTERPRETATION_sRGB);
}

// Red, then the centred square in green, then blue: along x for a wide picture, along y for a tall one.
// The square starts at the integer half of the leftover, so the larger part of an odd leftover is blue.
VImage thirds(int w, int h)
{
    int side = std::min(w, h);
    return rgb(w, h, [=](int x, int y) {
        int at = w > h ? x : y;
        int start = (std::max(w, h) - side) / 2;
        return at < start ? red : at < start + side ? green : blue;
    });
}

struct Png {
    int width { 0 }, height { 0 }, depth { 0 }, colour_type { 0 }, interlace { 0 };
    std::vector<std::uint8_t> rgba;
    Rgba at(int x, int y) const
    {
        auto const* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
        return { p[0], p[1], p[2], p[3] };
    }
};

std::uint32_t be32(std::string const& b, std::size_t at)
{
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16)
        | (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint8_t(b[at + 3]);
}

// The file's own header, and its pixels when it is the 8-bit RGBA the icon must be.
Png read_png(fs::path const& path)
{
    Png out;
    auto bytes = read_file(path).value();
    if (bytes.size() < 33 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return out;
    out.width = static_cast<int>(be32(bytes, 16));
    out.height = static_cast<int>(be32(bytes, 20));
    out.depth = std::uint8_t(bytes[24]);
    out.colour_type = std::uint8_t(bytes[25]);
    out.interlace = std::uint8_t(bytes[28]);
    if (out.depth == 8 && out.colour_type == 6) {
        auto image = VImage::pngload(path.c_str());
        std::size_t size = 0;
        void* data = image.write_to_memory(&size);
        out.rgba.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
        g_free(data);
    }
    return out;
}

// Every pixel of the 64 × 64 RGBA icon within `tolerance` of `colour`.
::testing::AssertionResult uniform(Png const& png, Rgba colour, int tolerance = 1)
{
    if (png.width != 64 || png.height != 64 || png.depth != 8 || png.colour_type != 6 || png.interlace != 0)
        return ::testing::AssertionFailure() << "not a 64x64 8-bit RGBA PNG: " << png.width << "x" << png.height
                                             << " depth " << png.depth << " type " << png.colour_type;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int b = 0; b < 4; ++b)
                if (std::abs(png.at(x, y)[b] - colour[b]) > tolerance)
                    return ::testing::AssertionFailure()
                        << "pixel " << x << "," << y << " band " << b << " is " << png.at(x, y)[b];
    return ::testing::AssertionSuccess();
}

struct IconConversion : ::testing::Test {
    Sandbox box;
    fs::path out = box / "server-icon.png";
    void SetUp() override { start_vips(); }

    Png convert(fs::path const& source)
    {
        auto status = server::convert_icon_image(source, out);
        EXPECT_TRUE(status.ok()) << source << ": " << (status ? "" : status.failure().diagnostic());
        return read_png(out);
    }
};

} // namespace

TEST_F(IconConversion, CutsTheCentredSquare)
{
    // Shrinking and enlarging alike: a crop one pixel off would bring red or blue into the icon.
    std::pair<int, int> const sizes[] = { { 300, 100 }, { 301, 100 }, { 100, 37 }, { 37, 100 }, { 101, 50 },
        { 50, 101 }, { 101, 37 }, { 2000, 65 }, { 65, 66 } };
    for (auto [w, h] : sizes) {
        auto source = box / ("p" + std::to_string(w) + "x" + std::to_string(h) + ".png");
        thirds(w, h).pngsave(source.c_str());
        EXPECT_TRUE(uniform(convert(source), green)) << w << "x" << h;
    }
}

TEST_F(IconConversion, ScalesWithLanczos3)
{
    // 64 × 64 is copied as it is.
    auto pattern = [](int x, int y) { return Rgba { x * 4, y * 4, (x * 7 + y * 3) % 256, 255 }; };
    rgb(64, 64, pattern).pngsave((box / "same.png").c_str());
    auto same = convert(box / "same.png");
    ASSERT_EQ(same.rgba.size(), 64u * 64 * 4);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(same.at(x, y), pattern(x, y)) << x << "," << y;

    // 1 × 1 grows to a uniform icon.
    rgb(1, 1, [](int, int) { return Rgba { 12, 34, 56, 255 }; }).pngsave((box / "dot.png").c_str());
    EXPECT_TRUE(uniform(convert(box / "dot.png"), { 12, 34, 56, 255 }, 0));

    // A hard edge keeps Lanczos3's ringing: the dark side undershoots to 0 and the light side overshoots to 255
    // next to it, which a box or bilinear filter would never do; far from the edge the colours are exact.
    for (int side : { 32, 256 }) {
        auto name = box / ("edge" + std::to_string(side) + ".png");
        rgb(side, side, [=](int x, int) {
            return x < side / 2 ? Rgba { 60, 60, 60, 255 } : Rgba { 200, 200, 200, 255 };
        }).pngsave(name.c_str());
        auto edge = convert(name);
        ASSERT_EQ(edge.rgba.size(), 64u * 64 * 4);
        EXPECT_EQ(edge.at(0, 10)[0], 60);
        EXPECT_EQ(edge.at(63, 10)[0], 200);
        EXPECT_LT(edge.at(30, 10)[0], 60) << side;
        EXPECT_GT(edge.at(33, 10)[0], 200) << side;
        EXPECT_EQ(edge.at(30, 10), edge.at(30, 50)); // rows stay alike
    }
}

// Shrinking is Lanczos3 over the whole factor, as a direct computation of the filter gives it (taps beyond the
// picture read its edge): a box-filter shrink first (vips' default gap, or shrink-on-load) or coarse weights
// move the pixels of a noisy picture further than rounding does.
TEST_F(IconConversion, ShrinksLikeTheLanczos3Filter)
{
    int const from = 320;
    std::mt19937 random(7);
    std::vector<int> grey(static_cast<std::size_t>(from) * from);
    for (auto& v : grey)
        v = static_cast<int>(random() % 256);
    picture<std::uint8_t>(
        from, from, 1, [&](int x, int y, int) { return grey[static_cast<std::size_t>(y) * from + x]; },
        VIPS_INTERPRETATION_B_W)
        .pngsave((box / "noise.png").c_str());
    auto icon = convert(box / "noise.png");
    ASSERT_EQ(icon.rgba.size(), 64u * 64 * 4);

    auto weight = [](double x) {
        x = std::abs(x);
        if (x < 1e-9)
            return 1.0;
        if (x >= 3)
            return 0.0;
        return std::sin(M_PI * x) * std::sin(M_PI * x / 3) / (M_PI * x * M_PI * x / 3);
    };
    double const factor = from / 64.0;
    auto taps = [&](int i) {
        std::vector<std::pair<int, double>> out;
        double centre = (i + 0.5) * factor - 0.5;
        double sum = 0;
        for (int j = static_cast<int>(centre - 3 * factor) - 1; j <= static_cast<int>(centre + 3 * factor) + 1; ++j) {
            double w = weight((j - centre) / factor);
            if (w != 0) {
                out.emplace_back(std::clamp(j, 0, from - 1), w);
                sum += w;
            }
        }
        for (auto& t : out)
            t.second /= sum;
        return out;
    };
    int worst = 0;
    double total = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            double v = 0;
            for (auto [row, wy] : taps(y))
                for (auto [column, wx] : taps(x))
                    v += wy * wx * grey[static_cast<std::size_t>(row) * from + column];
            int expected = static_cast<int>(std::clamp(std::round(v), 0.0, 255.0));
            int diff = std::abs(icon.at(x, y)[0] - expected);
            worst = std::max(worst, diff);
            total += diff;
        }
    EXPECT_LE(worst, 1);
    EXPECT_LT(total / (64 * 64), 0.1);
}

TEST_F(IconConversion, EveryPixelFormatBecomes8BitRgba)
{
    // 16-bit grey: grey into red, green and blue, scaled to 8 bits, opaque.
    picture<std::uint16_t>(
        101, 37, 1, [](int, int, int) { return 40000; }, VIPS_INTERPRETATION_GREY16)
        .pngsave((box / "grey16.png").c_str(), VImage::option()->set("bitdepth", 16));
    auto grey16 = read_png(box / "grey16.png");
    ASSERT_EQ(grey16.depth, 16);
    ASSERT_EQ(grey16.colour_type, 0);
    EXPECT_TRUE(uniform(convert(box / "grey16.png"), { 156, 156, 156, 255 }));

    // 16-bit RGB with a wide crop.
    picture<std::uint16_t>(
        300, 100, 3, [](int x, int, int b) { return x >= 100 && x < 200 && b == 1 ? 65535 : 0; },
        VIPS_INTERPRETATION_RGB16)
        .pngsave((box / "rgb16.png").c_str(), VImage::option()->set("bitdepth", 16));
    EXPECT_TRUE(uniform(convert(box / "rgb16.png"), green));

    // 8-bit grey with alpha keeps its transparency.
    picture<std::uint8_t>(
        70, 90, 2, [](int, int, int b) { return b == 0 ? 200 : 0; }, VIPS_INTERPRETATION_B_W)
        .pngsave((box / "grey-alpha.png").c_str());
    ASSERT_EQ(read_png(box / "grey-alpha.png").colour_type, 4);
    EXPECT_TRUE(uniform(convert(box / "grey-alpha.png"), { 200, 200, 200, 0 }));

    // A palette picture with the wide crop.
    thirds(150, 50).pngsave((box / "palette.png").c_str(), VImage::option()->set("palette", true));
    ASSERT_EQ(read_png(box / "palette.png").colour_type, 3);
    EXPECT_TRUE(uniform(convert(box / "palette.png"), green, 2));

    // WebP with alpha.
    picture<std::uint8_t>(
        90, 120, 4,
        [](int, int, int b) {
            return std::array { 10, 20, 30, 128 }[b];
        },
        VIPS_INTERPRETATION_sRGB)
        .webpsave((box / "alpha.webp").c_str(), VImage::option()->set("lossless", true));
    EXPECT_TRUE(uniform(convert(box / "alpha.webp"), { 10, 20, 30, 128 }));

    // JPEG, named in capitals and with the other extensions the decoder answers to.
    thirds(240, 80).jpegsave((box / "PHOTO.JPG").c_str(), VImage::option()->set("Q", 95));
    EXPECT_TRUE(uniform(convert(box / "PHOTO.JPG"), green, 12));
    fs::copy_file(box / "PHOTO.JPG", box / "photo.jfif");
    EXPECT_TRUE(uniform(convert(box / "photo.jfif"), green, 12));
}

TEST_F(IconConversion, OrientationTagIsNotApplied)
{
    // Red left half, blue right half; the tag asks for a quarter turn, which would put red on top.
    auto image = rgb(200, 100, [](int x, int) { return x < 100 ? red : blue; });
    image.set("orientation", 6);
    image.jpegsave((box / "turned.jpg").c_str(), VImage::option()->set("Q", 95));
    ASSERT_EQ(VImage::jpegload((box / "turned.jpg").c_str()).get_int("orientation"), 6);
    auto icon = convert(box / "turned.jpg");
    ASSERT_EQ(icon.rgba.size(), 64u * 64 * 4);
    EXPECT_GT(icon.at(2, 2)[0], 200);
    EXPECT_LT(icon.at(2, 2)[2], 60);
    EXPECT_GT(icon.at(61, 2)[2], 200);
    EXPECT_LT(icon.at(61, 2)[0], 60);
}

TEST_F(IconConversion, RefusalsLeaveTheOldIcon)
{
    std::string const old_icon = "old icon bytes";
    box.write("server-icon.png", old_icon);
    thirds(30, 20).pngsave((box / "real.png").c_str());
    thirds(30, 20).jpegsave((box / "real.jpg").c_str());
    auto png = read_file(box / "real.png").value();
    auto jpeg = read_file(box / "real.jpg").value();
    box.write("jpeg-inside.png", jpeg);
    box.write("png-inside.jpg", png);
    box.write("cut.png", png.substr(0, png.size() / 2));
    box.write("anim.gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00");
    box.write("noextension", png);
    box.write(".png", png);
    box.write("dot.", png);
    box.write("photo.bmp", png);
    for (auto [name, size] : { std::pair { "at-limit.png", 20971520 }, std::pair { "over-limit.png", 20971521 } }) {
        box.write(name, "");
        fs::resize_file(box / name, static_cast<std::uintmax_t>(size));
    }

    std::string const cannot_open = "그림 파일을 열지 못했어요. PNG, JPG, WebP를 쓸 수 있어요";
    std::pair<char const*, std::string> const cases[] = {
        { "missing.png", "고른 파일을 읽지 못했어요" },
        { "over-limit.png", "그림 파일이 너무 커요 (20MB까지)" },
        { "at-limit.png", cannot_open }, // passes the size test, then fails to decode
        { "jpeg-inside.png", cannot_open },
        { "png-inside.jpg", cannot_open },
        { "cut.png", cannot_open },
        { "anim.gif", cannot_open },
        { "noextension", cannot_open },
        { ".png", cannot_open },
        { "dot.", cannot_open },
        { "photo.bmp", cannot_open },
    };
    for (auto const& [name, message] : cases) {
        auto status = server::convert_icon_image(box / name, out);
        ASSERT_FALSE(status.ok()) << name;
        EXPECT_EQ(status.failure().display(), message) << name;
        EXPECT_EQ(read_file(out).value(), old_icon) << name;
    }
    for (auto const& e : fs::directory_iterator(box.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tarnwick-")) << e.path();
}

TEST(ServerImage, SetAndClearKeepTheCacheInStep)
{
    ServerFixture fixture;
    auto& shell = fixture.app().shell();
    auto icon_entry = [&] {
        std::optional<std::string> entry;
        fixture.with_state([&](CoreState& s) {
            if (s.icons.contains(7))
                entry = s.icons.at(7);
        });
        return entry;
    };
    start_vips();
    auto source = fixture.sandbox() / "choice.png";
    thirds(120, 80).pngsave(source.c_str());
    auto icon = fixture.folder() / "server-icon.png";

    fixture.with_state([](CoreState& s) { s.selected_id.reset(); });
    EXPECT_EQ(fixture.invoke("set_server_image", { { "path", source.string() } }).error, "서버를 먼저 골라 주세요");
    EXPECT_EQ(fixture.invoke("clear_server_image").error, "서버를 먼저 골라 주세요");
    EXPECT_FALSE(fs::exists(icon));
    fixture.with_state([](CoreState& s) { s.selected_id = 7; });

    auto r = fixture.invoke("set_server_image", { { "path", source.string() } });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(uniform(read_png(icon), green));
    EXPECT_EQ(icon_entry(), "data:image/png;base64," + server::base64_encode(read_file(icon).value()));
    EXPECT_EQ(shell.events_named("state").size(), 1u);

    // A failed change keeps the picture and the cache, and emits nothing.
    auto bytes = read_file(icon).value();
    EXPECT_EQ(fixture.invoke("set_server_image", { { "path", (fixture.sandbox() / "none.png").string() } }).error,
        "고른 파일을 읽지 못했어요");
    EXPECT_EQ(read_file(icon).value(), bytes);
    EXPECT_TRUE(icon_entry().has_value());
    EXPECT_EQ(shell.events_named("state").size(), 1u);

    ASSERT_TRUE(fixture.invoke("clear_server_image").ok);
    EXPECT_FALSE(fs::exists(icon));
    EXPECT_EQ(icon_entry(), std::nullopt);
    EXPECT_EQ(shell.events_named("state").size(), 2u);
    // Clearing when there is no picture still succeeds and reports.
    ASSERT_TRUE(fixture.invoke("clear_server_image").ok);
    EXPECT_EQ(shell.events_named("state").size(), 3u);

    // A folder of that name is not the icon: it is reported and stays, empty or not, and the cache stays
    // as it was.
    for (bool empty : { true, false }) {
        fs::create_directories(empty ? icon : icon / "held");
        EXPECT_EQ(fixture.invoke("clear_server_image").error, "아이콘을 지우지 못했어요") << empty;
        EXPECT_TRUE(fs::is_directory(icon)) << empty;
        EXPECT_EQ(shell.events_named("state").size(), 3u);
    }
}

// `server-icon.png` as a link to the user's own picture: the icon is made whole from the chosen picture, so it
// takes the link's place and the picture stays byte for byte; clearing then removes only the icon.
TEST(ServerImage, ALinkedIconIsReplacedAndThePictureItLedToStays)
{
    ServerFixture fixture;
    start_vips();
    auto logo = fixture.folder() / "art/logo.png";
    fs::create_directories(logo.parent_path());
    thirds(512, 512).pngsave(logo.c_str());
    auto const logo_bytes = read_file(logo).value();
    auto icon = fixture.folder() / "server-icon.png";
    auto choice = fixture.sandbox() / "choice.png";
    rgb(80, 80, [](int, int) { return blue; }).pngsave(choice.c_str());

    // The chosen picture may be another one, or the very one the link leads to.
    for (auto const& source : { choice, logo }) {
        fs::remove(icon);
        fs::create_symlink("art/logo.png", icon);
        auto r = fixture.invoke("set_server_image", { { "path", source.string() } });
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_FALSE(fs::is_symlink(icon)) << source;
        EXPECT_TRUE(uniform(read_png(icon), source == logo ? green : blue)) << source;
        EXPECT_EQ(read_file(logo).value(), logo_bytes) << source;
        EXPECT_EQ(read_png(logo).width, 512) << source;
    }
    ASSERT_TRUE(fixture.invoke("clear_server_image").ok);
    EXPECT_FALSE(fs::exists(fs::symlink_status(icon)));
    EXPECT_EQ(read_file(logo).value(), logo_bytes);
}
