#pragma once

// What the player reads when a game file cannot be replaced because a
// program holds it open, the running game most often: the programs by name
// and process id, as far as the system can tell (platform/file_users.h), so
// that the player knows what to close before checking again. The verified
// file waits in the staging folder meanwhile; that is the install's concern.
//
// Used on the patch worker thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_users.h"

namespace launcher {

// The programs named in one message at most; the rest are counted.
inline constexpr std::size_t NAMED_USERS = 3;

// "{path} is in use by vexa.exe (pid 4242): close it and check again", with
// several "by a.exe (pid 1), b.exe (pid 2): close them …" and beyond
// NAMED_USERS "… c.exe (pid 3) and 2 more: …". `users` is not empty.
std::string in_use_message(std::string_view path, const std::vector<platform::FileUser>& users);

// `error`, the failure to install the manifest's `path` at `dest`, with its
// context: the in_use_message of the programs holding `dest` when the
// failure is a file in use and the system names any, "updating {path}"
// otherwise. The kind stays.
Error install_failure(Error error, std::string_view path, const std::filesystem::path& dest);

} // namespace launcher
