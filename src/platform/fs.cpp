// The parts of the file-system layer that need nothing but File, the same
// on every system.

#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <span>
#include <system_error>

#include "platform/file.h"

namespace launcher::platform {

namespace {
std::atomic<FileFaultHook> g_fault_hook{nullptr};
}

void set_file_fault_hook(FileFaultHook hook) { g_fault_hook.store(hook); }

int injected_fault(FileOp op, const std::filesystem::path& path) {
    // Loaded once, so a hook cleared by another thread between the test and the call cannot turn
    // into a null call.
    FileFaultHook hook = g_fault_hook.load(std::memory_order_relaxed);
    return hook ? hook(op, path) : 0;
}

Result<void> File::write_all(std::span<const std::byte> data) {
    // write_some may take only part of the data: if it takes 4 of 10 bytes, the next round offers
    // the remaining 6.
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
        // Offset and data advance together: 4 of 10 bytes written at 100 leave 6 to write at 104.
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

Result<void> link_or_copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto linked = link_file(from, to);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at `to` counts as existing. A
    // lookup that fails for another reason also returns the link error; the copy runs only when
    // the name is known to be free.
    if (linked || std::filesystem::symlink_status(to, ec).type() != std::filesystem::file_type::not_found)
        return linked;
    std::filesystem::path temp = to;
    temp += ".copying";
    auto copied = [&]() -> Result<void> {
        // The temporary name is fixed, so copy_file overwrites a leftover from an interrupted run.
        if (auto r = platform::copy_file(from, temp); !r)
            return r;
        // Flushed before the rename; otherwise a power cut could leave `to` naming incomplete
        // content.
        if (auto r = sync_files({temp}); !r)
            return r;
        if (auto r = replace_file(temp, to); !r)
            return r;
        // A file system that cannot flush a folder (EINVAL) keeps the name
        // as durably as it can.
        const auto parent = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
        if (auto r = sync_folder(parent); !r && r.error().os_code() != EINVAL)
            return r;
        return {};
    }();
    // The result is dropped so that the caller sees the first error. If only the folder flush
    // failed, the rename has already taken this name away and `to` stays.
    if (!copied)
        (void)remove_file(temp);
    return copied;
}

Result<std::string> read_file_text(const std::filesystem::path& path) {
    auto file = File::open(path, OpenMode::Read);
    if (!file)
        return std::move(file).error();
    std::string text;
    // The size only saves reallocations: when it is unavailable or the file changes length, the
    // loop still reads until a read gives 0 bytes.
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
