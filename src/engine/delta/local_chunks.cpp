// The chunks found on disk, by digest.

#include "engine/delta/local_chunks.h"

namespace launcher {

void LocalChunks::add(std::filesystem::path file, std::vector<FileChunk> chunks) {
    // Stored before indexing, because the map points at the chunks and path held in m_files, which
    // must stay put.
    File& added = m_files.emplace_back(File{std::move(file), std::move(chunks)});
    for (const FileChunk& chunk : added.chunks)
        m_by_digest.try_emplace(chunk.sha256, Found{&chunk, &added.path});
}

std::optional<LocalChunks::Where> LocalChunks::find(std::string_view sha256, std::uint64_t size) const {
    auto it = m_by_digest.find(sha256);
    // A known digest with another size counts as not found, so the caller never gets an offset for
    // a chunk of unexpected length.
    if (it == m_by_digest.end() || it->second.chunk->size != size)
        return std::nullopt;
    return Where{it->second.file, it->second.chunk->offset};
}

} // namespace launcher
