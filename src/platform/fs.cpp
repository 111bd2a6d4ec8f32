// The parts of the file-system layer that need nothing but File, the same
// on every system.

#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <span>

#include "platform/file.h"

namespace launcher::platform {

namespace {
std::atomic<FileFaultHook> g_fault_hook{nullptr};
}

void set_file_fault_hook(FileFaultHook hook) { g_fault_hook.store(hook); }

int injected_fault(FileOp op, const std::filesystem::path& path) {
    FileFaultHook hook = g_fault_hook.load(std::memory_order_relaxed);
    return hook ? hook(op, path) : 0;
}

Result<void> File::write_all(std::span<const std::byte> data) {
    while (!data.empty()) {
        auto n = write_some(data);
        if (!n)
            return std::move(n).error();
        data = data.subspan(*n);
    }
    return {};
}

Result<void> File::write_all_at(std::uint64_t offset, std::span<const std::byte> data) {
    while (!data.empty()) {
        auto n = write_some_at(offset, data);
        if (!n)
            return std::move(n).error();
        offset += *n;
        data = data.subspan(*n);
    }
    return {};
}

Result<void> create_folders_durably(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> created;
    if (auto made = create_folders(dir, &created); !made)
        return made;
    for (const auto& folder : created) {
        // A relative name without a folder lies in the working folder.
        const auto parent = folder.parent_path().empty() ? std::filesystem::path(".") : folder.parent_path();
        auto synced = sync_folder(parent);
        if (!synced && synced.error().os_code() != EINVAL)
            return synced;
    }
    return {};
}

Result<std::string> read_file_text(const std::filesystem::path& path) {
    auto file = File::open(path, OpenMode::Read);
    if (!file)
        return std::move(file).error();
    std::string text;
    if (auto size = file->size())
        text.reserve(static_cast<std::size_t>(*size));
    char buffer[64 * 1024];
    for (;;) {
        auto n = file->read(std::as_writable_bytes(std::span(buffer)));
        if (!n)
            return std::move(n).error();
        if (*n == 0)
            return text;
        text.append(buffer, *n);
    }
}

} // namespace launcher::platform
