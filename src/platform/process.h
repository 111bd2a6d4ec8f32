#pragma once

// Programs: the path of the running one, and starting others detached.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher::platform {

// The full path of the running program's file.
Result<std::filesystem::path> current_executable();

// Whether another file can be renamed over the file of a running program:
// yes on POSIX, where the program goes on running from the content it
// started with; no on Windows, where that file can only be renamed aside
// within its folder (and not deleted or overwritten) while it runs.
bool can_replace_running_program();

// The program called `name` as the system would find it on the PATH: in
// the first PATH folder holding an executable regular file of that name.
// Empty and relative PATH entries are skipped, so the current folder never
// supplies a program; without a PATH the system's default search path is
// used. Nothing when no folder has it.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Starts `program` with `args` (not including the program itself) and
// `working_dir` as its working folder, in a session of its own, and returns
// once it runs or has failed to start. The started program is never waited
// for and never left behind as a zombie; it outlives the launcher. A
// Windows program (a file beginning with "MZ") is started through `wine`
// when wine is on the PATH. The error is the OS error that stopped the
// start, e.g. "Permission denied (os error 13)".
Result<void> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& working_dir);

// Makes a write past the process's file-size limit (`ulimit -f`) fail with
// "File too large", as a full disk fails it, instead of ending the program
// before it can say why. Programs it starts get the default back. Windows
// has no such limit.
void fail_writes_past_file_size_limit();

// Shows `folder` in the system's file manager (Explorer; on other systems
// the desktop's through xdg-open), without waiting for it.
Result<void> open_folder(const std::filesystem::path& folder);

} // namespace launcher::platform
