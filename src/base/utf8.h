#pragma once

// UTF-8 text: its validity, as the settings file and folder listings need
// it, and paths to and from it.
//
// The launcher's strings are UTF-8 everywhere. A path made straight from a
// std::string takes the string in the system's narrow encoding, which on
// Windows is the ANSI code page: every path made from text goes through
// path_from_utf8, and every path written as text through utf8_of.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string utf8_of(const std::filesystem::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// The path as UTF-8, or nothing when it is no Unicode text: bytes that are
// not UTF-8 (POSIX), or an unpaired surrogate (Windows, where converting
// such a name throws).
inline std::optional<std::string> utf8_text(const std::filesystem::path& path) {
    try {
        std::string text = utf8_of(path);
        if (is_valid_utf8(text))
            return text;
    } catch (const std::filesystem::filesystem_error&) {
    }
    return std::nullopt;
}

} // namespace launcher
