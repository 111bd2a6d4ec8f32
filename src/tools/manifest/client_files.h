#pragma once

// The client folder as korvane-manifest sees it, in both of its forms (the
// manifest on standard output, and the published site): the files it
// lists, the launcher's rules a release must pass, and signing.

#include <filesystem>
#include <vector>

#include "base/error.h"
#include "engine/manifest/manifest.h"
#include "engine/manifest/manifest_signature.h"

namespace launcher::tools {

// The regular files below `root`, as manifest paths (relative, forward
// slashes), sorted; size and digest not yet taken. The staging folder
// .launcher-patch a launcher leaves at the top is skipped; anything that is
// neither a file nor a folder is skipped with a line on standard error.
Result<std::vector<ManifestFile>> list_client_files(const std::filesystem::path& root);

// Takes each file's size and SHA-256 in one read, on as many threads as the
// process has CPUs to use (platform::available_cpus, at most 8).
Result<void> hash_client_files(const std::filesystem::path& root, std::vector<ManifestFile>& files);

// Whether the launcher will accept `manifest`: validate_manifest, and the
// game executable system/vexa.exe listed. The error reads after "the client
// folder cannot be published: ".
Result<void> check_installable(const Manifest& manifest);

// The publisher's Ed25519 private key (PEM) from `key_file`.
Result<SigningKey> load_signing_key(const std::filesystem::path& key_file);

} // namespace launcher::tools
