// The parts of the file-system layer that need nothing but File, the same
// on every system.

#include "platform/fs.h"

#include <span>

#include "platform/file.h"

namespace launcher::platform {

Result<void> File::write_all(std::span<const std::byte> data) {
    while (!data.empty()) {
        auto n = write_some(data);
        if (!n)
            return std::move(n).error();
        data = data.subspan(*n);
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
