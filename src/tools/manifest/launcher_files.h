#pragma once

// The launcher programs korvane-manifest publishes beside a release
// (--launcher PLATFORM=FILE): each file read once for its size, digest,
// platform and version, and checked before anything is written.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/manifest/launcher_release.h"

namespace launcher::tools {

// What the command line names: the platform and its file, or a version
// for a platform (--launcher-version PLATFORM=V).
struct LauncherArgument {
    std::string platform;
    std::string value; // a file path (UTF-8) or a version
};

// One launcher to publish: its record (without url) and its bytes.
struct LauncherFile {
    LauncherRelease release;
    std::filesystem::path source;
    std::string bytes;
};

// Reads each file of `files` in order and gives its record. The version is
// the program's own (its Windows version resource or its version note,
// engine/manifest/program_file.h); a --launcher-version for its platform is
// used when the program carries none, and must agree with it otherwise. Fails,
// naming the argument, for a platform launchers are not built for, a
// platform given twice, a version for no --launcher, a file that is empty,
// larger than MAX_LAUNCHER_SIZE or a program for another platform, and a
// version missing or not of the launcher's form.
Result<std::vector<LauncherFile>> read_launcher_files(const std::vector<LauncherArgument>& files,
                                                      const std::vector<LauncherArgument>& versions);

} // namespace launcher::tools
