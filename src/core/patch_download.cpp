#include "core/patch_download.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/safe_path.h"
#include "core/sha256.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Buffers small writes to a staging file; a piece at least as large as the
// buffer goes straight to the file after what is buffered.
class BufferedWriter {
public:
    explicit BufferedWriter(platform::File& file) : m_file(file) {}

    Result<void> write(std::span<const std::byte> data) {
        if (m_used + data.size() > m_buffer.size()) {
            if (auto flushed = flush(); !flushed)
                return flushed;
        }
        if (data.size() >= m_buffer.size())
            return m_file.write_all(data);
        std::memcpy(m_buffer.data() + m_used, data.data(), data.size());
        m_used += data.size();
        return {};
    }

    Result<void> flush() {
        auto pending = std::span<const std::byte>(m_buffer.data(), m_used);
        m_used = 0;
        return m_file.write_all(pending);
    }

private:
    platform::File& m_file;
    std::array<std::byte, WRITE_BUFFER> m_buffer{};
    std::size_t m_used = 0;
};

// a + b, or the largest value when that does not fit: a manifest may list
// sizes up to 2^64 - 1, and a byte count must never wrap round to a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The shared state of one download phase.
struct Phase {
    PatchClient& client;
    const CancelFlag& cancel;
    const Manifest& manifest;
    std::string_view manifest_url;
    fs::path staging;
    ProgressReporter& reporter;
    std::uint64_t total_bytes = 0;
    std::uint64_t done_bytes = 0;
};

// Length of the staging file, when it can be kept for resuming.
std::uint64_t resumable_length(const fs::path& part, std::uint64_t size) {
    std::error_code ec;
    auto length = fs::file_size(part, ec);
    return !ec && length <= size ? length : 0;
}

Result<void> install(const fs::path& part, const DownloadItem& item) {
    // The game executable must be runnable once installed; the bit is set
    // before the rename so that it arrives together with the content.
    if (is_game_executable_path(item.entry->path)) {
        std::error_code ec;
        fs::permissions(part, fs::perms::owner_exec, fs::perm_options::add, ec);
        if (ec)
            return Error::os(ec.value());
    }
    return replace_file(part, item.dest);
}

// Receives the body into the open staging file. Fails on cancel, a broken or
// silent connection, a write error, or a body longer than the entry.
Result<void> receive(Phase& phase, const DownloadItem& item, ResponseBody& body, platform::File& file,
                     std::uint64_t& have) {
    const ManifestFile& entry = *item.entry;
    BufferedWriter writer(file);
    std::vector<std::byte> chunk(READ_CHUNK);
    std::uint64_t since_event = 0;
    std::uint64_t written_back = have;
    auto fail = [&](Error error) -> Result<void> {
        // Keep every byte received so far for the next run to resume from.
        (void)writer.flush();
        return error;
    };
    for (;;) {
        if (is_cancelled(phase.cancel))
            return fail(Error::msg("cancelled"));
        // A read never crosses the next progress mark, so events fall on
        // whole MiB of the transfer however the network splits the body,
        // and never asks for more than one byte past the entry's size, so an
        // over-long body is caught at exactly size + 1 bytes. (have <= size
        // here; the + 1 saturates for an entry of 2^64 - 1 bytes.)
        std::uint64_t wanted = std::min(PROGRESS_STEP - since_event, saturating_add(entry.size - have, 1));
        auto n = body.read(std::span(chunk.data(), std::min<std::uint64_t>(wanted, chunk.size())));
        if (!n && is_cancelled(phase.cancel))
            return fail(Error::msg("cancelled"));
        if (!n)
            return fail(std::move(n).error().context("connection dropped"));
        if (*n == 0)
            break;
        if (auto written = writer.write(std::span(chunk.data(), *n)); !written)
            return fail(std::move(written).error());
        have += *n;
        phase.done_bytes = saturating_add(phase.done_bytes, *n);
        since_event += *n;
        // A server that sends more than the entry's size would otherwise fill
        // the disk; the over-long staging file is ignored by the next run.
        if (have > entry.size)
            return fail(Error::msg(fmt::format("got {} of {} bytes", have, entry.size)));
        if (since_event >= PROGRESS_STEP) {
            phase.reporter.send(PatchEvent::Updating{entry.path, phase.done_bytes, phase.total_bytes});
            since_event = 0;
            // Write back as the data comes, so the sync before the file is
            // installed does not wait for the whole file.
            if (auto flushed = writer.flush(); !flushed)
                return fail(std::move(flushed).error());
            file.start_writeback(written_back, have - written_back);
            written_back = have;
        }
    }
    if (auto flushed = writer.flush(); !flushed)
        return flushed;
    return {};
}

Result<void> download_file(Phase& phase, const DownloadItem& item, const std::string& address) {
    const ManifestFile& entry = *item.entry;
    log::patch().info("downloading {} ({} bytes) from {}", entry.path, entry.size, address);

    fs::path part = phase.staging / (entry.sha256 + ".part");
    std::uint64_t have = resumable_length(part, entry.size);
    if (have == entry.size) {
        if (is_current(part, entry, phase.cancel)) {
            auto installed = install(part, item);
            phase.done_bytes = saturating_add(phase.done_bytes, entry.size);
            return installed;
        }
        have = 0;
    }

    auto response = phase.client.open_response(address, have);
    if (!response)
        return std::move(response).error();

    Result<platform::File> file = Error::msg("");
    if (response->partial && have > 0) {
        log::patch().info("resuming {} at {} bytes", entry.path, have);
        file = platform::File::open(part, platform::OpenMode::WriteExisting);
        if (file) {
            if (auto positioned = file->seek(have); !positioned)
                return std::move(positioned).error();
        }
    } else {
        have = 0;
        file = platform::File::open(part, platform::OpenMode::WriteTruncate);
    }
    if (!file)
        return std::move(file).error();
    phase.done_bytes = saturating_add(phase.done_bytes, have);

    if (auto received = receive(phase, item, response->body, *file, have); !received)
        return received;
    if (auto closed = file->close(); !closed)
        return closed;

    if (have != entry.size)
        return Error::msg(fmt::format("got {} of {} bytes", have, entry.size));
    auto digest = hash_file(part, phase.cancel);
    if (!digest)
        return std::move(digest).error();
    if (*digest != entry.sha256) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return Error::msg(fmt::format("sha256 mismatch: got {}, expected {}", *digest, entry.sha256));
    }
    if (auto installed = install(part, item); !installed)
        return installed;
    phase.reporter.send(PatchEvent::Updating{entry.path, phase.done_bytes, phase.total_bytes});
    return {};
}

} // namespace

bool is_current(const fs::path& path, const ManifestFile& entry, const CancelFlag& cancel) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status))
        return false;
    auto length = fs::file_size(path, ec);
    if (ec || length != entry.size)
        return false;
    auto digest = hash_file(path, cancel);
    if (!digest) {
        if (is_cancelled(cancel))
            return false; // the caller sees the flag and stops
        log::patch().warn("cannot hash {}: {}", path.string(), digest.error());
        return false;
    }
    return *digest == entry.sha256;
}

Result<void> replace_file(const fs::path& part, const fs::path& dest) {
    if (dest.has_parent_path()) {
        if (auto made = platform::create_folders(dest.parent_path()); !made)
            return made;
    }
    // The content must be on disk before the new name is, or a power cut
    // could leave an empty or partial file under the destination's name.
    auto file = platform::File::open(part, platform::OpenMode::Read);
    if (!file)
        return std::move(file).error().context(fmt::format("cannot replace {}", dest.string()));
    if (auto synced = file->sync(); !synced)
        return std::move(synced).error().context(fmt::format("cannot replace {}", dest.string()));
    (void)file->close();

    if (auto moved = platform::replace_file(part, dest); !moved)
        return std::move(moved).error().context(fmt::format("cannot replace {}", dest.string()));
    if (dest.has_parent_path())
        (void)platform::sync_folder(dest.parent_path());
    return {};
}

Result<DownloadTotals> download_plan(PatchClient& client, const fs::path& game_folder, const CancelFlag& cancel,
                                     const Manifest& manifest, std::string_view manifest_url,
                                     const std::vector<DownloadItem>& plan, ProgressReporter& reporter) {
    Phase phase{client, cancel, manifest, manifest_url, game_folder / STAGING_DIR, reporter};
    if (auto made = platform::create_folders(phase.staging); !made)
        return std::move(made).error().context(fmt::format("cannot create {}", phase.staging.string()));

    for (const auto& item : plan)
        phase.total_bytes = saturating_add(phase.total_bytes, item.entry->size);

    DownloadTotals totals;
    for (const auto& item : plan) {
        // A missing download base is a fault of the whole manifest, not of
        // this one file: it ends the run without the file's context.
        auto address = download_url(manifest, manifest_url, *item.entry);
        if (!address)
            return std::move(address).error();
        if (auto done = download_file(phase, item, *address); !done)
            return std::move(done).error().context(fmt::format("updating {}", item.entry->path));
        totals.files_downloaded += 1;
        totals.bytes_downloaded = saturating_add(totals.bytes_downloaded, item.entry->size);
    }

    std::error_code ignored;
    fs::remove(phase.staging, ignored); // only succeeds when empty
    return totals;
}

} // namespace launcher
