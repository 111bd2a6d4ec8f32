// One check end to end: the folder lock, the manifest, comparing files, the
// download.

#include "engine/patch_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/log.h"
#include "base/quote.h"
#include "engine/delta/chunk_scan.h"
#include "engine/install/dropped_files.h"
#include "engine/launcher_update.h"
#include "engine/delta/local_chunks.h"
#include "engine/manifest/manifest_expiry.h"
#include "engine/manifest/manifest_serials.h"
#include "engine/patch_download.h"
#include "engine/line/retry.h"
#include "engine/manifest/safe_path.h"
#include "engine/manifest/sha256.h"
#include "engine/staging_cleanup.h"
#include "engine/manifest/url.h"
#include "platform/cpus.h"
#include "platform/folder_lock.h"
#include "platform/fs.h"

namespace launcher {

namespace {

// The largest manifest body read. 100,000 entries, far more than a game
// client has, take about 20 MB as the publisher writes them; 64 MiB leaves
// room for long paths and addresses, while a wrong address or a hostile
// server cannot make the launcher hold more than that (plus the parsed
// entries) in memory.
constexpr std::size_t MANIFEST_LIMIT = std::size_t{64} << 20;

// The whole body at `url`, read on `client`, one try. Reading stops as soon
// as more than `limit` bytes arrived, so a wrong address or a hostile server
// cannot make the launcher hold more; that fails as "{url} is not a valid
// {what}".
Result<std::string> fetch_body_once(PatchClient& client, const std::string& url, std::size_t limit,
                                    std::string_view limit_text, std::string_view what) {
    auto response = client.open_response(url, 0);
    if (!response)
        return std::move(response).error().context(fmt::format("requesting {}", url));
    std::string body;
    std::vector<std::byte> buffer(std::min<std::size_t>(limit + 1, 64 * 1024));
    for (;;) {
        // Never more than one byte past the limit.
        std::size_t room = std::min(buffer.size(), limit + 1 - body.size());
        auto n = response->body.read(std::span(buffer.data(), room));
        if (!n)
            return std::move(n).error().context(fmt::format("reading {}", url));
        if (*n == 0)
            return body;
        if (body.size() + *n > limit)
            return Error::msg(fmt::format("larger than {}", limit_text))
                .context(fmt::format("{} is not a valid {}", url, what));
        body.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

// Waits `wait`, or less once `cancel` is set; false when it was.
bool wait_unless_cancelled(std::chrono::milliseconds wait, const CancelFlag& cancel) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!is_cancelled(cancel)) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return false;
}

// fetch_body_once, tried again after a failure that may pass
// (engine/line/retry.h), up to the client's tries in all; each wait is logged
// and shown as Connecting with the time left. The last failure says how
// many tries it took.
Result<std::string> fetch_body(PatchClient& client, const std::string& url, std::size_t limit,
                               std::string_view limit_text, std::string_view what, const CancelFlag& cancel,
                               ProgressReporter& reporter) {
    const RetryPolicy& policy = client.settings().retry;
    std::minstd_rand random(std::random_device{}());
    bool hurried = false;
    for (std::uint32_t tries = 1;; ++tries) {
        auto body = fetch_body_once(client, url, limit, limit_text, what);
        if (body || is_cancelled(cancel))
            return body;
        Error error = std::move(body).error();
        if (ends_tries(error, tries, policy))
            return error;
        const auto wait = retry_wait(policy, tries + 1, error, random, !hurried);
        hurried = hurried || is_dropped_connection(error);
        const std::string reason = retry_reason(error);
        log::patch().info("retrying {} in {:.1f} s ({}), try {} of {}: {:#}", url, wait.count() / 1000.0, reason,
                          tries + 1, policy.tries, error);
        // The time left, a second at a time.
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            reporter.send(PatchEvent::Connecting{Retrying{static_cast<std::uint32_t>((left.count() + 999) / 1000), reason}});
            if (!wait_unless_cancelled(std::min(left, std::chrono::milliseconds(1000)), cancel))
                return Error::msg("cancelled");
        }
        reporter.send(PatchEvent::Connecting{});
    }
}

// Checks the publisher's signature of `body`, the manifest received from
// `url`.
Result<void> check_signature(PatchClient& client, const std::string& url, std::string_view body,
                             const ManifestKey& key, const CancelFlag& cancel, ProgressReporter& reporter) {
    const auto found = signature_url(url);
    if (!found)
        return Error::msg(fmt::format("cannot derive a signature address from {}", url));
    const std::string& sig_url = *found;
    auto text = fetch_body(client, sig_url, SIGNATURE_FILE_LIMIT, fmt::format("{} bytes", SIGNATURE_FILE_LIMIT),
                           "signature", cancel, reporter);
    if (!text)
        return std::move(text).error();
    auto signature = parse_signature(*text);
    if (!signature)
        return std::move(signature)
            .error()
            .with_kind(ErrorKind::Unverified)
            .context(fmt::format("{} is not a valid signature", sig_url));
    if (!verify_signature(key, body, *signature))
        return Error::msg(fmt::format("the signature at {} does not match", sig_url))
            .with_kind(ErrorKind::Unverified)
            .context(fmt::format("{} is not signed with the launcher's key", url));
    return {};
}

// Refuses a manifest older than the one installed in the job's folder, or
// than the newest installed with the launcher's key in any folder (a folder
// moved or new is no way back), and records a newer one for both.
Result<void> settle_serial(const PatchJob& job, const Manifest& manifest) {
    const ManifestTrust& trust = *job.trust;
    auto installed = installed_serials(trust.serials_file, job.game_folder, trust.key);
    if (!installed)
        return std::move(installed).error();
    const std::uint64_t serial = manifest.serial.value_or(0);
    if (serial < installed->folder)
        return Error::msg(fmt::format("{} is older than the client installed in {}: serial {}, installed {}",
                                      job.manifest_url, job.game_folder.string(), serial, installed->folder))
            .with_kind(ErrorKind::Unverified);
    if (serial < installed->key)
        return Error::msg(fmt::format("{} is older than the client installed with the launcher's key: serial {}, "
                                      "installed {}",
                                      job.manifest_url, serial, installed->key))
            .with_kind(ErrorKind::Unverified);
    if (serial > installed->folder || serial > installed->key) {
        if (auto recorded = record_serial(trust.serials_file, job.game_folder, trust.key, serial); !recorded)
            return recorded;
    }
    return {};
}

// On Windows the folder lock is a file inside the staging folder, whose
// names no game file may use.
static_assert(platform::LOCK_FILE_FOLDER == STAGING_DIR);

// The game folder's lock for one run, creating the folder (and the folders
// above it) when missing. Another holder is the busy message; any other
// failure names the folder.
Result<platform::FolderLock> lock_game_folder(const std::filesystem::path& folder) {
    if (auto made = platform::create_folders_durably(folder); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", folder.string()));
    auto lock = platform::FolderLock::try_acquire(folder);
    if (!lock)
        return std::move(lock).error().context(fmt::format("cannot lock {}", folder.string()));
    if (!*lock)
        return Error::msg(fmt::format("another check of {} is running", folder.string()));
    return std::move(**lock);
}

// The entries whose files a comparison reads for their chunks too, as the
// manifest cuts them, and what it found in each.
struct ChunkedCompare {
    ChunkLimits limits;
    std::vector<char> wanted; // by entry
    std::vector<std::optional<ScannedFile>> found{};
};

// Compares one file that may be updated by chunks: read once for its digest
// (when its size is the entry's) and its chunks, which go to `found`
// whether the file matches or not. A file that cannot be read is logged
// and is not current.
bool scan_and_compare(const std::filesystem::path& path, const ManifestFile& entry, const ChunkLimits& limits,
                      const CancelFlag& cancel, std::optional<ScannedFile>& found) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    const bool same_size = has_entry_size(path, entry);
    auto scanned = scan_file(path, limits, same_size ? WholeDigest::Take : WholeDigest::Skip, cancel);
    if (!scanned) {
        if (!is_cancelled(cancel))
            log::patch().warn("cannot hash {}: {}", path.string(), scanned.error());
        return false;
    }
    const bool matches = same_size && scanned->size == entry.size && scanned->sha256 == entry.sha256;
    found = std::move(*scanned);
    return matches;
}

// Which of `entries` are current at `destinations`, hashed on a small pool
// of threads, one a core, each hashing two files at a time (hash_files): a
// check of many files is bound by hashing. Memory stays bounded: each thread
// reads through two buffers of its own. The files `chunked` wants are
// scanned instead (scan_and_compare), one at a time on a thread. `checked`
// is called on this thread after each comparison, counting up one by one in
// whatever order they finish; once the cancel flag is set no further call
// is made and the result is "cancelled".
Result<std::vector<bool>> compare_files(const std::vector<const ManifestFile*>& entries,
                                        const std::vector<std::filesystem::path>& destinations,
                                        const CancelFlag& cancel, const std::function<void(std::uint64_t)>& checked,
                                        ChunkedCompare* chunked) {
    const std::size_t count = entries.size();
    std::vector<char> current(count, 0);
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable progress;
    std::size_t finished = 0; // guarded by mutex

    auto compared = [&](std::size_t i, bool matches) {
        current[i] = matches ? 1 : 0;
        {
            std::lock_guard lock(mutex);
            ++finished;
        }
        progress.notify_one();
    };
    auto work = [&] {
        hash_files(
            [&]() -> std::optional<FileToHash> {
                for (std::size_t i; !is_cancelled(cancel) && (i = next.fetch_add(1)) < count;) {
                    if (chunked && chunked->wanted[i]) {
                        compared(i, scan_and_compare(destinations[i], *entries[i], chunked->limits, cancel,
                                                     chunked->found[i]));
                        continue;
                    }
                    if (has_entry_size(destinations[i], *entries[i]))
                        return FileToHash{i, &destinations[i]};
                    compared(i, false);
                }
                return std::nullopt;
            },
            [&](std::size_t i, Result<std::string> digest) {
                compared(i, matches_entry_digest(destinations[i], *entries[i], digest, cancel));
            },
            cancel);
    };
    unsigned threads = std::clamp<unsigned>(platform::available_cpus(), 1, 8);
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(work);

    for (std::size_t reported = 0; reported < count;) {
        std::size_t done;
        {
            std::unique_lock lock(mutex);
            // The wait is bounded so that a cancel is seen while a large
            // file is being hashed.
            progress.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished > reported; });
            done = finished;
        }
        while (reported < done) {
            if (is_cancelled(cancel))
                return Error::msg("cancelled");
            checked(++reported);
        }
        if (reported < count && is_cancelled(cancel))
            return Error::msg("cancelled");
    }
    pool.clear();
    return std::vector<bool>(current.begin(), current.end());
}

// Removes the staging files that none of `pending`, the entries not known to
// be current, nor the launcher's own update can use. What stays behind only
// costs space, so a failure is a warning.
void tidy_staging(const PatchJob& job, const Manifest& manifest, const std::vector<const ManifestFile*>& pending) {
    const auto staging = job.game_folder / STAGING_DIR;
    if (auto cleaned = clean_staging(staging, staging_use(manifest, pending)); !cleaned)
        log::patch().warn("the staging folder {} was not tidied: {:#}", staging.string(), cleaned.error());
}

} // namespace

std::string_view check_name(CheckKind kind) { return kind == CheckKind::Full ? "full client" : "System"; }

Result<Manifest> fetch_manifest(PatchClient& client, const PatchJob& job, ProgressReporter& reporter) {
    const std::string& url = job.manifest_url;
    reporter.send(PatchEvent::Connecting{});

    // Whoever can change the manifest decides what "Start" runs: it comes
    // over https only, as every redirect does.
    if (!is_https_address(url))
        return Error::msg("the manifest address must use https").context(fmt::format("requesting {}", url));

    auto body = fetch_body(client, url, MANIFEST_LIMIT, fmt::format("{} MiB", MANIFEST_LIMIT >> 20), "manifest",
                           job.cancel, reporter);
    if (!body)
        return std::move(body).error();
    if (job.trust) {
        if (auto verified = check_signature(client, url, *body, job.trust->key, job.cancel, reporter); !verified)
            return std::move(verified).error();
    }

    auto manifest = parse_manifest(*body, job.trust ? SerialField::Read : SerialField::Skip);
    if (!manifest)
        return std::move(manifest).error().context(fmt::format("{} is not a valid manifest", url));
    if (auto valid = validate_manifest(*manifest); !valid)
        return std::move(valid).error().context(fmt::format("{} is invalid", url));
    if (job.trust) {
        const auto now = std::chrono::floor<std::chrono::seconds>(job.trust->now());
        if (auto current = check_expiry(*manifest, now); !current)
            return std::move(current).error().context(fmt::format("{} is refused", url));
    }

    log::patch().info("manifest {}: version {}, {} files", url,
                      manifest->version ? fmt::format("Some({})", debug_quoted(*manifest->version)) : "None",
                      manifest->files.size());
    if (job.trust)
        log::patch().info("manifest {} is signed with the launcher's key, serial {}{}", url,
                          manifest->serial.value_or(0),
                          manifest->expires ? fmt::format(", expires {}", *manifest->expires) : "");
    return manifest;
}

namespace {

// The entries a check compares, and those of a System check's view beyond
// them (it ends at system/).
struct Selection {
    std::vector<const ManifestFile*> selected;
    std::vector<const ManifestFile*> unchecked;
};

Result<Selection> select_entries(const PatchJob& job, const Manifest& manifest) {
    bool has_game = std::any_of(manifest.files.begin(), manifest.files.end(),
                                [](const ManifestFile& f) { return is_game_executable_path(f.path); });
    if (!has_game)
        return Error::msg("manifest does not publish system/vexa.exe");
    Selection selection;
    for (const auto& file : manifest.files)
        (job.kind == CheckKind::Full || is_system_path(file.path) ? selection.selected : selection.unchecked)
            .push_back(&file);
    if (selection.selected.empty())
        return Error::msg(fmt::format("manifest contains no files for the {} check", check_name(job.kind)));
    return selection;
}

// Where each selected entry lies in the game folder.
Result<std::vector<std::filesystem::path>> destinations_of(const PatchJob& job,
                                                          const std::vector<const ManifestFile*>& selected) {
    std::vector<std::filesystem::path> destinations;
    destinations.reserve(selected.size());
    for (const ManifestFile* entry : selected) {
        auto dest = safe_join(job.game_folder, entry->path);
        if (!dest)
            return Error::msg(fmt::format("manifest path {} escapes the client root", quote_path(entry->path)));
        destinations.push_back(std::move(*dest));
    }
    return destinations;
}

// What the comparison found: the entries to download and the chunks the
// files read hold.
struct Compared {
    std::vector<DownloadItem> plan;
    LocalChunks local;
};

// Compares the selected entries with the files at their destinations,
// reporting each file compared.
Result<Compared> compare_client(const PatchJob& job, const Manifest& manifest,
                                const std::vector<const ManifestFile*>& selected,
                                std::vector<std::filesystem::path> destinations, ProgressReporter& reporter) {
    const std::uint64_t total = selected.size();
    // For a delta update the files that may be updated by chunks are cut
    // while they are read.
    std::optional<ChunkedCompare> chunked;
    if (job.delta == DeltaUpdates::Use && uses_chunks(manifest)) {
        chunked.emplace(ChunkedCompare{chunk_limits(*manifest.chunking), std::vector<char>(selected.size(), 0)});
        chunked->found.resize(selected.size());
        for (std::size_t i = 0; i < selected.size(); ++i)
            chunked->wanted[i] = selected[i]->chunks.empty() ? 0 : 1;
    }
    auto current = compare_files(
        selected, destinations, job.cancel,
        [&](std::uint64_t checked) { reporter.send(PatchEvent::Checking{checked, total}); },
        chunked ? &*chunked : nullptr);
    if (!current)
        return std::move(current).error();
    Compared compared;
    if (chunked) {
        for (std::size_t i = 0; i < selected.size(); ++i)
            if (chunked->found[i])
                compared.local.add(destinations[i], std::move(chunked->found[i]->chunks));
    }
    for (std::size_t i = 0; i < selected.size(); ++i)
        if (!(*current)[i])
            compared.plan.push_back({selected[i], std::move(destinations[i])});
    return compared;
}

// Once the game is current: the record of installed files, and the
// launcher's own update.
void after_sync(PatchClient& client, const PatchJob& job, const Manifest& manifest,
                const std::vector<const ManifestFile*>& selected, ProgressReporter& reporter, PatchSummary& summary) {
    if (job.installed_files) {
        if (auto removed = settle_installed_files(*job.installed_files, job.game_folder, manifest, selected))
            summary.files_removed = *removed;
        else
            log::patch().warn("the files installed in {} were not recorded: {:#}", job.game_folder.string(),
                              removed.error());
    }
    // The game is current: a launcher that cannot update itself now still
    // starts it, and tries again on the next check.
    auto staged = stage_launcher_update(client, job, manifest, reporter);
    if (staged) {
        summary.launcher = std::move(*staged);
    } else if (!is_cancelled(job.cancel)) {
        log::patch().warn("the launcher was not updated: {:#}", staged.error());
        summary.launcher_failure = staged.error().full();
    }
}

} // namespace

Result<PatchSummary> sync_client(PatchClient& client, const PatchJob& job, ProgressReporter& reporter) {
    auto manifest = fetch_manifest(client, job, reporter);
    if (!manifest)
        return std::move(manifest).error();
    auto selection = select_entries(job, *manifest);
    if (!selection)
        return std::move(selection).error();
    const std::vector<const ManifestFile*>& selected = selection->selected;

    // Held until this function returns, whatever it returns.
    auto lock = lock_game_folder(job.game_folder);
    if (!lock)
        return std::move(lock).error();
    if (job.trust) {
        if (auto settled = settle_serial(job, *manifest); !settled)
            return std::move(settled).error();
    }

    const std::uint64_t total = selected.size();
    reporter.send(PatchEvent::Checking{0, total});
    auto destinations = destinations_of(job, selected);
    if (!destinations)
        return std::move(destinations).error();
    auto compared = compare_client(job, *manifest, selected, std::move(*destinations), reporter);
    if (!compared)
        return std::move(compared).error();
    const std::vector<DownloadItem>& plan = compared->plan;

    // Before the space check counts what is free: what the staging folder
    // holds for no entry still to update goes now, whatever the run ends in.
    std::vector<const ManifestFile*> pending = selection->unchecked;
    for (const DownloadItem& item : plan)
        pending.push_back(item.entry);
    tidy_staging(job, *manifest, pending);

    PatchSummary summary{total, 0, 0};
    if (plan.empty()) {
        log::patch().info("client matches the manifest; 0 downloads");
    } else {
        auto totals = download_plan(client, job.game_folder, job.cancel, *manifest, job.manifest_url, plan, reporter,
                                    job.delta, compared->local);
        if (!totals)
            return std::move(totals).error();
        summary = PatchSummary{total, totals->files_downloaded, totals->bytes_downloaded, totals->bytes_reused,
                               totals->used_chunks};
    }
    // Every compared entry is current now: the chunks and staging files kept
    // for them go (a run stopped while removing them left them too).
    tidy_staging(job, *manifest, selection->unchecked);
    after_sync(client, job, *manifest, selected, reporter, summary);
    return summary;
}

} // namespace launcher
