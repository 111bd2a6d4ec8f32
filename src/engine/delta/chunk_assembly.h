#pragma once

// Delta updates: a file whose manifest entry lists chunks is put together
// in its staging file, in order, from the chunks the launcher already has
// (copied from the old file at its destination or from any other file the
// check read) and the chunks it fetched, each of which is decompressed into
// exactly its size and verified by its digest before use. The file is
// hashed as it is written and installed as a downloaded file is, once its
// length and SHA-256 are the entry's. Internal to the download
// (patch_download.h).
//
// Fetched chunks are kept compressed, as they arrived, in the staging
// folder ("chunks/<sha256>.zst") until the run that uses them ends well, so
// an interrupted run never fetches a chunk again; the staging file only
// ever holds a prefix of its new file that ends at a chunk's end, which the
// next run continues from.
//
// The Assembler runs on a thread of its own, one file at a time in plan
// order, so that reading old files, decompressing and hashing never hold up
// the worker thread's transfers. It shares with the worker thread only what
// its methods guard: which fetched chunks are on disk, the files it has
// finished, and its failure.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "engine/install/body_writer.h"
#include "engine/install/download_phase.h"
#include "engine/delta/local_chunks.h"
#include "engine/manifest/manifest.h"

namespace launcher::download {

// Where fetched chunks are kept, below the staging folder.
inline constexpr std::string_view CHUNK_FOLDER = "chunks";

// A chunk the run fetches (or found kept by an earlier run), once for every
// file that needs it. Its addresses are made when a request is made, from
// the run's chunk bases (chunk_address in engine/manifest/manifest.h).
struct ChunkFetch {
    const ManifestChunk* chunk;
    const Content* first_user;   // the file whose progress its bytes count for
    std::uint64_t first_offset;  // where it starts in that file
    // Under the Assembler's lock:
    bool on_disk = false;   // kept, with its compressed length
    bool fetched = false;   // fetched by this run: a bad one is the server's fault
    bool wanted = true;     // still to be requested
    bool whole = false;     // spoilt on every base: the files that need it are fetched whole
    // The worker thread's: where its request stands (download_request.h).
    Request request{};
};

// Where a fetched chunk is kept: staging/chunks/<sha256>.zst.
inline std::filesystem::path kept_chunk(const Phase& phase, const ManifestChunk& chunk) {
    return phase.staging / CHUNK_FOLDER / (chunk.sha256 + ".zst");
}

// A chunk fetched by this run that failed its length, its decoding or its
// digest once on disk, and why.
struct SpoiltChunk {
    ChunkFetch* fetch;
    Error error;
};

// One chunk of an assembled file and where its bytes come from.
struct Piece {
    const ManifestChunk* chunk;
    std::uint64_t offset = 0;                 // in the new file
    std::optional<LocalChunks::Where> local;  // a file on disk holds it
    ChunkFetch* fetch = nullptr;              // otherwise: a fetched chunk
};

// A file put together from chunks: its pieces after the prefix its staging
// file holds (Content::staged, which ends at a chunk's end).
struct Assembly {
    const Content* content;
    std::vector<Piece> pieces;
    // Of those pieces, the bytes copied from files on disk and the
    // compressed bytes of the chunks it is the first to fetch.
    std::uint64_t from_disk = 0;
    std::uint64_t to_fetch = 0;
};

class Assembler {
public:
    // Starts the thread. `assemblies` in plan order; every ChunkFetch they
    // point to outlives the Assembler.
    Assembler(const Phase& phase, std::vector<Assembly> assemblies);
    Assembler(const Assembler&) = delete;
    Assembler& operator=(const Assembler&) = delete;
    // Stops at the next piece and waits for the thread; the staging file
    // being written keeps what it holds.
    ~Assembler();

    // Stops at the next piece, as the destructor does, without waiting.
    void stop();

    // Worker thread. A fetched chunk is now kept on disk.
    void arrived(ChunkFetch& fetch);
    // The next chunk to request again: a kept one of an earlier run that
    // turned out bad and was removed. Nothing when none.
    std::optional<ChunkFetch*> take_refetch();
    // The chunks fetched by this run that turned out bad since the last
    // call, removed: each waits to be fetched again (from another base) or
    // given up (give_up).
    std::vector<SpoiltChunk> take_spoilt();
    // Worker thread. No base has `fetch` right: every file that needs it
    // is to be fetched whole instead (take_whole).
    void give_up(ChunkFetch& fetch);
    // The files given up since the last call: put together no further,
    // their staging files closed, to be fetched whole.
    std::vector<const Content*> take_whole();
    // The files put together and verified since the last call.
    std::vector<Verified> take_finished();
    // The first failure, once: the run ends with it.
    std::optional<Error> take_failure();
    // Whether files are still being put together (or will be), or the
    // worker has yet to take what came of them.
    bool busy() const;
    // Whether a file not yet put together copies chunks from `path`, whose
    // file must then stay as it is until that is done.
    bool reads_from(const std::filesystem::path& path) const;
    // The file being put together, or none once all are done.
    const Content* current() const;
    // Bytes copied from files on disk so far.
    std::uint64_t reused() const;

private:
    void run();
    Result<void> assemble(const Assembly& assembly);
    // The bytes of a fetched chunk, decompressed and verified, once it is on
    // disk; nothing when the Assembler stops first or the chunk was given
    // up (ChunkFetch::whole).
    Result<std::optional<std::vector<std::byte>>> fetched_bytes(const Piece& piece);

    const Phase& m_phase;
    std::vector<Assembly> m_assemblies;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_current = 0; // the assembly being put together
    bool m_done = false;
    bool m_stopping = false;
    std::vector<ChunkFetch*> m_refetch;
    std::vector<SpoiltChunk> m_spoilt;
    std::vector<const Content*> m_whole;
    std::vector<Verified> m_finished;
    std::optional<Error> m_failure;
    std::atomic<std::uint64_t> m_reused{0};
    std::unique_ptr<BodyWriter> m_writer; // this thread's, made for the first file
    bool m_given_up = false;              // this thread's: assemble gave its file up
    // Files copied from by each assembly not yet done.
    std::unordered_map<std::string, std::size_t> m_reading;
    std::thread m_thread; // last: it starts once the rest is made
};

} // namespace launcher::download
