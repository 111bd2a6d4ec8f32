#pragma once

// Which programs hold a file open, so that a file that cannot be replaced
// can be explained to the player by the program to close. Only what the
// system itself can tell: where it keeps no such record, or where holding a
// file never stops its replacement, the answer is nobody.
//
// Any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace launcher::platform {

// One program holding a file: the file name of its executable ("vexa.exe"),
// or the name the system gives it when its executable cannot be read, and
// its process id.
struct FileUser {
    std::string name;
    std::uint32_t pid = 0;

    friend bool operator==(const FileUser&, const FileUser&) = default;
};

// The programs holding `file` open at the moment of the call, in the
// system's order, each once. Windows: the Restart Manager's list, which
// also counts a program whose own file or loaded library `file` is. POSIX:
// always empty. Reports the OS error, without context.
Result<std::vector<FileUser>> file_users(const std::filesystem::path& file);

} // namespace launcher::platform
