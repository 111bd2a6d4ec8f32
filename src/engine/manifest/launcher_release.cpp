// The launcher's releases: versions, platforms, addresses.

#include "engine/manifest/launcher_release.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/manifest/manifest.h"
#include "engine/manifest/url.h"

namespace launcher {

// Takes one number per turn from the front of the text. "1." is refused because the turn after the
// dot finds an empty number, and "1.2.3.4.5" because a fifth turn finds the array full.
std::optional<LauncherVersion> parse_launcher_version(std::string_view text) {
    LauncherVersion version;
    for (;;) {
        if (version.count == version.numbers.size())
            return std::nullopt;
        // Without a dot this is npos, and substr then takes all that is left, which makes it the
        // last number.
        const std::size_t dot = text.find('.');
        const std::string_view number = text.substr(0, dot);
        // At most five digits, so the sum below cannot overflow before the
        // range check.
        if (number.empty() || number.size() > 5 || (number.size() > 1 && number.front() == '0') ||
            !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        // Five digits give at most 99999, which fits 32 bits; 70000 gets this far and is refused
        // by the range check.
        std::uint32_t value = 0;
        for (char c : number)
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > UINT16_MAX)
            return std::nullopt;
        // Numbers not written stay 0 from the initialiser, which is what lets "1.4" equal "1.4.0".
        version.numbers[version.count++] = static_cast<std::uint16_t>(value);
        if (dot == std::string_view::npos)
            return version;
        text.remove_prefix(dot + 1);
    }
}

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
    auto left = parse_launcher_version(a);
    auto right = parse_launcher_version(b);
    if (!left || !right)
        return std::nullopt;
    // Compares the arrays and not the text, so "1.10" comes out above "1.9", where a string
    // comparison would put it below.
    return *left <=> *right;
}

bool is_platform_name(std::string_view name) {
    auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; };
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), allowed);
}

std::optional<LauncherRelease> launcher_release_for(const Manifest& manifest, std::string_view platform) {
    // Returns a copy of the first match, so the result does not depend on the manifest staying
    // alive.
    auto found = std::find_if(manifest.launcher.begin(), manifest.launcher.end(),
                              [&](const LauncherRelease& release) { return release.platform == platform; });
    if (found == manifest.launcher.end())
        return std::nullopt;
    return *found;
}

std::string_view launcher_file_name(std::string_view platform) {
    return platform.starts_with("windows-") ? "korvane-launcher.exe" : "korvane-launcher";
}

std::string launcher_path(const LauncherRelease& release) {
    return fmt::format("launcher/{}/{}/{}", release.platform, release.sha256, launcher_file_name(release.platform));
}

Result<std::string> launcher_url(const Manifest& manifest, std::string_view manifest_url,
                                 const LauncherRelease& release) {
    // A record with its own address returns before manifest_url is looked at, so a manifest_url
    // without a usable folder is an error only when there is neither this nor a baseUrl.
    if (release.url)
        return *release.url;
    std::string base;
    if (manifest.baseUrl) {
        base = *manifest.baseUrl;
    } else {
        auto folder = folder_url(manifest_url);
        if (!folder)
            return Error::msg(fmt::format("cannot derive a download base from {}", manifest_url));
        base = std::move(*folder);
    }
    // The format below adds one slash itself; a base ending in "files//" would otherwise give
    // "files///launcher".
    while (base.ends_with('/'))
        base.pop_back();
    return fmt::format("{}/{}", base, launcher_path(release));
}

} // namespace launcher
