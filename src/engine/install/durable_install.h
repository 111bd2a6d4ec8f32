#pragma once

// Installing verified staging files onto their destinations so that a power
// cut leaves each destination with its old file or the verified new one:
// content flushed before a rename, folders flushed after it; a destination
// on another file system than the staging folder gets a copy beside it
// first. A download installs its verified files in groups
// (install_verified, install_when_due).

#include <filesystem>

#include "base/error.h"

namespace launcher {

// Moves a verified staging file onto its destination in one step, replacing
// what is there: creates missing parent folders, flushes the file to disk
// first and the destination's folder after. Error: "cannot replace {dest}"
// around the system's error.
Result<void> replace_file(const std::filesystem::path& part, const std::filesystem::path& dest);

namespace download {

struct Phase;

// Removes the copies a run left behind (a failed group's, or a process that
// died between making them and renaming them): they are never resumed.
void remove_stale_copies(const std::filesystem::path& staging);

// Installs the verified staging files waiting in `phase` to each of their
// destinations, as one group, counting each content installed into the
// totals; what was installed before a failure stays installed.
Result<void> install_verified(Phase& phase);

// Installs the verified files when a group is due.
Result<void> install_when_due(Phase& phase);

} // namespace download

} // namespace launcher
