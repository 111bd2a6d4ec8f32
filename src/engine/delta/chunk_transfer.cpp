// One compressed chunk into memory, then into the staging folder.

#include "engine/delta/chunk_transfer.h"

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/fs.h"

namespace launcher::download {

Error chunk_error(Error error, const ChunkFetch& fetch) {
    return std::move(error)
        .context(fmt::format("chunk {} at byte {}", fetch.chunk->sha256, fetch.first_offset))
        .context(fmt::format("updating {}", fetch.first_user->entry().path));
}

Result<void> ChunkTransfer::on_head(bool) {
    // A chunk is always asked for whole: what an earlier try received was
    // not kept.
    m_body.clear();
    m_body.reserve(static_cast<std::size_t>(m_fetch.chunk->compressedSize));
    return {};
}

Result<void> ChunkTransfer::on_body(std::span<const std::byte> piece) {
    if (is_cancelled(m_phase.cancel))
        return Error::msg("cancelled");
    const std::uint64_t length = m_fetch.chunk->compressedSize;
    // Stopped at one byte past the published length.
    const std::uint64_t allowed = length + 1 - m_body.size();
    if (piece.size() > allowed)
        piece = piece.first(static_cast<std::size_t>(allowed));
    m_body.insert(m_body.end(), piece.begin(), piece.end());
    const std::uint64_t gain = m_body.size() > m_fetch.request.counted ? m_body.size() - m_fetch.request.counted : 0;
    m_fetch.request.counted = std::max<std::uint64_t>(m_fetch.request.counted, m_body.size());
    m_phase.received(*m_fetch.first_user, piece.size(), gain);
    if (m_body.size() > length)
        return Error::msg(fmt::format("got more than {} bytes", length)).with_kind(ErrorKind::Unverified);
    return {};
}

Result<void> ChunkTransfer::complete() {
    const std::uint64_t length = m_fetch.chunk->compressedSize;
    // The whole answer came, short: the server's copy is.
    if (m_body.size() != length)
        return Error::msg(fmt::format("got {} of {} bytes", m_body.size(), length)).with_kind(ErrorKind::Unverified);
    // Whole under its name or not at all: a temporary name first.
    const std::filesystem::path kept = kept_chunk(m_phase, *m_fetch.chunk);
    std::filesystem::path temp = kept;
    temp += ".tmp";
    auto file = platform::File::open(temp, platform::OpenMode::WriteTruncate);
    if (!file)
        return std::move(file).error().context(fmt::format("cannot write {}", temp.string()));
    auto written = file->write_all(m_body);
    auto closed = file->close();
    if (written && !closed)
        written = std::move(closed);
    if (written)
        written = platform::replace_file(temp, kept);
    if (!written) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return std::move(written).error().context(fmt::format("cannot write {}", kept.string()));
    }
    m_body = {};
    return {};
}

} // namespace launcher::download
