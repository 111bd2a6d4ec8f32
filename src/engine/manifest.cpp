// Reading and validating the client manifest.

#include "engine/manifest.h"

#include <algorithm>
#include <unordered_set>

#include "base/json_reader.h"
#include "engine/safe_path.h"
#include "engine/url.h"

namespace launcher {

namespace {

using json::Field;
using json::Presence;

// Field lists in document order, which is also the order of the array form.
constexpr Field MANIFEST_FIELDS[] = {
    {"version", Presence::Optional},
    {"baseUrl", Presence::Optional},
    {"files", Presence::Required},
    {"serial", Presence::Optional}, // signed manifests only
};
constexpr Field FILE_FIELDS[] = {
    {"path", Presence::Required},
    {"size", Presence::Required},
    {"sha256", Presence::Required},
    {"url", Presence::Optional},
};

Result<void> read_file(json::Reader& in, ManifestFile& file) {
    return in.read_record("ManifestFile", FILE_FIELDS, [&](std::size_t field) {
        switch (field) {
        case 0: return in.read(file.path);
        case 1: return in.read(file.size);
        case 2: return in.read(file.sha256);
        default: return in.read(file.url);
        }
    });
}

Result<void> read_manifest(json::Reader& in, Manifest& manifest, SerialField serial) {
    std::span<const Field> fields(MANIFEST_FIELDS);
    if (serial == SerialField::Skip)
        fields = fields.first(3);
    return in.read_record("Manifest", fields, [&](std::size_t field) -> Result<void> {
        switch (field) {
        case 0: return in.read(manifest.version);
        case 1: return in.read(manifest.baseUrl);
        case 2: return in.read_list([&] { return read_file(in, manifest.files.emplace_back()); });
        default: {
            std::uint64_t value = 0;
            auto read = in.read(value);
            manifest.serial = value;
            return read;
        }
        }
    });
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Whether a destination key's first component is the staging folder.
bool in_staging_folder(std::string_view key) {
    return key.substr(0, key.find('/')) == STAGING_DIR;
}

bool is_lower_hex_digest(std::string_view text) {
    auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return text.size() == 64 && std::all_of(text.begin(), text.end(), lower_hex);
}

} // namespace

Result<Manifest> parse_manifest(std::string_view body, SerialField serial) {
    json::Reader in(body);
    Manifest manifest;
    if (auto read = read_manifest(in, manifest, serial); !read)
        return std::move(read).error();
    if (auto end = in.finish(); !end)
        return std::move(end).error();
    return manifest;
}

Result<void> validate_manifest(const Manifest& manifest) {
    std::unordered_set<std::string> destinations;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestFile& file = manifest.files[i];
        if (!is_lower_hex_digest(file.sha256))
            return Error::msg(fmt::format("files[{}].sha256 must be 64 lowercase hex characters", i));
        auto key = destination_key(file.path);
        if (!key)
            return Error::msg(fmt::format("files[{}].path {} escapes the client root", i, quote_path(file.path)));
        if (!destinations.insert(std::move(*key)).second)
            return Error::msg(
                fmt::format("files[{}].path {} duplicates a client destination", i, quote_path(file.path)));
    }
    // Rules beyond the ones above run once every entry has passed those, so
    // a manifest that breaks both kinds still gets the message it always got.
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestFile& file = manifest.files[i];
        if (has_control_character(file.path))
            return Error::msg(fmt::format("files[{}].path {} holds a control character", i, quote_path(file.path)));
        if (in_staging_folder(*destination_key(file.path)))
            return Error::msg(fmt::format("files[{}].path {} lies in the staging folder {}", i,
                                          quote_path(file.path), STAGING_DIR));
        if (auto problem = windows_name_problem(file.path))
            return Error::msg(fmt::format("files[{}].path {} cannot be created on Windows: {}", i,
                                          quote_path(file.path), *problem));
    }
    return {};
}

Result<std::string> download_url(const Manifest& manifest, std::string_view manifest_url, const ManifestFile& file) {
    if (file.url)
        return *file.url;
    std::optional<std::string> folder;
    if (!manifest.baseUrl) {
        folder = folder_url(manifest_url);
        if (!folder)
            return Error::msg(fmt::format("cannot derive a download base from {}", manifest_url));
    }
    std::string_view base = folder ? *folder : *manifest.baseUrl;
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return fmt::format("{}/{}", base, file.path);
}

} // namespace launcher
