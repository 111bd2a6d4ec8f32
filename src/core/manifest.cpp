/*
 * Turns the JSON text of a manifest into a Manifest, checks its entries and works out where each
 * file is downloaded from. Parsing descends from the manifest to its file list to each entry over
 * one shared reader, and the first error ends it. It does not judge digests or paths:
 * validate_manifest does that as a separate call, which belongs before the entries are used to
 * write files. download_url needs only the manifest, its address and one entry.
 */
#include "core/manifest.h"

#include <algorithm>
#include <unordered_set>

#include "core/json_reader.h"
#include "core/safe_path.h"

namespace launcher {

namespace {

using json::Field;
using json::Presence;

// Field lists in document order, which is also the order of the array form.
constexpr Field MANIFEST_FIELDS[] = {
    {"version", Presence::Optional},
    {"baseUrl", Presence::Optional},
    {"files", Presence::Required},
};
// The switch in read_file goes by position in this list, so a change of order here needs the same
// change there.
constexpr Field FILE_FIELDS[] = {
    {"path", Presence::Required},
    {"size", Presence::Required},
    {"sha256", Presence::Required},
    {"url", Presence::Optional},
};

Result<void> read_file(json::Reader& in, ManifestFile& file) {
    auto record = in.begin_record("ManifestFile", FILE_FIELDS);
    if (!record)
        return std::move(record).error();
    while (true) {
        auto field = in.next_field(*record);
        if (!field)
            return std::move(field).error();
        // Two layers: a failed result is a reading error, while a good result with nothing in it
        // marks the end of the record.
        if (!*field)
            return {};
        Result<void> read;
        switch (**field) {
        case 0: read = in.read(file.path); break;
        case 1: read = in.read(file.size); break;
        case 2: read = in.read(file.sha256); break;
        default: read = in.read(file.url); break;
        }
        if (!read)
            return read;
    }
}

Result<void> read_files(json::Reader& in, std::vector<ManifestFile>& files) {
    if (auto list = in.begin_list(); !list)
        return list;
    while (true) {
        auto more = in.next_element();
        if (!more)
            return std::move(more).error();
        if (!*more)
            return {};
        // The entry is added before it is read, so a failure leaves it half filled; parse_manifest
        // then drops the whole manifest.
        if (auto read = read_file(in, files.emplace_back()); !read)
            return read;
    }
}

Result<void> read_manifest(json::Reader& in, Manifest& manifest) {
    auto record = in.begin_record("Manifest", MANIFEST_FIELDS);
    if (!record)
        return std::move(record).error();
    while (true) {
        auto field = in.next_field(*record);
        if (!field)
            return std::move(field).error();
        if (!*field)
            return {};
        Result<void> read;
        switch (**field) {
        case 0: read = in.read(manifest.version); break;
        case 1: read = in.read(manifest.baseUrl); break;
        default: read = read_files(in, manifest.files); break;
        }
        if (!read)
            return read;
    }
}

// Capitals are refused because the digest is later compared as text with the computed one, and
// also names the staging file.
bool is_lower_hex_digest(std::string_view text) {
    auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return text.size() == 64 && std::all_of(text.begin(), text.end(), lower_hex);
}

} // namespace

Result<Manifest> parse_manifest(std::string_view body) {
    json::Reader in(body);
    Manifest manifest;
    if (auto read = read_manifest(in, manifest); !read)
        return std::move(read).error();
    if (auto end = in.finish(); !end)
        return std::move(end).error();
    return manifest;
}

// Stops at the first bad entry and names it by its index from 0. An empty file list passes.
Result<void> validate_manifest(const Manifest& manifest) {
    std::unordered_set<std::string> destinations;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestFile& file = manifest.files[i];
        if (!is_lower_hex_digest(file.sha256))
            return Error::msg(fmt::format("files[{}].sha256 must be 64 lowercase hex characters", i));
        auto key = destination_key(file.path);
        if (!key)
            return Error::msg(fmt::format("files[{}].path {} escapes the client root", i, quote_path(file.path)));
        // insert reports false when an earlier entry had the same key; both would be installed to
        // one destination, the later over the earlier.
        if (!destinations.insert(std::move(*key)).second)
            return Error::msg(
                fmt::format("files[{}].path {} duplicates a client destination", i, quote_path(file.path)));
    }
    return {};
}

// The entry's own url wins, then the manifest's baseUrl, then the folder of the manifest's
// address.
Result<std::string> download_url(const Manifest& manifest, std::string_view manifest_url, const ManifestFile& file) {
    if (file.url)
        return *file.url;
    std::string_view base;
    if (manifest.baseUrl) {
        base = *manifest.baseUrl;
    } else {
        std::size_t slash = manifest_url.rfind('/');
        if (slash == std::string_view::npos)
            return Error::msg(fmt::format("cannot derive a download base from {}", manifest_url));
        // Cuts the last slash too: "a/b/manifest.json" gives "a/b".
        base = manifest_url.substr(0, slash);
    }
    // Leaves one slash at the join: "a/b//" and "x" give "a/b/x".
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return fmt::format("{}/{}", base, file.path);
}

} // namespace launcher
