#include "engine/install/staged_transfer.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/install/durable_install.h"
#include "engine/manifest/sha256.h"

namespace launcher::download {

namespace fs = std::filesystem;

StagingFile::~StagingFile() {
    if (m_background)
        m_background->wait(m_stream); // its buffers refer to m_stream
}

Result<void> StagingFile::open(platform::OpenMode mode, std::uint64_t start, const Sha256& sha, std::size_t buffer,
                               BodyWriter* background) {
    auto file = platform::File::open(m_part, mode);
    if (!file)
        return std::move(file).error();
    if (mode == platform::OpenMode::WriteExisting) {
        // Going on after bytes the file does not hold would leave a hole.
        auto length = file->size();
        if (!length)
            return std::move(length).error();
        if (*length != start)
            return Error::msg(fmt::format("{} holds {} bytes, not the {} to go on after", m_part.string(), *length,
                                          start));
    }
    m_file = std::move(*file);
    m_background = background;
    m_stream.start(*m_file, start);
    m_stream.sha = sha;
    m_writer.emplace(*m_file, buffer, start, m_stream, m_background);
    return {};
}

Result<void> StagingFile::close() {
    Result<void> flushed;
    std::optional<std::uint64_t> cut;
    if (m_writer) {
        flushed = m_writer->flush();
        if (m_background) {
            // The last buffers are written on the other thread.
            m_background->wait(m_stream);
            if (auto failure = m_background->take_failure(m_stream); failure && flushed)
                flushed = std::move(*failure);
        }
        cut = m_writer->cut_back_to();
        m_writer.reset();
    }
    if (!m_file)
        return flushed;
    // The file holds what the writes put in it, and the digest covers
    // exactly that, unless a failed flush lost some of it.
    const bool kept = !cut || cut_back(*cut);
    m_held = kept && cut.value_or(m_stream.hashed) == m_stream.hashed ? m_stream.hashed : 0;
    if (m_file) {
        auto closed = m_file->close();
        m_file.reset();
        if (!closed) {
            m_held = 0; // what the file holds is not known
            if (flushed)
                flushed = std::move(closed);
        }
    }
    return flushed;
}

std::string StagingFile::finish_digest() {
    if (m_background)
        m_background->wait(m_stream);
    return m_stream.sha.finish_hex();
}

bool StagingFile::cut_back(std::uint64_t length) {
    // A file that cannot be cut is removed, which costs the next run its
    // resume but never its result.
    auto cut = m_file->truncate(length);
    if (cut)
        return true;
    log::patch().warn("cannot cut {} back to {} bytes: {:#}", m_part.string(), length, cut.error());
    (void)m_file->close();
    m_file.reset();
    std::error_code ignored;
    fs::remove(m_part, ignored);
    return false;
}

Result<void> StagedTransfer::on_head(bool partial) {
    const ManifestFile& entry = m_content.entry();
    if (partial && m_have > 0) {
        log::patch().info("resuming {} at {} bytes", entry.path, m_have);
        if (auto opened = open(platform::OpenMode::WriteExisting, m_content.staged_sha); !opened)
            return opened;
        if (m_have > m_content.request.counted) {
            m_phase.done_bytes = saturating_add(m_phase.done_bytes, m_have - m_content.request.counted);
            m_content.request.counted = m_have;
        }
    } else {
        m_have = 0;
    }
    return {};
}

Result<void> StagedTransfer::on_body(std::span<const std::byte> piece) {
    if (is_cancelled(m_phase.cancel))
        return Error::msg("cancelled");
    const ManifestFile& entry = m_content.entry();
    if (!m_out.is_open() && !piece.empty()) {
        if (auto opened = open(platform::OpenMode::WriteTruncate, Sha256()); !opened)
            return opened;
    }
    // Never more than one byte past the entry: an over-long body is
    // caught at exactly size + 1 bytes. (m_have <= size here; the + 1
    // saturates for an entry of 2^64 - 1 bytes.)
    auto allowed = saturating_add(entry.size - m_have, 1);
    if (piece.size() > allowed)
        piece = piece.first(static_cast<std::size_t>(allowed));
    if (piece.empty())
        return {};
    if (auto written = m_out.write(piece); !written)
        return written;
    m_have += piece.size();
    const std::uint64_t gain = m_have > m_content.request.counted ? m_have - m_content.request.counted : 0;
    m_content.request.counted = std::max(m_content.request.counted, m_have);
    m_phase.received(m_content, piece.size(), gain);
    if (m_have > entry.size)
        return Error::msg(fmt::format("got {} of {} bytes", m_have, entry.size)).with_kind(ErrorKind::Unverified);
    return {};
}

Result<void> StagedTransfer::complete() {
    const ManifestFile& entry = m_content.entry();
    if (!m_out.is_open() && entry.size == 0) {
        // An empty body never opened the file it makes.
        if (auto opened = open(platform::OpenMode::WriteTruncate, Sha256()); !opened)
            return std::move(opened).error().context(fmt::format("updating {}", entry.path));
    }
    if (auto closed = close(); !closed)
        return std::move(closed).error().context(fmt::format("updating {}", entry.path));
    if (m_have != entry.size)
        return Error::msg(fmt::format("got {} of {} bytes", m_have, entry.size))
            .with_kind(ErrorKind::Unreachable)
            .context(fmt::format("updating {}", entry.path));
    std::string digest = m_out.finish_digest();
    if (digest != entry.sha256) {
        std::error_code ignored;
        fs::remove(m_out.path(), ignored);
        return Error::msg(fmt::format("sha256 mismatch: got {}, expected {}", digest, entry.sha256))
            .with_kind(ErrorKind::Unverified)
            .context(fmt::format("updating {}", entry.path));
    }
    m_phase.add_verified({&m_content, m_out.path(), true});
    return install_when_due(m_phase);
}

Result<void> StagedTransfer::open(platform::OpenMode mode, const Sha256& sha) {
    const ManifestFile& entry = m_content.entry();
    m_opened = true;
    return m_out.open(mode, m_have, sha, write_buffer_for(entry.size), m_phase.background_writer(entry.size));
}

} // namespace launcher::download
