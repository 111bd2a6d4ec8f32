#pragma once

// Fetching a content into its staging file: each transfer's body is
// written, hashed and verified by a StagedTransfer, which hands the verified
// file on to be installed; what an earlier run staged was hashed before any
// request (read_staging in download_plan.h). Internal to the download
// (patch_download.h).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "engine/install/body_writer.h"
#include "engine/install/download_phase.h"
#include "engine/line/patch_client.h"
#include "platform/file.h"

namespace launcher::download {

// A staging file being written from `start` on: its bytes go through a
// StagingWriter, each write to its own offset and hashed once it is in the
// file (on a BodyWriter's threads when given one). It only ever holds a
// prefix of what is written to it: after a failed write or flush, close()
// cuts it back to the bytes it surely holds, or removes it when it cannot
// be cut. What it then holds, and the digest state of exactly those bytes,
// is what a next try goes on from (held(), digest_so_far()).
class StagingFile {
public:
    explicit StagingFile(std::filesystem::path part) : m_part(std::move(part)) {}
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;
    ~StagingFile();

    const std::filesystem::path& path() const { return m_part; }
    bool is_open() const { return m_file.has_value(); }

    // Opens the file to write from `start` on, the digest of the bytes
    // before it being `sha`; a file opened to go on after its first `start`
    // bytes must hold just those. `buffer`: the write buffer without a
    // BodyWriter.
    Result<void> open(platform::OpenMode mode, std::uint64_t start, const Sha256& sha, std::size_t buffer,
                      BodyWriter* background);

    Result<void> write(std::span<const std::byte> bytes) { return m_writer->write(bytes); }

    // Writes out what is buffered and closes the file, so it holds every
    // byte written; after a failed write, flush or close, reports it and
    // cuts the file back. Safe to call more than once: a later call
    // reports nothing.
    Result<void> close();

    // After a close() that succeeded: the digest of the file's whole content.
    std::string finish_digest();
    // After close(): the bytes the file holds for sure, and the digest state
    // of exactly those bytes, to go on from. Both nothing when the digest
    // covers other bytes than the file holds (a flush that failed may have
    // lost bytes already hashed): the next try starts over.
    std::uint64_t held() const { return m_held; }
    Sha256 digest_so_far() const { return m_held > 0 ? m_stream.sha : Sha256(); }

private:
    // Cuts the file back to `length`; false when it had to be removed.
    bool cut_back(std::uint64_t length);

    std::filesystem::path m_part;
    std::optional<platform::File> m_file;
    BodyWriter::Stream m_stream;
    BodyWriter* m_background = nullptr; // writing and hashing m_stream on another thread
    std::optional<StagingWriter> m_writer;
    std::uint64_t m_held = 0; // after close()
};

// The receiving end of one transfer: writes the body straight to the
// staging file (resuming after what it holds when the server answers 206),
// hashes it on the way, and refuses a body longer than the entry at its
// first byte too many. The staged bytes of a resumed file were hashed
// before the request was sent (read_staging), so the network thread never
// waits for a disk read here. A staging file is cut to zero only once the
// first byte of a whole new body arrives: an answer without a body leaves
// what an earlier run kept.
class StagedTransfer final : public DownloadSink {
public:
    StagedTransfer(Phase& phase, Content& content)
        : DownloadSink(Carries::WholeFile), m_phase(phase), m_content(content), m_have(content.staged),
          m_out(content.part(phase)) {}
    StagedTransfer(const StagedTransfer&) = delete;
    StagedTransfer& operator=(const StagedTransfer&) = delete;

    Content& content() const { return m_content; }

    Result<void> on_head(bool partial) override;

    Result<void> on_body(std::span<const std::byte> piece) override;

    // Writes out what is buffered and closes the staging file, so it holds
    // every byte received; after a failed write or flush, reports it and
    // cuts the file back to the bytes it surely holds. Safe to call more
    // than once.
    Result<void> close() { return m_out.close(); }

    // After the whole body: the length and digest, then the installation.
    Result<void> complete();

    // After close() of a body that broke off: the bytes its staging file
    // holds and their digest state, for the next try to resume from. Never
    // the bytes received: some of them may not have reached the file.
    std::uint64_t kept() const { return m_opened ? m_out.held() : m_content.staged; }
    Sha256 kept_digest() const { return m_opened ? m_out.digest_so_far() : m_content.staged_sha; }

private:
    // Opens the staging file to write the body from m_have on.
    Result<void> open(platform::OpenMode mode, const Sha256& sha);

    Phase& m_phase;
    Content& m_content; // its request's count of bytes is the transfer's
    std::uint64_t m_have;
    StagingFile m_out;
    bool m_opened = false; // this try opened the staging file; until then it holds what content.staged says
};

} // namespace launcher::download
