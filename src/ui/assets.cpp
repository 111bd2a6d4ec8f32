// Decoding the embedded artwork into pixels and OpenGL textures.

#include "ui/assets.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <GL/gl.h>
#include <GL/glext.h> // GL_CLAMP_TO_EDGE: Windows' gl.h stops at OpenGL 1.1
#include <stb/stb_image.h>

namespace launcher::embedded {
// Turns PNG bytes linked into the program, plus one computed gradient, into pixel buffers and then
// into OpenGL textures. Decoding reports failure as an empty optional that passes up unchanged
// through the *_image functions; only require_image turns it into the end of the process.
// Artwork::decode makes no GL call, while Textures::upload needs its result and a current context.
// The textures own their GL names, and assign_to hands the app plain copies of them, so the
// Textures object has to outlive their use.
extern const unsigned char icon_png[];
extern const std::size_t icon_png_size;
extern const unsigned char logo_png[];
extern const std::size_t logo_png_size;
extern const unsigned char launcher_bg_png[];
extern const std::size_t launcher_bg_png_size;
} // namespace launcher::embedded

namespace launcher::ui {
namespace {

constexpr int GLASS_WIDTH = 2;
constexpr int GLASS_HEIGHT = 256;
constexpr std::uint8_t GLASS_TINT[3] = {232, 208, 184};

// The single-precision straight-to-premultiplied conversion of one channel.
std::uint8_t premultiply_channel(std::uint8_t c, std::uint8_t a) {
    // The cast truncates, so adding 0.5 rounds to nearest: c = 200 at a = 128 gives 100.39 + 0.5,
    // stored as 100. The largest value is 255.5, which still fits a byte.
    return static_cast<std::uint8_t>(static_cast<float>(c) * (static_cast<float>(a) / 255.0f) + 0.5f);
}

std::span<const std::uint8_t> bytes_of(const unsigned char* data, std::size_t size) { return {data, size}; }

} // namespace

std::optional<Image> decode_rgba(std::span<const std::uint8_t> bytes) {
    int width = 0, height = 0, channels = 0;
    // The final 4 makes the decoder deliver four channels whatever the file holds; `channels`
    // receives the file's own count and is not used.
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 4);
    if (!pixels)
        return std::nullopt;
    // The pixels are copied into the vector because the decoder's buffer has to go back through
    // stbi_image_free.
    Image image{width, height, std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(width) * height * 4)};
    stbi_image_free(pixels);
    return image;
}

std::array<std::uint8_t, 4> key_logo_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    unsigned m = std::max({r, g, b});
    // The test against 34 comes first because m - 34 is unsigned and would wrap below it. A
    // brightest channel of 84 gives 50 * 255 / 100 = 127, and 134 gives exactly 255.
    unsigned a = m <= 34 ? 0 : std::min(255u, (m - 34) * 255 / 100);
    // Division truncates, so no channel exceeds its alpha, as premultiplied pixels require: r = 84
    // at a = 127 becomes 41.
    return {static_cast<std::uint8_t>(r * a / 255), static_cast<std::uint8_t>(g * a / 255),
            static_cast<std::uint8_t>(b * a / 255), static_cast<std::uint8_t>(a)};
}

void premultiply_rgba(std::vector<std::uint8_t>& rgba) {
    // The bound i + 3 leaves a trailing partial pixel untouched and handles an empty vector.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        std::uint8_t a = rgba[i + 3];
        // Only a shortcut: at alpha 255 the conversion returns each channel unchanged.
        if (a == 255)
            continue;
        for (std::size_t c = 0; c < 3; ++c)
            rgba[i + c] = premultiply_channel(rgba[i + c], a);
    }
}

std::optional<Image> icon_image(std::span<const std::uint8_t> png) { return decode_rgba(png); }

std::optional<Image> logo_image(std::span<const std::uint8_t> png) {
    auto image = decode_rgba(png);
    if (!image)
        return std::nullopt;
    auto& px = image->rgba;
    // The decoder's RGBA of an RGB file is its RGB with alpha 255; the key
    // looks at RGB only.
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
        auto keyed = key_logo_pixel(px[i], px[i + 1], px[i + 2]);
        std::copy(keyed.begin(), keyed.end(), px.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return image;
}

std::optional<Image> backdrop_image(std::span<const std::uint8_t> png) {
    auto image = decode_rgba(png);
    if (image)
        premultiply_rgba(image->rgba);
    return image;
}

Image glass_image() {
    Image image{GLASS_WIDTH, GLASS_HEIGHT, std::vector<std::uint8_t>(GLASS_WIDTH * GLASS_HEIGHT * 4)};
    for (int row = 0; row < GLASS_HEIGHT; ++row) {
        // Single precision, in this order, so the steps land where the art
        // was tuned: 42 at the top, down to 16 at row 46.
        float x = static_cast<float>(row) / -255.0f;
        // Row 23 works out as -0.501, then 0.499, 12.97 and 28.97, which rounds to 29. From row 46
        // on the sum is negative, so the max below holds the alpha at 16.
        x = x / 0.18f;
        x = x + 1.0f;
        x = std::max(x, 0.0f);
        x = x * 26.0f;
        x = x + 16.0f;
        auto a = static_cast<std::uint8_t>(std::clamp(std::round(x), 0.0f, 255.0f));
        // At the top row, a = 42 takes the tint's 232 to 38 and then to 38 * 42 / 255 = 6, so the
        // pixel is {6, 5, 4, 42}.
        std::uint8_t pixel[4];
        // The tint premultiplied at a, then scaled by a once more: the glass
        // darkens much and tints little.
        for (int c = 0; c < 3; ++c)
            pixel[c] = static_cast<std::uint8_t>(premultiply_channel(GLASS_TINT[c], a) * a / 255);
        pixel[3] = a;
        for (int col = 0; col < GLASS_WIDTH; ++col)
            std::copy(pixel, pixel + 4, image.rgba.begin() + (row * GLASS_WIDTH + col) * 4);
    }
    return image;
}

Image require_image(std::optional<Image> image, std::string_view name) {
    if (!image) {
        // A string_view need not end in a null byte, so its length is passed along.
        std::fprintf(stderr, "embedded %.*s is not a valid image\n", static_cast<int>(name.size()), name.data());
        std::exit(EXIT_FAILURE);
    }
    return std::move(*image);
}

Image embedded_icon() {
    return require_image(icon_image(bytes_of(embedded::icon_png, embedded::icon_png_size)), "icon.png");
}

Image embedded_logo() {
    return require_image(logo_image(bytes_of(embedded::logo_png, embedded::logo_png_size)), "logo.png");
}

Image embedded_backdrop() {
    return require_image(backdrop_image(bytes_of(embedded::launcher_bg_png, embedded::launcher_bg_png_size)),
                            "launcher-bg.png");
}

Texture::Texture(const Image& image) {
    GLint last_texture = 0;
    // The caller's binding is saved here and put back at the end, so creating a texture does not
    // disturb drawing state.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &last_texture);
    glGenTextures(1, &m_name);
    glBindTexture(GL_TEXTURE_2D, m_name);
    // The default minifying filter expects mipmaps; with only level 0 uploaded, the texture would
    // be incomplete without this.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Rows are width * 4 bytes, so an alignment of 4 adds no padding, and row length 0 means rows
    // follow each other directly. Both are set because earlier code may have left other values.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(last_texture));
}

Texture::~Texture() {
    if (m_name != 0)
        glDeleteTextures(1, &m_name);
}

Texture& Texture::operator=(Texture&& other) noexcept {
    // Without this test, assigning a texture to itself would delete the GL texture it still names.
    if (this != &other) {
        if (m_name != 0)
            glDeleteTextures(1, &m_name);
        // Zeroing the source keeps its destructor from deleting the name a second time.
        m_name = std::exchange(other.m_name, 0);
    }
    return *this;
}

Artwork Artwork::decode() {
    return {
        .logo = logo_image(bytes_of(embedded::logo_png, embedded::logo_png_size)),
        .backdrop = backdrop_image(bytes_of(embedded::launcher_bg_png, embedded::launcher_bg_png_size)),
        .glass = glass_image(),
    };
}

Textures Textures::upload(Artwork artwork) {
    Textures textures;
    // The temporary's name moves into the member, so its destructor has nothing to delete.
    textures.logo = Texture(require_image(std::move(artwork.logo), "logo.png"));
    textures.backdrop = Texture(require_image(std::move(artwork.backdrop), "launcher-bg.png"));
    textures.glass = Texture(artwork.glass);
    return textures;
}

void Textures::assign_to(LauncherApp& app) const {
    app.logo = logo.handle();
    app.backdrop = backdrop.handle();
    app.glass = glass.handle();
}

} // namespace launcher::ui
