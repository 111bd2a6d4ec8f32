#pragma once

// The chunks a check found in the files it read, by digest: where on disk
// the bytes of each lie, so that a delta update copies them instead of
// fetching them. Built on the worker thread once the check's readers are
// done; read-only afterwards, and then safe to read from any thread.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/delta/chunk_scan.h"

namespace launcher {

class LocalChunks {
public:
    struct Where {
        const std::filesystem::path* file;
        std::uint64_t offset = 0;
    };

    // Records the chunks of `file`, as a scan found them. The first file to
    // hold a digest is where it is copied from.
    void add(std::filesystem::path file, std::vector<FileChunk> chunks);

    // Where a chunk of this digest and size lies, if any file read holds it.
    std::optional<Where> find(std::string_view sha256, std::uint64_t size) const;

    bool empty() const { return m_files.empty(); }

private:
    struct File {
        std::filesystem::path path;
        std::vector<FileChunk> chunks;
    };
    std::deque<File> m_files; // a deque keeps its elements where they are
    struct Found {
        const FileChunk* chunk;
        const std::filesystem::path* file;
    };
    std::unordered_map<std::string_view, Found> m_by_digest;
};

} // namespace launcher
