#pragma once

// Fetching one compressed chunk of a delta update: its body is taken into
// memory, never more than one byte past its published length, and kept in
// the staging folder as it arrived, to be decompressed and verified when
// the file that needs it is put together (chunk_assembly.h). Internal to
// the download (patch_download.h).

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/delta/chunk_assembly.h"
#include "engine/install/download_phase.h"
#include "engine/line/patch_client.h"

namespace launcher::download {

class ChunkTransfer final : public DownloadSink {
public:
    ChunkTransfer(Phase& phase, ChunkFetch& fetch) : DownloadSink(Carries::Chunk), m_phase(phase), m_fetch(fetch) {}

    ChunkFetch& fetch() const { return m_fetch; }

    Result<void> on_head(bool partial) override;
    Result<void> on_body(std::span<const std::byte> piece) override;

    // After the whole body: its length, then it is kept in the staging
    // folder under its name, whole or not at all.
    Result<void> complete();

private:
    Phase& m_phase;
    ChunkFetch& m_fetch;
    std::vector<std::byte> m_body;
};

// "updating {path}: chunk {sha256} at byte {offset}" around `error`: a
// chunk's failures name it and the file it is for.
Error chunk_error(Error error, const ChunkFetch& fetch);

} // namespace launcher::download
