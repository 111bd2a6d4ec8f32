#pragma once

// Programs: the path of the running one, and starting others detached.

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace launcher::platform {

// The full path of the running program's file.
Result<std::filesystem::path> current_executable();

// Starts `program` with `args` (not including the program itself) and
// `working_dir` as its working folder, in a session of its own, and returns
// once it runs or has failed to start. The started program is never waited
// for and never left behind as a zombie; it outlives the launcher. A
// Windows program (a file beginning with "MZ") is started through `wine`
// when wine is on the PATH. The error is the OS error that stopped the
// start, e.g. "Permission denied (os error 13)".
Result<void> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& working_dir);

} // namespace launcher::platform
