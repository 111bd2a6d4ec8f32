#pragma once

// The launcher's own releases, as a manifest names them: its top-level
// "launcher" object holds one record per platform, in the style of the
// file entries:
//
//   "launcher": {
//     "windows-x86_64": {"version": "1.4.0", "size": 9175040, "sha256": "…"},
//     "linux-x86_64": {"version": "1.4.0", "size": 8847360, "sha256": "…",
//                      "url": "https://cdn.example/korvane-launcher-1.4.0"}
//   }
//
// This module holds the record, the version rule and the address rule; the
// manifest module reads and checks the records (engine/manifest/manifest.h),
// and whoever updates the launcher decides what to do with the one for its own
// platform. Nothing here does I/O; everything may be called from any
// thread.
//
// A version is one to four numbers from 0 to 65535 joined by dots, each
// written without a sign or leading zeros: "1", "1.4", "1.4.0",
// "1.4.0.2". Versions compare number by number from the left, a missing
// number counting as 0, so "1.4" and "1.4.0" are the same version and
// "1.10" is above "1.9". The numbers fit a Windows version resource
// (FILEVERSION has four 16-bit parts), where the launcher's .exe carries
// the same version.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/manifest/build_config.h"

namespace launcher {

struct Manifest;

// One platform's launcher release.
struct LauncherRelease {
    // The key naming the platform: "windows-x86_64", "linux-x86_64"; a
    // launcher uses only the record of its own platform (LAUNCHER_PLATFORM)
    // and keeps the others as they are.
    std::string platform;
    // The release's version, in the form above once validated.
    std::string version;
    // Exact length of the program file in bytes.
    std::uint64_t size = 0;
    // SHA-256 of the program file as 64 lowercase hexadecimal digits.
    std::string sha256;
    // Complete download address (https), used unchanged; by default
    // launcher_path under the files' base.
    std::optional<std::string> url;

    friend bool operator==(const LauncherRelease&, const LauncherRelease&) = default;
};

// The largest launcher a record may name: some five times a build with
// debug information (about 45 MB) and twenty times a release build. It
// bounds what a wrong or forged record can make every player fetch and
// stage before the digest refuses it, and what korvane-manifest reads into
// memory to publish one.
inline constexpr std::uint64_t MAX_LAUNCHER_SIZE = std::uint64_t{256} << 20;

// The platforms launchers are built for.
inline constexpr std::array<std::string_view, 2> LAUNCHER_PLATFORMS = {"windows-x86_64", "linux-x86_64"};

// A parsed version: its numbers and how many were written.
struct LauncherVersion {
    std::array<std::uint16_t, 4> numbers{};
    std::size_t count = 0;

    // Number by number, missing ones 0: 1.4 == 1.4.0 < 1.10.
    friend std::strong_ordering operator<=>(const LauncherVersion& a, const LauncherVersion& b) {
        return a.numbers <=> b.numbers;
    }
    friend bool operator==(const LauncherVersion& a, const LauncherVersion& b) { return a.numbers == b.numbers; }
};

// The version `text` writes, or nothing when it breaks the rule above.
std::optional<LauncherVersion> parse_launcher_version(std::string_view text);

// How version `a` stands to version `b`; nothing when either is not a
// version.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// Whether `name` can be a platform key: 1 to 64 of a-z, 0-9, '-' and '_'.
// Such a name stands as it is in an address and a folder name.
bool is_platform_name(std::string_view name);

// The record for `platform` (by default this build's), if the manifest has
// one.
std::optional<LauncherRelease> launcher_release_for(const Manifest& manifest,
                                                    std::string_view platform = LAUNCHER_PLATFORM);

// The file name of the launcher on `platform`: "korvane-launcher.exe" on
// Windows ("windows-…"), "korvane-launcher" elsewhere.
std::string_view launcher_file_name(std::string_view platform);

// Where a release lies under the files' base when its record has no url,
// and where korvane-manifest publish puts it: "launcher/<platform>/<sha256>/"
// and launcher_file_name. Named by its digest, it never changes.
std::string launcher_path(const LauncherRelease& release);

// The address to download `release` from: its own `url` unchanged;
// otherwise the manifest's `baseUrl`, or the folder of `manifest_url`,
// without trailing slashes, then '/' and launcher_path. Fails with "cannot
// derive a download base from {}" as download_url does.
Result<std::string> launcher_url(const Manifest& manifest, std::string_view manifest_url,
                                 const LauncherRelease& release);

} // namespace launcher
