// Feeds arbitrary bytes to the manifest reader and checks what must hold for
// whatever it accepts: the document reads back the same after being written
// out again, every entry of a valid manifest lands inside the game folder
// and at its own place, and the path predicates and download addresses
// agree with each other. A failed check aborts, which libFuzzer reports as
// a crash with the input that caused it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "engine/manifest/launcher_release.h"
#include "engine/manifest/manifest.h"
#include "engine/manifest/safe_path.h"
#include "engine/manifest/url.h"

namespace {

using namespace launcher;

// The message goes to stderr before the abort, so a crash log names the broken rule and not just
// the input.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Absent text is written as null instead of being left out, so an array entry keeps its four
// places and both forms can share this helper.
nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The manifest written back in object form, or in array form (which holds
// no launcher records).
std::string write(const Manifest& manifest, bool positional) {
    nlohmann::json files = nlohmann::json::array();
    for (const ManifestFile& file : manifest.files) {
        // nlohmann reads a braced list as an object when each element is a pair that starts with a
        // string, and otherwise as an array. The flat list here therefore becomes a four-place
        // array and the nested one an object.
        if (positional)
            files.push_back({file.path, file.size, file.sha256, optional_text(file.url)});
        else
            files.push_back({{"path", file.path},
                             {"size", file.size},
                             {"sha256", file.sha256},
                             {"url", optional_text(file.url)}});
    }
    nlohmann::json version = optional_text(manifest.version);
    nlohmann::json base_url = optional_text(manifest.baseUrl);
    nlohmann::json doc = positional ? nlohmann::json::array({version, base_url, files})
                                    : nlohmann::json{{"version", version}, {"baseUrl", base_url}, {"files", files}};
    // The key is left out when there are no records. With records, each platform's value is a flat
    // list, so it becomes an array of version, size, digest and address.
    if (!positional && !manifest.launcher.empty()) {
        doc["launcher"] = nlohmann::json::object();
        for (const LauncherRelease& release : manifest.launcher)
            doc["launcher"][release.platform] = {release.version, release.size, release.sha256,
                                                 optional_text(release.url)};
    }
    // The array form is written compact and the object form indented by 2, so reading back covers
    // text with and without line breaks.
    return doc.dump(positional ? -1 : 2);
}

// The number after `label` at `at` in `text`, advancing `at` past it.
std::optional<std::size_t> number_after(std::string_view text, std::string_view label, std::size_t& at) {
    // `at` must not exceed the text's size, or substr throws. A mismatch leaves `at` where it was,
    // and a match never moves it past the end.
    if (text.substr(at, label.size()) != label)
        return std::nullopt;
    at += label.size();
    std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at;
    // Eighteen digits is the limit because 999999999999999999 still fits in 64 bits, so stoull
    // cannot throw. A label with no digits after it is refused too.
    if (at == start || at - start > 18)
        return std::nullopt;
    return std::stoull(std::string(text.substr(start, at - start)));
}

void check_error(std::string_view body, const Error& error) {
    std::string_view message = error.message();
    std::size_t at = message.rfind(" at line ");
    check(at != std::string_view::npos && at > 0, "a reader error names its problem and position");
    auto line = number_after(message, " at line ", at);
    auto column = number_after(message, " column ", at);
    check(line && column && at == message.size(), "a reader error ends with its line and column");
    check(*line >= 1 && *line <= 1 + static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')),
          "the error's line lies in the text");
    check(*column <= body.size(), "the error's column lies in the text");
}

// Rules guarded by `valid` hold only for manifests that validate_manifest passed; the others hold
// for each path the reader accepts. `keys` is shared by all entries of one manifest, which is how
// a clash between two of them shows.
void check_entry(const Manifest& manifest, const ManifestFile& file, bool valid,
                 std::unordered_set<std::string>& keys) {
    static const std::filesystem::path ROOT = "/game";

    auto joined = safe_join(ROOT, file.path);
    auto key = destination_key(file.path);
    // This agreement is also what allows `key` to be read below once `joined` is known to hold a
    // path.
    check(joined.has_value() == key.has_value(), "safe_join and destination_key refuse the same paths");
    check(!valid || joined.has_value(), "every entry of a valid manifest has a destination");
    if (joined) {
        // The slash at the end matters: "/gamefoo/a" begins with "/game" but is not under the
        // root.
        check(joined->native().starts_with("/game/"), "a destination lies under the root");
        std::size_t depth = 0;
        // Taken relative to the root, an escaping path would show "..", the root itself "." and a
        // trailing slash an empty last component.
        for (const auto& part : joined->lexically_relative(ROOT)) {
            check(part != ".." && part != "." && !part.empty(), "a destination has only plain components");
            ++depth;
        }
        check(depth >= 1, "a destination is below the root, not the root itself");
        check(joined->lexically_normal() == *joined, "a destination is already in normal form");
        check(key->find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ\\") == std::string::npos, "a destination key is folded");
        // insert reports false for a key already present. Entries of an invalid manifest are not
        // inserted, so duplicates are tolerated there.
        if (valid)
            check(keys.insert(*key).second, "the entries of a valid manifest have distinct destinations");
    }

    if (is_game_executable_path(file.path)) {
        check(is_system_path(file.path), "the game executable lies under system");
        // An empty optional never equals a string, so this also fails if destination_key refused
        // the path.
        check(key == "system/vexa.exe", "the game executable's destination is system/vexa.exe");
    }

    auto url = download_url(manifest, "https://cdn.example/client/manifest.json", file);
    check(url.has_value(), "an address with a slash always gives a download base");
    if (file.url)
        check(*url == *file.url, "an entry's own url is used unchanged");
    else
        check(url->ends_with("/" + file.path), "a derived address ends with the path as written");
    // This manifest address has no slash to cut a base from, so a result must exist exactly when
    // the entry has its own url or the manifest a baseUrl. Presence counts, even if the text is
    // empty.
    auto bare = download_url(manifest, "manifest.json", file);
    check(bare.has_value() == (file.url || manifest.baseUrl), "a base is derived only when needed");
}

// The first two checks hold for any manifest the reader accepts; those after the early return need
// a valid one.
void check_launcher(const Manifest& manifest, const LauncherRelease& release, bool valid,
                    std::unordered_set<std::string>& platforms) {
    check(platforms.insert(release.platform).second, "a platform has one record");
    check(launcher_release_for(manifest, release.platform) == release, "a platform's record is the one it wrote");
    if (!valid)
        return;
    check(parse_launcher_version(release.version).has_value(), "a valid record's version reads");
    check(compare_versions(release.version, release.version) == std::strong_ordering::equal,
          "a version equals itself");
    auto url = launcher_url(manifest, "https://cdn.example/client/manifest.json", release);
    check(url.has_value(), "an address with a slash always gives a launcher's base");
    if (release.url)
        check(*url == *release.url && is_https_address(*url), "a valid record's own address is https, used unchanged");
    else
        check(url->ends_with("/" + launcher_path(release)), "a derived launcher address ends with its path");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto manifest = parse_manifest(body);

    // A signed manifest reads the same but for its serial.
    auto signed_read = parse_manifest(body, SerialField::Read);
    // Either reading may refuse what the other takes. The two are compared only when both succeed,
    // and a refusal must still carry a well-formed error.
    if (!signed_read) {
        check_error(body, signed_read.error());
    } else if (manifest) {
        Manifest without_serial = *signed_read;
        without_serial.serial.reset();
        check(without_serial == *manifest, "the serial is all a signed manifest reads beyond an unsigned one");
    }

    if (!manifest) {
        check_error(body, manifest.error());
        return 0;
    }

    // Stricter than nlohmann's own reader, never laxer (dump below also
    // throws if a string that is not UTF-8 got through).
    check(nlohmann::json::accept(body.begin(), body.end()), "an accepted manifest is JSON");
    for (bool positional : {false, true}) {
        auto again = parse_manifest(write(*manifest, positional));
        // nlohmann::json writes an object's keys sorted.
        Manifest expected = *manifest;
        // Records read in the order "windows", "linux" come back as "linux", "windows", so the
        // expected copy is sorted the same way. The files are in an array and keep their order.
        std::sort(expected.launcher.begin(), expected.launcher.end(),
                  [](const auto& a, const auto& b) { return a.platform < b.platform; });
        if (positional)
            expected.launcher.clear();
        check(again.has_value() && *again == expected, "a manifest reads back the same after writing");
    }

    // An invalid manifest is no failure here; the result only decides how strict the checks below
    // are.
    bool valid = validate_manifest(*manifest).has_value();
    // The sets are made anew for each input, because one process runs many inputs and keys left
    // over would look like duplicates.
    std::unordered_set<std::string> keys;
    for (const ManifestFile& file : manifest->files)
        check_entry(*manifest, file, valid, keys);
    std::unordered_set<std::string> platforms;
    for (const LauncherRelease& release : manifest->launcher)
        check_launcher(*manifest, release, valid, platforms);
    return 0;
}
