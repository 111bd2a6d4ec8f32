#pragma once

// One check of the game client: fetch and validate the manifest, compare the
// selected files with it, and repair what differs.
//
// Runs on the patch worker thread and blocks it. The only state shared with
// other threads is the cancel flag (read here, set by the window) and the
// reporter's channel.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "engine/manifest/build_config.h"
#include "engine/manifest/manifest.h"
#include "engine/manifest/manifest_signature.h"
#include "engine/line/patch_client.h"
#include "engine/progress/progress.h"

namespace launcher {

enum class CheckKind : std::uint8_t {
    System = 0, // "Check": the entries under system/
    Full = 1,   // "Full Check": every entry
};

// "System" or "full client", as messages name the kinds.
std::string_view check_name(CheckKind kind);

// What a run needs to accept only the publisher's manifests.
struct ManifestTrust {
    // The publisher's public key.
    ManifestKey key;
    // The record of the highest serial installed in each game folder and
    // with the key (engine/manifest/manifest_serials.h).
    std::filesystem::path serials_file;
    // What time it is, for the manifest's expiry
    // (engine/manifest/manifest_expiry.h).
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Whether a run uses a manifest's chunks (delta updates). Off takes the
// path of a launcher without them: whole files, and no chunk is read.
enum class DeltaUpdates : std::uint8_t {
    Use = 0,
    Off = 1,
};

// What a launcher knows of itself, for its own update
// (engine/launcher_update.h).
struct OwnLauncher {
    // Its own program file.
    std::filesystem::path file;
    std::string version{LAUNCHER_VERSION};
    std::string platform{LAUNCHER_PLATFORM};
    // Fetch a newer release (a launcher that replaces itself); false: only
    // log that one is published (korvane-patch, which never replaces itself).
    bool fetch = true;
};

struct PatchJob {
    std::string manifest_url;
    // The game folder when the check started; every destination lies below it.
    std::filesystem::path game_folder;
    CancelFlag cancel;
    CheckKind kind = CheckKind::System;
    // Set when the launcher carries the publisher's key: the manifest must
    // then be signed with it and must not be older than the one installed.
    std::optional<ManifestTrust> trust{};
    DeltaUpdates delta = DeltaUpdates::Use;
    // Set for a program that looks for a newer launcher after a check that
    // ended well.
    std::optional<OwnLauncher> own_launcher{};
    // The folder of the records of the files installed in each game folder
    // (engine/install/installed_files.h): set, a run that ended well removes
    // the files the record holds and the manifest no longer lists, and records
    // what is in place. None: nothing is recorded or removed.
    std::optional<std::filesystem::path> installed_files{};
};

struct PatchSummary {
    std::uint64_t files_checked = 0;
    std::uint64_t files_downloaded = 0;
    // What crossed the line: whole files, and compressed chunks.
    std::uint64_t bytes_downloaded = 0;
    // Bytes of updated files copied from files already on disk, not fetched.
    std::uint64_t bytes_reused = 0;
    // Whether any file was put together from chunks.
    bool used_chunks = false;
    // Files of an earlier release removed because this one no longer lists
    // them.
    std::uint64_t files_removed = 0;
    // A newer launcher staged after the game's files, or why it could not
    // be (the game's files are current either way).
    std::optional<StagedLauncher> launcher{};
    std::optional<std::string> launcher_failure{};
    friend bool operator==(const PatchSummary&, const PatchSummary&) = default;
};

// Sends Connecting, fetches the manifest at the job's address, parses and
// validates it and logs what arrived. Errors carry the manifest address:
// "requesting {}", "reading {}", "{} is not a valid manifest", "{} is invalid".
//
// With the job's trust set, the signature file is fetched right after the
// manifest, on the same client, and checked against the bytes received
// before they are read as a manifest. Its address {sig} is the manifest's
// with ".sig" added to the path, the query kept (signature_url in
// engine/manifest/url.h): "https://h/c/manifest.json?cdn=1" gives
// "https://h/c/manifest.json.sig?cdn=1". An address libcurl cannot read
// fails with "cannot derive a signature address from {url}". Errors then
// also carry the signature's address: "requesting {sig}", "reading {sig}",
// "{sig} is not a valid signature" (larger than
// SIGNATURE_FILE_LIMIT bytes, which is where reading stops, empty, not
// base64, not 64 bytes), and "{url} is not signed with the launcher's key:
// the signature at {sig} does not match". The manifest is then read with its
// serial and expiry (SerialField::Read), and one whose expiry is the trust's
// now or earlier fails with "{url} is refused: manifest expired on
// {expires}" (ErrorKind::Expired). Without trust no signature is asked for
// and no expiry read.
Result<Manifest> fetch_manifest(PatchClient& client, const PatchJob& job, ProgressReporter& reporter);

// The whole check: fetch_manifest, the executable rule, the selection, one
// Checking event per compared file, then the downloads. Files change only in
// the download phase, and only those found different.
//
// One run per game folder: before the first file is compared the run takes
// the folder's lock (platform/folder_lock.h), creating the folder and its
// parents when missing, and holds it until it returns, whatever it returns.
// Runs in other threads and processes (the window, korvane-patch, another
// user) share the staging folder, so a second run does not wait: it fails
// at once with "another check of {folder} is running". A lock that cannot be
// used fails as "cannot lock {folder}" around the OS error. A run that ends
// before (a manifest that cannot be fetched or is refused) touches nothing.
//
// With the job's installed_files set, a run whose files all ended current
// then removes what an earlier release installed and this one no longer
// lists (settle_installed_files in engine/install/dropped_files.h); a record
// that cannot be read or written is a warning, not a failure.
//
// With the job's own_launcher set, a run whose files all ended current then
// looks for a newer launcher, still holding the lock
// (stage_launcher_update): what it staged, or why it could not, goes into
// the summary, and the run still succeeds.
Result<PatchSummary> sync_client(PatchClient& client, const PatchJob& job, ProgressReporter& reporter);

} // namespace launcher
