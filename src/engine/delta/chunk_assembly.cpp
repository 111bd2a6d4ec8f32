// Files put together from chunks, on a thread of their own.

#include "engine/delta/chunk_assembly.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "engine/install/body_writer.h"
#include "engine/delta/chunk_codec.h"
#include "engine/delta/chunk_transfer.h"
#include "engine/manifest/sha256.h"
#include "engine/install/staged_transfer.h"
#include "platform/file.h"

namespace launcher::download {

namespace fs = std::filesystem;

namespace {

std::string sha256_of(std::span<const std::byte> bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.finish_hex();
}

// The first `limit` bytes of a kept chunk, or all of it when it is shorter.
Result<std::vector<std::byte>> read_kept(const fs::path& path, std::uint64_t limit) {
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file)
        return std::move(file).error();
    std::vector<std::byte> bytes(static_cast<std::size_t>(limit));
    std::size_t used = 0;
    while (used < bytes.size()) {
        auto n = file->read(std::span(bytes).subspan(used));
        if (!n)
            return std::move(n).error();
        if (*n == 0)
            break;
        used += *n;
    }
    bytes.resize(used);
    return bytes;
}

// The source file open for copying, kept open while pieces come from it.
class Source {
public:
    // The `size` bytes at `offset` of `path`, handed to `take` in pieces.
    template <typename Take>
    Result<void> copy(const fs::path& path, std::uint64_t offset, std::uint64_t size, Take take) {
        if (!m_file || m_path != path) {
            m_file.reset();
            auto file = platform::File::open(path, platform::OpenMode::Read);
            if (!file)
                return std::move(file).error().context(fmt::format("cannot read {}", path.string()));
            m_file = std::move(*file);
            m_path = path;
        }
        if (auto moved = m_file->seek(offset); !moved)
            return std::move(moved).error().context(fmt::format("cannot read {}", path.string()));
        while (size > 0) {
            auto n = m_file->read(std::span(m_buffer).first(static_cast<std::size_t>(
                std::min<std::uint64_t>(size, m_buffer.size()))));
            if (!n)
                return std::move(n).error().context(fmt::format("cannot read {}", path.string()));
            if (*n == 0)
                return Error::msg(fmt::format("{} ended before byte {}", path.string(), offset + size))
                    .with_kind(ErrorKind::Unverified);
            if (auto taken = take(std::span<const std::byte>(m_buffer).first(*n)); !taken)
                return taken;
            size -= *n;
        }
        return {};
    }

private:
    std::optional<platform::File> m_file;
    fs::path m_path;
    std::vector<std::byte> m_buffer = std::vector<std::byte>(BODY_BUFFER);
};

} // namespace

Assembler::Assembler(const Phase& phase, std::vector<Assembly> assemblies)
    : m_phase(phase), m_assemblies(std::move(assemblies)) {
    for (std::size_t i = 0; i < m_assemblies.size(); ++i)
        for (const Piece& piece : m_assemblies[i].pieces)
            if (piece.local)
                m_reading[piece.local->file->string()] = i;
    m_thread = std::thread([this] { run(); });
}

Assembler::~Assembler() {
    stop();
    m_thread.join();
}

void Assembler::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
}

void Assembler::arrived(ChunkFetch& fetch) {
    {
        std::lock_guard lock(m_mutex);
        fetch.on_disk = true;
        fetch.fetched = true;
    }
    m_changed.notify_all();
}

std::optional<ChunkFetch*> Assembler::take_refetch() {
    std::lock_guard lock(m_mutex);
    if (m_refetch.empty())
        return std::nullopt;
    ChunkFetch* fetch = m_refetch.front();
    m_refetch.erase(m_refetch.begin());
    return fetch;
}

std::vector<SpoiltChunk> Assembler::take_spoilt() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_spoilt, {});
}

void Assembler::give_up(ChunkFetch& fetch) {
    {
        std::lock_guard lock(m_mutex);
        fetch.whole = true;
    }
    m_changed.notify_all();
}

std::vector<const Content*> Assembler::take_whole() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_whole, {});
}

std::vector<Verified> Assembler::take_finished() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_finished, {});
}

std::optional<Error> Assembler::take_failure() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_failure, std::nullopt);
}

bool Assembler::busy() const {
    std::lock_guard lock(m_mutex);
    return !m_done || !m_finished.empty() || !m_spoilt.empty() || !m_whole.empty();
}

bool Assembler::reads_from(const fs::path& path) const {
    std::lock_guard lock(m_mutex);
    auto it = m_reading.find(path.string());
    return !m_done && it != m_reading.end() && it->second >= m_current;
}

const Content* Assembler::current() const {
    std::lock_guard lock(m_mutex);
    return m_done || m_current >= m_assemblies.size() ? nullptr : m_assemblies[m_current].content;
}

std::uint64_t Assembler::reused() const { return m_reused.load(std::memory_order_relaxed); }

void Assembler::run() {
    for (std::size_t i = 0; i < m_assemblies.size(); ++i) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            m_current = i;
        }
        auto assembled = assemble(m_assemblies[i]);
        if (m_given_up) {
            m_given_up = false;
            std::lock_guard lock(m_mutex);
            m_whole.push_back(m_assemblies[i].content);
            continue;
        }
        if (!assembled) {
            std::lock_guard lock(m_mutex);
            if (!m_stopping)
                m_failure = std::move(assembled).error();
            break;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_changed.notify_all();
}

Result<std::optional<std::vector<std::byte>>> Assembler::fetched_bytes(const Piece& piece) {
    ChunkFetch& fetch = *piece.fetch;
    const fs::path kept = kept_chunk(m_phase, *fetch.chunk);
    for (;;) {
        bool fetched;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping || fetch.on_disk || fetch.whole; });
            if (m_stopping || fetch.whole)
                return std::optional<std::vector<std::byte>>();
            fetched = fetch.fetched;
        }
        // Decompressed into exactly its size and verified by its digest
        // before a byte of it is used.
        auto check = [&]() -> Result<std::vector<std::byte>> {
            auto compressed = read_kept(kept, fetch.chunk->compressedSize + 1);
            if (!compressed)
                return std::move(compressed).error().context(fmt::format("cannot read {}", kept.string()));
            if (compressed->size() != fetch.chunk->compressedSize)
                return Error::msg(fmt::format("{} holds {} of {} bytes", kept.string(), compressed->size(),
                                              fetch.chunk->compressedSize))
                    .with_kind(ErrorKind::Unverified);
            std::vector<std::byte> bytes(static_cast<std::size_t>(fetch.chunk->size));
            if (auto unpacked = decompress_chunk(*compressed, bytes); !unpacked)
                return std::move(unpacked).error().with_kind(ErrorKind::Unverified);
            if (auto digest = sha256_of(bytes); digest != fetch.chunk->sha256)
                return Error::msg(fmt::format("sha256 mismatch: got {}, expected {}", digest, fetch.chunk->sha256))
                    .with_kind(ErrorKind::Unverified);
            return bytes;
        }();
        if (check)
            return std::optional<std::vector<std::byte>>(std::move(*check));
        std::error_code ignored;
        fs::remove(kept, ignored);
        if (fetched && check.error().kind() != ErrorKind::Unverified)
            return chunk_error(std::move(check).error(), fetch);
        std::lock_guard lock(m_mutex);
        fetch.on_disk = false;
        fetch.fetched = false;
        if (fetched) {
            // Spoilt on the server it came from: the worker fetches it from
            // another base, or gives it up.
            m_spoilt.push_back({&fetch, std::move(check).error()});
        } else {
            // Kept by an earlier run and spoilt since (a power cut before
            // it reached the disk): the server is not at fault, so it is
            // fetched again.
            log::patch().warn("fetching chunk {} again: {:#}", fetch.chunk->sha256, check.error());
            m_refetch.push_back(&fetch);
        }
    }
}

Result<void> Assembler::assemble(const Assembly& assembly) {
    const Content& content = *assembly.content;
    const ManifestFile& entry = content.entry();
    auto context = [&](Error error) { return std::move(error).context(fmt::format("updating {}", entry.path)); };

    // The staging file goes on after the last whole chunk it holds; bytes
    // past it are written again.
    StagingFile out(content.part(m_phase));
    if (content.staged > 0) {
        log::patch().info("resuming {} at {} bytes", entry.path, content.staged);
        auto file = platform::File::open(out.path(), platform::OpenMode::WriteExisting);
        if (!file)
            return context(std::move(file).error());
        if (auto cut = file->truncate(content.staged); !cut)
            return context(std::move(cut).error());
    }
    // Written and hashed on a BodyWriter's threads, as a large download is,
    // while this thread reads the old files and unpacks chunks.
    if (!m_writer)
        m_writer = std::make_unique<BodyWriter>(BODY_BUFFER);
    if (auto opened = out.open(content.staged > 0 ? platform::OpenMode::WriteExisting : platform::OpenMode::WriteTruncate,
                               content.staged, content.staged_sha, BODY_BUFFER, m_writer.get());
        !opened)
        return context(std::move(opened).error());

    Source source;
    auto finish = [&](Result<void> result) -> Result<void> {
        auto closed = out.close();
        if (result && !closed)
            result = context(std::move(closed).error());
        return result;
    };
    for (const Piece& piece : assembly.pieces) {
        if (is_cancelled(m_phase.cancel))
            return finish(Error::msg("cancelled"));
        if (piece.local) {
            auto copied = source.copy(*piece.local->file, piece.local->offset, piece.chunk->size,
                                      [&](std::span<const std::byte> bytes) { return out.write(bytes); });
            if (!copied)
                return finish(context(std::move(copied).error()));
            m_reused.fetch_add(piece.chunk->size, std::memory_order_relaxed);
            continue;
        }
        auto bytes = fetched_bytes(piece);
        if (!bytes)
            return finish(std::move(bytes).error());
        if (!*bytes) {
            auto stopped = finish(Error::msg("cancelled"));
            std::lock_guard lock(m_mutex);
            if (m_stopping || !piece.fetch->whole)
                return stopped;
            // A chunk no base has right: the file is to be fetched whole,
            // into its staging file, once this one has let it go (run).
            m_given_up = true;
            return {};
        }
        if (auto written = out.write(**bytes); !written)
            return finish(context(std::move(written).error()));
    }
    if (auto closed = finish({}); !closed)
        return closed;
    if (std::string digest = out.finish_digest(); digest != entry.sha256) {
        std::error_code ignored;
        fs::remove(out.path(), ignored);
        return context(Error::msg(fmt::format("sha256 mismatch: got {}, expected {}", digest, entry.sha256))
                           .with_kind(ErrorKind::Unverified));
    }
    {
        std::lock_guard lock(m_mutex);
        m_finished.push_back({&content, out.path(), true});
    }
    return {};
}

} // namespace launcher::download
