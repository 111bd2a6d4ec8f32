/*
 * Checks the launcher's image code: the key that turns a logo's dark background transparent, the
 * generated glass gradient, alpha premultiplication and the embedded artwork. Pixel functions are
 * held to worked values. The embedded backdrop and logo are compared with the PNG files in the
 * source tree, decoded at run time, so those files must be present when the tests run. Undecodable
 * input must give an empty result, which require_image turns into an exit that names the asset.
 */
#include "ui/assets.h"

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace launcher::ui {
namespace {

using Px = std::array<std::uint8_t, 4>;

// Copies the four bytes into an array, so that EXPECT_EQ compares values and not addresses.
Px px(const Image& image, int x, int y) {
    auto p = image.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

std::vector<std::uint8_t> asset_bytes(const char* name) {
    std::string bytes = test::read_file(std::filesystem::path(LAUNCHER_SOURCE_DIR) / "assets" / name);
    return {bytes.begin(), bytes.end()};
}

TEST(LogoKey, FadesInFromBrightness34To134) {
    struct Row {
        const char* name;
        std::uint8_t r, g, b;
        Px expected;
    };
    // Alpha follows the brightest channel: (max - 34) * 255 / 100, cut to a whole number and held
    // to 0..255. For 84 that is 127.5, so 127. Colours are premultiplied and also cut: 84 * 127 /
    // 255 is 41.8, so 41.
    const Row rows[] = {
        {"black", 0, 0, 0, {0, 0, 0, 0}},
        {"at the threshold", 34, 34, 34, {0, 0, 0, 0}},
        {"just above", 35, 10, 0, {0, 0, 0, 2}},
        {"half way", 84, 84, 84, {41, 41, 41, 127}},
        {"opaque red", 134, 0, 0, {134, 0, 0, 255}},
        {"brightest channel decides", 20, 200, 30, {20, 200, 30, 255}},
        {"white", 255, 255, 255, {255, 255, 255, 255}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(key_logo_pixel(row.r, row.g, row.b), row.expected) << row.name;
}

TEST(Glass, RowsFollowTheGradient) {
    Image glass = glass_image();
    ASSERT_EQ(glass.width, 2);
    ASSERT_EQ(glass.height, 256);
    EXPECT_EQ(px(glass, 0, 0), (Px{6, 5, 4, 42}));
    EXPECT_EQ(px(glass, 0, 10), (Px{4, 4, 3, 36}));
    // Together with the loop below, this pins the end of the gradient: row 45 is still above the
    // final alpha of 16, row 46 has reached it.
    EXPECT_NE(px(glass, 0, 45)[3], 16);
    for (int y = 46; y < 256; ++y)
        EXPECT_EQ(px(glass, 0, y), (Px{0, 0, 0, 16})) << "row " << y;
    for (int y = 0; y < 256; ++y)
        EXPECT_EQ(px(glass, 0, y), px(glass, 1, y)) << "row " << y;
    for (int y = 1; y < 256; ++y)
        EXPECT_LE(glass.pixel(0, y)[3], glass.pixel(0, y - 1)[3]) << "row " << y;
}

TEST(Premultiply, LeavesOpaqueAndScalesTranslucent) {
    // Rounds to nearest, unlike the logo key: 51 * 128 / 255 is 25.6 and gives 26. Alpha 0 clears
    // the colour as well.
    std::vector<std::uint8_t> rgba = {200, 100, 50, 255, 200, 100, 51, 128, 9, 9, 9, 0};
    premultiply_rgba(rgba);
    EXPECT_EQ(rgba, (std::vector<std::uint8_t>{200, 100, 50, 255, 100, 50, 26, 128, 0, 0, 0, 0}));
}

TEST(EmbeddedArt, BackdropIsThePngOpaque) {
    auto png = asset_bytes("launcher-bg.png");
    auto decoded = decode_rgba(png);
    ASSERT_TRUE(decoded);
    Image backdrop = embedded_backdrop();
    ASSERT_EQ(backdrop.width, 900);
    ASSERT_EQ(backdrop.height, 520);
    EXPECT_EQ(backdrop.rgba, decoded->rgba);
    // Starts at 3 and steps by 4 to visit alpha bytes only. ASSERT stops at the first bad pixel
    // instead of reporting up to 468,000.
    for (std::size_t i = 3; i < backdrop.rgba.size(); i += 4)
        ASSERT_EQ(backdrop.rgba[i], 255) << "pixel " << i / 4;
}

TEST(EmbeddedArt, LogoIsKeyedPixelByPixel) {
    auto decoded = decode_rgba(asset_bytes("logo.png"));
    ASSERT_TRUE(decoded);
    Image logo = embedded_logo();
    ASSERT_EQ(logo.width, 1000);
    ASSERT_EQ(logo.height, 286);
    // Each comparison adds 0 or 1. The buffer has four bytes per pixel, so size / 8 is half the
    // pixels: more than 143,000 of 286,000 must be fully transparent.
    std::size_t transparent = 0, opaque = 0;
    for (std::size_t i = 0; i < logo.rgba.size(); i += 4) {
        auto keyed = key_logo_pixel(decoded->rgba[i], decoded->rgba[i + 1], decoded->rgba[i + 2]);
        ASSERT_TRUE(std::equal(keyed.begin(), keyed.end(), logo.rgba.begin() + static_cast<std::ptrdiff_t>(i)))
            << "pixel " << i / 4;
        transparent += keyed[3] == 0;
        opaque += keyed[3] == 255;
    }
    // The artwork's background keys out, its wordmark stays.
    EXPECT_GT(transparent, logo.rgba.size() / 8);
    EXPECT_GT(opaque, 0u);
}

TEST(EmbeddedArt, IconIsRgba256) {
    Image icon = embedded_icon();
    EXPECT_EQ(icon.width, 256);
    EXPECT_EQ(icon.height, 256);
    EXPECT_EQ(icon.rgba.size(), 256u * 256 * 4);
    EXPECT_EQ(icon.pixel(0, 0)[3], 0) << "corners are transparent";
}

TEST(EmbeddedArt, GarbageDoesNotDecode) {
    // Begins like a PNG signature but does not complete it, so matching the first four bytes is
    // not enough to be accepted.
    const std::uint8_t garbage[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    EXPECT_FALSE(decode_rgba(garbage));
    EXPECT_FALSE(logo_image(garbage));
}

TEST(EmbeddedArtDeathTest, UndecodableAssetStopsWithItsName) {
    // The call ends the process, so googletest runs it in a child and matches the exit code and
    // the whole standard error text.
    EXPECT_EXIT(require_image(std::nullopt, "logo.png"), testing::ExitedWithCode(1),
                "^embedded logo.png is not a valid image\n$");
}

} // namespace
} // namespace launcher::ui
