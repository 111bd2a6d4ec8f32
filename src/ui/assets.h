#pragma once

// The launcher's artwork: the three PNG files compiled into the program
// (icon, logo, backdrop) and the computed glass gradient, decoded into
// pixels and uploaded as OpenGL textures.
//
// Pixel work and GPU upload are apart: the *_image functions only compute
// RGBA rows (tests check them without a window), `Textures` turns them into
// GL textures and owns those. The embedded images are part of the program,
// so a decoding failure is a broken build: the embedded_* functions stop
// the process with "embedded {name} is not a valid image". User-interface
// thread only (the GL context is current there).

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.h"

namespace launcher::ui {

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;

    // The four bytes of pixel (x, y).
    std::span<const std::uint8_t, 4> pixel(int x, int y) const {
        return std::span<const std::uint8_t, 4>(rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4, 4);
    }
};

// Decodes PNG (or any format the decoder knows) bytes to RGBA, alpha 255
// where the source has none. Nothing when the bytes do not decode.
std::optional<Image> decode_rgba(std::span<const std::uint8_t> bytes);

// The logo's luminance key for one RGB pixel: fully transparent up to a
// brightest channel of 34, opaque from 134 on, a linear fade between; the
// result is premultiplied RGBA. Integer arithmetic throughout.
std::array<std::uint8_t, 4> key_logo_pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Straight alpha to premultiplied, as the GPU blends it: each colour channel
// becomes (int)(c × a/255 + 0.5) in single precision.
void premultiply_rgba(std::vector<std::uint8_t>& rgba);

// The window icon: decoded to straight RGBA. Nothing when it does not
// decode.
std::optional<Image> icon_image(std::span<const std::uint8_t> png);
// The logo texture's pixels: luminance-keyed, premultiplied.
std::optional<Image> logo_image(std::span<const std::uint8_t> png);
// The backdrop texture's pixels: premultiplied RGBA (the artwork is opaque,
// so this is its RGB with alpha 255).
std::optional<Image> backdrop_image(std::span<const std::uint8_t> png);
// The glass gradient: 2 × 256, both pixels of a row equal, a faint warm
// tint that darkens what lies beneath by alpha/255 (42 at the top, 16 from
// row 46 down). Premultiplied.
Image glass_image();

// `image`, or when there is none the end of the process with "embedded
// {name} is not a valid image" on standard error (exit status 1).
Image require_image(std::optional<Image> image, std::string_view name);

// The images compiled into this program; stop the process when one does
// not decode.
Image embedded_icon();
Image embedded_logo();
Image embedded_backdrop();

// One OpenGL texture: linear filtering, clamped to the edge, no mipmaps.
// Move-only owner of the GL name.
class Texture {
public:
    Texture() = default;
    explicit Texture(const Image& image);
    ~Texture();
    Texture(Texture&& other) noexcept : m_name(std::exchange(other.m_name, 0)) {}
    Texture& operator=(Texture&& other) noexcept;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    // The handle ImGui draws with (the GL name); 0 for no texture.
    TextureHandle handle() const { return m_name; }

private:
    unsigned m_name = 0;
};

// The embedded artwork decoded (and the glass computed), ready for
// uploading. Pure CPU work of a few tens of milliseconds: any thread may do
// it, so the window does it while the window system sets up.
struct Artwork {
    std::optional<Image> logo, backdrop;
    Image glass;

    static Artwork decode();
};

// The window's three textures, made from the embedded artwork in the order
// logo, backdrop, glass. Needs a current GL context; release them while it
// still is.
struct Textures {
    Texture logo, backdrop, glass;

    static Textures load() { return upload(Artwork::decode()); }
    // An image that did not decode stops the process, as embedded_logo()
    // does.
    static Textures upload(Artwork artwork);
    // Stores the handles in `app`.
    void assign_to(LauncherApp& app) const;
};

} // namespace launcher::ui
