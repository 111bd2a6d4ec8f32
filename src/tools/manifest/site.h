#pragma once

// A release published as a static site: a folder that any HTTPS server,
// object store or CDN serves as it is, to launchers with delta updates and
// to launchers without them.
//
//   SITE/manifest.json                 the manifest, with its chunking
//   SITE/manifest.json.sig             its signature, when signed
//   SITE/<path>                        each client file whole, where the
//                                      manifest's addresses lead
//   SITE/chunks/<ab>/<ab…>.zst         each chunk, one zstd frame, named by
//                                      the SHA-256 of its uncompressed bytes
//   SITE/launcher/<platform>/<sha256>/korvane-launcher[.exe]
//                                      each launcher program given, where its
//                                      record's default address leads
//
// A chunk file and a launcher file never change once written, so the next
// release published into the same site writes only the ones the site lacks,
// and those it holds spoilt: every chunk file kept is decoded and checked
// against its digest and size, every launcher and whole file kept against
// its digest.
// Every file is written under a temporary name beside it, flushed, then
// renamed, and in the order chunks, whole files, launchers, signature,
// manifest: a server never serves half a file, nor a manifest that names a
// file not yet there. Nothing is
// ever removed but the temporaries a killed run left among the chunks and a
// signature the new, unsigned manifest would contradict.
//
// Runs on the caller's thread; reads and compresses on pools of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "engine/manifest/chunker.h"
#include "engine/manifest/manifest.h"
#include "tools/manifest/launcher_files.h"

namespace launcher::tools {

struct SiteOptions {
    std::optional<std::string> version;
    std::optional<std::uint64_t> serial;
    // The manifest's "expires" (engine/manifest/manifest_expiry.h).
    std::optional<std::string> expires;
    // Where the site is served: the manifest's "baseUrl", and its
    // "chunkBaseUrl" with "/chunks" added. Without it both are left out, and
    // a launcher looks beside the manifest.
    std::optional<std::string> base_url;
    // Other bases that serve the same site (https): the manifest's
    // "mirrors", and each with "/chunks" its "chunkMirrors".
    std::vector<std::string> mirrors;
    // The publisher's private key, to sign the manifest with.
    std::optional<std::filesystem::path> sign_key;
    // Must be valid_chunk_limits.
    ChunkLimits limits = DEFAULT_CHUNK_LIMITS;
    // The launcher programs to publish, one per platform, and to name in
    // the manifest's "launcher" records.
    std::vector<LauncherFile> launchers;
};

// What publishing did. Chunks are counted once however often a release
// holds them.
struct SiteSummary {
    std::size_t files = 0;
    std::uint64_t bytes = 0;           // the client's files together
    std::size_t files_written = 0;     // whole files copied into the site
    std::size_t chunks = 0;            // distinct chunks of the release
    std::size_t chunks_written = 0;    // of those, new in the site
    std::size_t chunks_spoilt = 0;     // of those, written again over a spoilt file
    std::uint64_t chunk_bytes_in = 0;  // the new chunks' bytes, uncompressed
    std::uint64_t chunk_bytes_out = 0; // the new chunk files' bytes
    std::size_t launchers = 0;         // launcher programs of the release
    std::size_t launchers_written = 0; // of those, new in the site
    std::size_t leftovers_removed = 0; // temporaries of a killed run
    bool signature_removed = false;    // an earlier release's, now unsigned
};

// Publishes the client folder `client` into the folder `site`, creating it.
// Refuses, before writing anything, a client the launcher could not
// install (check_installable), one with a file where the site keeps its
// own ("chunks/…", "manifest.json", "manifest.json.sig", and "launcher/…"
// when it publishes launchers), and a site inside the client or the other
// way round. A client file that changes
// while it is published fails the run before the manifest is written.
Result<SiteSummary> publish_site(const std::filesystem::path& client, const std::filesystem::path& site,
                                 const SiteOptions& options);

// The manifest as the site publishes it: the object form with each file on
// a line and each of its chunks, as [sha256, size, compressedSize], on a
// line of its own.
std::string site_manifest_text(const Manifest& manifest);

} // namespace launcher::tools
