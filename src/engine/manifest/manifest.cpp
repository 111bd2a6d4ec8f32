// Reading and validating the client manifest.

#include "engine/manifest/manifest.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/json_reader.h"
#include "base/quote.h"
#include "base/windows_case.h"
#include "engine/manifest/chunker.h"
#include "engine/manifest/manifest_expiry.h"
#include "engine/manifest/safe_path.h"
#include "engine/manifest/url.h"

namespace launcher {

namespace {

using json::Field;
using json::Presence;

// Field lists in document order, which is also the order of the array form.
// The fields of a signed manifest; a launcher without the publisher's key
// reads them without "serial".
constexpr Field SIGNED_MANIFEST_FIELDS[] = {
    {"version", Presence::Optional},      {"baseUrl", Presence::Optional},  {"files", Presence::Required},
    {"serial", Presence::Optional},       {"chunking", Presence::Optional}, {"chunkBaseUrl", Presence::Optional},
    {"mirrors", Presence::Optional},      {"chunkMirrors", Presence::Optional}, {"launcher", Presence::Optional},
    {"expires", Presence::Optional},
};
// Position matters: read_manifest switches on the index in the signed list, and adds one from
// index 3 on to make up for the missing "serial". A field inserted before the end must be inserted
// in both lists and in the switch.
constexpr Field MANIFEST_FIELDS[] = {
    {"version", Presence::Optional},      {"baseUrl", Presence::Optional},
    {"files", Presence::Required},        {"chunking", Presence::Optional},
    {"chunkBaseUrl", Presence::Optional}, {"mirrors", Presence::Optional},
    {"chunkMirrors", Presence::Optional}, {"launcher", Presence::Optional},
};
// The positions are the case labels in read_file, and the first four are also the array form. A
// new field belongs at the end, or old array entries would be read into the wrong members.
constexpr Field FILE_FIELDS[] = {
    {"path", Presence::Required}, {"size", Presence::Required},   {"sha256", Presence::Required},
    {"url", Presence::Optional},  {"chunks", Presence::Optional}, {"mirrors", Presence::Optional},
};
constexpr Field CHUNK_FIELDS[] = {
    {"sha256", Presence::Required},
    {"size", Presence::Required},
    {"compressedSize", Presence::Required},
};
constexpr Field LAUNCHER_FIELDS[] = {
    {"version", Presence::Required},
    {"size", Presence::Required},
    {"sha256", Presence::Required},
    {"url", Presence::Optional},
};
constexpr Field CHUNKING_FIELDS[] = {
    {"algorithm", Presence::Required},
    {"min", Presence::Required},
    {"avg", Presence::Required},
    {"max", Presence::Required},
};

// The callback gets the field's index in CHUNK_FIELDS, so the cases must follow the order of that
// list; default stands for its last entry.
Result<void> read_chunk(json::Reader& in, ManifestChunk& chunk) {
    return in.read_record("ManifestChunk", CHUNK_FIELDS, [&](std::size_t field) {
        switch (field) {
        case 0: return in.read(chunk.sha256);
        case 1: return in.read(chunk.size);
        default: return in.read(chunk.compressedSize);
        }
    });
}

// The numbers are read at 64 bits and not judged here; validate_chunks checks their range before
// chunk_limits narrows them.
Result<void> read_chunking(json::Reader& in, ManifestChunking& chunking) {
    return in.read_record("Chunking", CHUNKING_FIELDS, [&](std::size_t field) {
        switch (field) {
        case 0: return in.read(chunking.algorithm);
        case 1: return in.read(chunking.min);
        case 2: return in.read(chunking.avg);
        default: return in.read(chunking.max);
        }
    });
}

Result<void> read_launcher_release(json::Reader& in, LauncherRelease& release) {
    return in.read_record("LauncherRelease", LAUNCHER_FIELDS, [&](std::size_t field) {
        switch (field) {
        case 0: return in.read(release.version);
        case 1: return in.read(release.size);
        case 2: return in.read(release.sha256);
        default: return in.read(release.url);
        }
    });
}

// The launcher's releases by platform, or null for none.
Result<void> read_launcher_releases(json::Reader& in, std::vector<LauncherRelease>& out) {
    if (in.next_is_null())
        return in.skip();
    return in.read_map([&](std::string platform) {
        // The reference holds until the next emplace_back moves the vector's elements, so it is
        // used within this one callback and not kept.
        LauncherRelease& release = out.emplace_back();
        release.platform = std::move(platform);
        return read_launcher_release(in, release);
    });
}

// A list of addresses, or null for none.
Result<void> read_addresses(json::Reader& in, std::vector<std::string>& out) {
    if (in.next_is_null())
        return in.skip();
    return in.read_list([&] { return in.read(out.emplace_back()); });
}

// The extension's keys are read only from the object form: the array form
// keeps the fields it always had, and the messages about its length.
constexpr std::size_t ARRAY_FILE_FIELDS = 4;

// Fills the entry in place. When a read fails the entry stays half filled in the vector, which
// does no harm because parse_manifest then returns the error and not the manifest.
Result<void> read_file(json::Reader& in, ManifestFile& file) {
    std::span<const Field> fields(FILE_FIELDS);
    // Cutting the list to four leaves cases 4 and 5 to the object form.
    if (in.next_is_array())
        fields = fields.first(ARRAY_FILE_FIELDS);
    return in.read_record("ManifestFile", fields, [&](std::size_t field) -> Result<void> {
        switch (field) {
        case 0: return in.read(file.path);
        case 1: return in.read(file.size);
        case 2: return in.read(file.sha256);
        case 3: return in.read(file.url);
        case 4:
            if (in.next_is_null())
                return in.skip();
            return in.read_list([&] { return read_chunk(in, file.chunks.emplace_back()); });
        default: return read_addresses(in, file.mirrors);
        }
    });
}

// Maps both field lists onto one switch whose labels are the indexes of the signed list. The
// unsigned list ends at "launcher", so "expires" and "serial" are not read in that form.
Result<void> read_manifest(json::Reader& in, Manifest& manifest, SerialField serial) {
    const bool signed_form = serial == SerialField::Read;
    std::span<const Field> fields = signed_form ? std::span<const Field>(SIGNED_MANIFEST_FIELDS)
                                                : std::span<const Field>(MANIFEST_FIELDS);
    // The array form ends with "serial" when signed and with "files" when not.
    if (in.next_is_array())
        fields = fields.first(signed_form ? 4 : 3);
    return in.read_record("Manifest", fields, [&](std::size_t field) -> Result<void> {
        // In the unsigned list "chunking" has index 3 and becomes case 4; "launcher" has 7 and
        // becomes 8.
        if (!signed_form && field >= 3)
            ++field; // no "serial" in the list
        switch (field) {
        case 0: return in.read(manifest.version);
        case 1: return in.read(manifest.baseUrl);
        case 2: return in.read_list([&] { return read_file(in, manifest.files.emplace_back()); });
        case 3: {
            // The value is stored before the result is looked at. On a failed read the error goes
            // up and parse_manifest drops the manifest, so a meaningless serial does not reach the
            // caller.
            std::uint64_t value = 0;
            auto read = in.read(value);
            manifest.serial = value;
            return read;
        }
        case 4:
            if (in.next_is_null())
                return in.skip();
            // The optional is set only for an object that is not null; validate_chunks relies on
            // this to tell a manifest without chunking from one with it.
            return read_chunking(in, manifest.chunking.emplace());
        case 5: return in.read(manifest.chunkBaseUrl);
        case 6: return read_addresses(in, manifest.mirrors);
        case 7: return read_addresses(in, manifest.chunkMirrors);
        case 8: return read_launcher_releases(in, manifest.launcher);
        default: return in.read(manifest.expires);
        }
    });
}

// The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there, so
// below 0x20, and the name would be refused.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Whether a destination key's first component is the staging folder.
bool in_staging_folder(std::string_view key) {
    // A key without a slash is compared whole, so a file with the staging folder's own name is
    // caught too. A folder whose name merely starts the same way is not.
    return key.substr(0, key.find('/')) == STAGING_DIR;
}

// Upper case is refused because digests are compared as text in validate_digest_sizes and written
// as they are into addresses: one content must have one spelling.
bool is_lower_hex_digest(std::string_view text) {
    auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    return text.size() == 64 && std::all_of(text.begin(), text.end(), lower_hex);
}

// Expects limits that validate_chunks has already accepted. The index i serves the messages only.
Result<void> validate_file_chunks(const ManifestFile& file, std::size_t i, const ManifestChunking& limits) {
    if (file.chunks.size() > MAX_FILE_CHUNKS)
        return Error::msg(fmt::format("files[{}].chunks holds {} chunks, more than {}", i, file.chunks.size(),
                                      MAX_FILE_CHUNKS));
    // This sum cannot wrap in practice: a chunk is at most 64 MiB (2^26 bytes), so it would take
    // 2^38 of them.
    std::uint64_t total = 0;
    for (std::size_t c = 0; c < file.chunks.size(); ++c) {
        const ManifestChunk& chunk = file.chunks[c];
        // The last chunk ends with the file and may be shorter than min. With limits
        // 32K/128K/512K, a file of 524289 bytes may be one chunk of 524288 and one of 1.
        const bool last = c + 1 == file.chunks.size();
        if (!is_lower_hex_digest(chunk.sha256))
            return Error::msg(fmt::format("files[{}].chunks[{}].sha256 must be 64 lowercase hex characters", i, c));
        if (chunk.size == 0 || chunk.size > limits.max || (!last && chunk.size < limits.min))
            return Error::msg(fmt::format("files[{}].chunks[{}].size {} is outside the chunking limits", i, c,
                                          chunk.size));
        // Runs after the size check, so zstd_bound gets a size of at most limits.max. A chunk of
        // 65536 bytes may come to at most 65824 compressed.
        if (chunk.compressedSize == 0 || chunk.compressedSize > zstd_bound(chunk.size))
            return Error::msg(fmt::format("files[{}].chunks[{}].compressedSize {} exceeds zstd's bound for {} bytes",
                                          i, c, chunk.compressedSize, chunk.size));
        total += chunk.size;
    }
    // An empty list passes, since a file need not have chunks even when the manifest uses them. A
    // list that is given must cover the whole file.
    if (!file.chunks.empty() && total != file.size)
        return Error::msg(fmt::format("files[{}].chunks add up to {} bytes, not the file's {}", i, total, file.size));
    return {};
}

// Mirrors are addresses the launcher fetches the same bytes from when the
// first fails; whoever can change the manifest picks them, and they come
// over https only, as the manifest does.
// A list holds at most MAX_MIRRORS: the launcher keeps every address it
// may try, and a list of hundreds would cost memory for every chunk.
Result<void> validate_mirrors(const Manifest& manifest) {
    auto check = [](const std::vector<std::string>& list, std::string_view name) -> Result<void> {
        if (list.size() > MAX_MIRRORS)
            return Error::msg(fmt::format("{} holds {} addresses, more than {}", name, list.size(), MAX_MIRRORS));
        for (std::size_t m = 0; m < list.size(); ++m)
            if (!is_https_address(list[m]))
                return Error::msg(fmt::format("{}[{}] {} must use https", name, m, debug_quoted(list[m])));
        return {};
    };
    if (auto valid = check(manifest.mirrors, "mirrors"); !valid)
        return valid;
    if (auto valid = check(manifest.chunkMirrors, "chunkMirrors"); !valid)
        return valid;
    // The name is formatted for each file, even when its list is empty, because the check takes it
    // as a finished string.
    for (std::size_t i = 0; i < manifest.files.size(); ++i)
        if (auto valid = check(manifest.files[i].mirrors, fmt::format("files[{}].mirrors", i)); !valid)
            return valid;
    return {};
}

// A launcher release runs as the player once installed: its record is
// held to the rules of a file entry, and its address to https.
Result<void> validate_launcher_releases(const Manifest& manifest) {
    for (const LauncherRelease& release : manifest.launcher) {
        // Comes first because the messages below write the name unquoted, and because
        // launcher_path uses it as a folder name.
        if (!is_platform_name(release.platform))
            return Error::msg(fmt::format("launcher key {} is not a platform name", debug_quoted(release.platform)));
        const std::string_view name = release.platform;
        if (!parse_launcher_version(release.version))
            return Error::msg(fmt::format("launcher.{}.version {} is not a version of one to four numbers from 0 "
                                          "to 65535",
                                          name, debug_quoted(release.version)));
        // The size is checked before anything is fetched, so the record itself limits how much a
        // launcher update may download.
        if (release.size == 0 || release.size > MAX_LAUNCHER_SIZE)
            return Error::msg(fmt::format("launcher.{}.size {} is not from 1 to {} bytes", name, release.size,
                                          MAX_LAUNCHER_SIZE));
        if (!is_lower_hex_digest(release.sha256))
            return Error::msg(fmt::format("launcher.{}.sha256 must be 64 lowercase hex characters", name));
        if (release.url && !is_https_address(*release.url))
            return Error::msg(fmt::format("launcher.{}.url {} must use https", name, debug_quoted(*release.url)));
    }
    return {};
}

// One digest names one content, so it has one size: the launcher fetches
// a content once for every entry that names it, and would take the bytes
// of one entry for the other's, whose size they do not have. Among files,
// and among the chunks in use.
Result<void> validate_digest_sizes(const Manifest& manifest) {
    // The entry that first named a digest: its size is what later ones must match, and its name
    // goes into the message.
    struct Seen {
        std::uint64_t size;
        std::string name;
    };
    using Sizes = std::unordered_map<std::string_view, Seen>;
    // The keys are views into the manifest's own strings, which outlive both maps. Files and
    // chunks are kept apart, so a file is not compared with a chunk of the same digest.
    Sizes files, chunks;
    // The name comes as a function so that its text is built only for a new digest or a mismatch.
    // If files[0] has 10 bytes and files[3] the same digest with 12, the message names files[3]
    // first and files[0] as the earlier one.
    auto check = [](Sizes& sizes, std::string_view sha256, std::uint64_t size, auto name) -> Result<void> {
        auto at = sizes.find(sha256);
        if (at == sizes.end()) {
            sizes.emplace(sha256, Seen{size, name()});
            return {};
        }
        if (at->second.size == size)
            return {};
        return Error::msg(fmt::format("{}.sha256 is {}'s too, whose size is {} bytes, not {}", name(),
                                      at->second.name, at->second.size, size));
    };
    // With an algorithm this code does not know, validate_chunks has not looked at the chunk
    // lists, so they are left out here as well.
    const bool chunked = uses_chunks(manifest);
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestFile& file = manifest.files[i];
        if (auto valid = check(files, file.sha256, file.size, [&] { return fmt::format("files[{}]", i); }); !valid)
            return valid;
        for (std::size_t c = 0; chunked && c < file.chunks.size(); ++c) {
            auto name = [&] { return fmt::format("files[{}].chunks[{}]", i, c); };
            if (auto valid = check(chunks, file.chunks[c].sha256, file.chunks[c].size, name); !valid)
                return valid;
        }
    }
    return {};
}

// What a path must also be to travel: its address is the base and the path
// as written, so a '%' would be read as an escape and a '#' would end the
// path ('?' is refused for Windows already). And two paths Windows takes
// for one name would overwrite each other there.
Result<void> validate_names(const Manifest& manifest) {
    // Maps each name, folded to one letter case, to the index of the first file that has it.
    std::unordered_map<std::string, std::size_t> windows_names;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestFile& file = manifest.files[i];
        // A file with its own url is exempt, as its path is then no part of the address.
        if (auto at = file.path.find_first_of("%#"); !file.url && at != std::string::npos)
            return Error::msg(fmt::format("files[{}].path {} cannot be fetched by its address: a name holds '{}'", i,
                                          quote_path(file.path), file.path[at]));
        // The dereference relies on validate_manifest having refused paths without a key, so this
        // must run after its first loop. try_emplace keeps the earlier index when the name is
        // taken, and the message needs that index.
        auto [seen, added] = windows_names.try_emplace(windows_case_key(*destination_key(file.path)), i);
        if (!added)
            return Error::msg(fmt::format("files[{}].path {} cannot be created on Windows: it names the file of "
                                          "files[{}].path {} in another letter case",
                                          i, quote_path(file.path), seen->second,
                                          quote_path(manifest.files[seen->second].path)));
    }
    return {};
}

Result<void> validate_chunks(const Manifest& manifest) {
    // Without limits there is nothing to judge chunks by, so a single chunk list is an error here,
    // while an unknown algorithm below is not.
    if (!manifest.chunking) {
        for (std::size_t i = 0; i < manifest.files.size(); ++i)
            if (!manifest.files[i].chunks.empty())
                return Error::msg(fmt::format("files[{}].chunks given without a chunking object", i));
        return {};
    }
    // Chunks cut by an unknown algorithm pass unchecked. Code that reads them must ask uses_chunks
    // first.
    if (!uses_chunks(manifest))
        return {};
    const ManifestChunking& limits = *manifest.chunking;
    auto fits = [](std::uint64_t n) { return n <= UINT32_MAX; };
    // The order matters: chunk_limits narrows to 32 bits, so an avg of 4295098368 would turn into
    // 131072 and pass. The short-circuit keeps such values from reaching the cast.
    if (!fits(limits.min) || !fits(limits.avg) || !fits(limits.max) ||
        !valid_chunk_limits(chunk_limits(limits)))
        return Error::msg(fmt::format("chunking limits {}/{}/{} are not valid", limits.min, limits.avg, limits.max));
    for (std::size_t i = 0; i < manifest.files.size(); ++i)
        if (auto valid = validate_file_chunks(manifest.files[i], i, limits); !valid)
            return valid;
    return {};
}

} // namespace

// Gives the largest size zstd's compression can need: 1/256 more than the input, plus up to 64
// bytes for inputs below 128 KiB. A size of 0 gives 64 and 131072 gives 131584. The comparison
// with SMALL keeps the unsigned subtraction from wrapping.
std::uint64_t zstd_bound(std::uint64_t size) {
    constexpr std::uint64_t SMALL = 128 << 10;
    return size + (size >> 8) + (size < SMALL ? (SMALL - size) >> 11 : 0);
}

// An unknown algorithm counts as not using chunks, just as a missing chunking object does; the
// manifest stays valid either way.
bool uses_chunks(const Manifest& manifest) {
    return manifest.chunking && manifest.chunking->algorithm == CHUNK_ALGORITHM;
}

// Drops the high bits without a check, so it gives true limits only for a manifest that
// validate_manifest accepted and for which uses_chunks holds.
ChunkLimits chunk_limits(const ManifestChunking& chunking) {
    return {static_cast<std::uint32_t>(chunking.min), static_cast<std::uint32_t>(chunking.avg),
            static_cast<std::uint32_t>(chunking.max)};
}

namespace {

// The base chunk_url puts a chunk's own part after.
Result<std::string> first_chunk_base(const Manifest& manifest, std::string_view manifest_url) {
    std::string base;
    // A given base is used as it is, without "/chunks" after it; that folder is added only to a
    // base derived from the manifest's address.
    if (manifest.chunkBaseUrl) {
        base = *manifest.chunkBaseUrl;
    } else {
        auto folder = folder_url(manifest_url);
        if (!folder)
            return Error::msg(fmt::format("cannot derive a chunk base from {}", manifest_url));
        base = *folder;
        // Trimmed before the suffix goes on, since the loop further down sees only the end of the
        // string and would leave a double slash before "chunks".
        while (base.ends_with('/'))
            base.pop_back();
        base += "/chunks";
    }
    while (base.ends_with('/'))
        base.pop_back();
    return base;
}

} // namespace

// The first two digits of the digest become a folder, which spreads the chunks over up to 256 of
// them: a digest starting "ab12" lies at "ab/ab12….zst" under the base. The base must come without
// a trailing slash, as first_chunk_base and chunk_bases return it.
std::string chunk_address(std::string_view base, const ManifestChunk& chunk) {
    return fmt::format("{}/{}/{}.zst", base, std::string_view(chunk.sha256).substr(0, 2), chunk.sha256);
}

Result<std::string> chunk_url(const Manifest& manifest, std::string_view manifest_url, const ManifestChunk& chunk) {
    auto base = first_chunk_base(manifest, manifest_url);
    if (!base)
        return std::move(base).error();
    return chunk_address(*base, chunk);
}

// Checks the form only. The result may still hold paths that leave the client root or digests of
// any length, so it must go through validate_manifest before its contents are used.
Result<Manifest> parse_manifest(std::string_view body, SerialField serial) {
    json::Reader in(body);
    Manifest manifest;
    if (auto read = read_manifest(in, manifest, serial); !read)
        return std::move(read).error();
    if (auto end = in.finish(); !end)
        return std::move(end).error();
    return manifest;
}

// Works in passes, and later ones lean on earlier ones: the first loop makes sure that each path
// has a destination key, which the second loop and validate_names dereference without asking. The
// first broken rule ends the check, so the order also decides which message is given.
Result<void> validate_manifest(const Manifest& manifest) {
    std::unordered_set<std::string> destinations;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const ManifestFile& file = manifest.files[i];
        if (!is_lower_hex_digest(file.sha256))
            return Error::msg(fmt::format("files[{}].sha256 must be 64 lowercase hex characters", i));
        auto key = destination_key(file.path);
        if (!key)
            return Error::msg(fmt::format("files[{}].path {} escapes the client root", i, quote_path(file.path)));
        // Compares destination keys and not the paths as written, so two spellings of one
        // destination count as duplicates. The key is moved into the set and must not be used
        // after this; later steps compute it again.
        if (!destinations.insert(std::move(*key)).second)
            return Error::msg(
                fmt::format("files[{}].path {} duplicates a client destination", i, quote_path(file.path)));
    }
    // Rules beyond the ones above run once every entry has passed those, so
    // a manifest that breaks both kinds still gets the message it always got.
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        // If files[0] holds a control character and files[1] has a bad digest, the message is
        // about files[1].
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
    if (auto names = validate_names(manifest); !names)
        return names;
    if (auto chunks = validate_chunks(manifest); !chunks)
        return chunks;
    // Follows validate_chunks so that a malformed digest or size is reported as such, and not as a
    // clash between two entries.
    if (auto sizes = validate_digest_sizes(manifest); !sizes)
        return sizes;
    if (auto mirrors = validate_mirrors(manifest); !mirrors)
        return mirrors;
    if (auto releases = validate_launcher_releases(manifest); !releases)
        return releases;
    // Only the form is checked; a time that has passed is still valid here, and comparing it with
    // the clock is left to the caller.
    if (manifest.expires && !parse_manifest_time(*manifest.expires))
        return Error::msg(fmt::format("expires {} is not a UTC time as 2027-02-03T00:00:00Z",
                                      debug_quoted(*manifest.expires)));
    return {};
}

// Applies the rules for a single path and returns the end of a sentence, which the caller puts
// after the path. Duplicates and names differing only in letter case need the whole list, so a
// path that passes here can still fail in validate_manifest.
std::optional<std::string> manifest_path_problem(std::string_view path, PathAddress address) {
    auto key = destination_key(path);
    if (!key)
        return "escapes the client root";
    if (has_control_character(path))
        return "holds a control character";
    if (in_staging_folder(*key))
        return fmt::format("lies in the staging folder {}", STAGING_DIR);
    if (auto problem = windows_name_problem(path))
        return fmt::format("cannot be created on Windows: {}", *problem);
    // The '%' and '#' rule applies only when the address is made from the path, as validate_names
    // does for files without a url.
    if (auto at = path.find_first_of("%#"); address == PathAddress::Derived && at != std::string_view::npos)
        return fmt::format("cannot be fetched by its address: a name holds '{}'", path[at]);
    return std::nullopt;
}

namespace {

// `base` without trailing slashes, then '/' and `rest`.
std::string under(std::string_view base, std::string_view rest) {
    // Shortens the view and not the string behind it, so the mirror in the manifest stays as
    // written.
    while (base.ends_with('/'))
        base.remove_suffix(1);
    return fmt::format("{}/{}", base, rest);
}

} // namespace

// The order is the order of trying: the main address first, then the mirrors as listed.
Result<std::vector<std::string>> download_urls(const Manifest& manifest, std::string_view manifest_url,
                                               const ManifestFile& file) {
    auto first = download_url(manifest, manifest_url, file);
    if (!first)
        return std::move(first).error();
    std::vector<std::string> urls{std::move(*first)};
    // A file's own mirrors are complete addresses and go with its own url. Without a url they are
    // ignored, and the manifest's mirrors serve as bases for the path.
    if (file.url)
        urls.insert(urls.end(), file.mirrors.begin(), file.mirrors.end());
    else
        for (const auto& mirror : manifest.mirrors)
            urls.push_back(under(mirror, file.path));
    return urls;
}

// Chunk mirrors are taken as complete bases: "/chunks" is not added, even when the first base was
// derived with it. The bases are the same for every chunk, so a caller with many chunks can call
// this once and use chunk_address for each.
Result<std::vector<std::string>> chunk_bases(const Manifest& manifest, std::string_view manifest_url) {
    auto first = first_chunk_base(manifest, manifest_url);
    if (!first)
        return std::move(first).error();
    std::vector<std::string> bases{std::move(*first)};
    for (std::string_view mirror : manifest.chunkMirrors) {
        while (mirror.ends_with('/'))
            mirror.remove_suffix(1);
        bases.emplace_back(mirror);
    }
    return bases;
}

// Keeps the order of chunk_bases, so the first address is the one chunk_url gives.
Result<std::vector<std::string>> chunk_urls(const Manifest& manifest, std::string_view manifest_url,
                                            const ManifestChunk& chunk) {
    auto bases = chunk_bases(manifest, manifest_url);
    if (!bases)
        return std::move(bases).error();
    std::vector<std::string> urls;
    for (const auto& base : *bases)
        urls.push_back(chunk_address(base, chunk));
    return urls;
}

Result<std::string> download_url(const Manifest& manifest, std::string_view manifest_url, const ManifestFile& file) {
    if (file.url)
        return *file.url;
    // Declared out here because base below is a view into it; inside the if it would be gone
    // before the address is put together.
    std::optional<std::string> folder;
    if (!manifest.baseUrl) {
        folder = folder_url(manifest_url);
        if (!folder)
            return Error::msg(fmt::format("cannot derive a download base from {}", manifest_url));
    }
    std::string_view base = folder ? *folder : *manifest.baseUrl;
    while (base.ends_with('/'))
        base.remove_suffix(1);
    // The path goes in without escaping, which is why validate_names refuses '%' and '#' for files
    // that get their address this way.
    return fmt::format("{}/{}", base, file.path);
}

} // namespace launcher
