#pragma once

// Operating-system error codes and their texts.

#include <string>

#include "base/error.h"

namespace launcher::platform {

// The system's own description of an error code (strerror on POSIX,
// FormatMessageW on Windows), without a trailing full stop or line break
// added by us.
std::string system_error_text(int code);

// What an OS error code means for the player: a full disk or quota is
// NoSpace; a file held by another program, or one that may not be written
// (access denied, a read-only file system), is FileInUse; anything else is
// Other.
ErrorKind error_kind(int code);

// The error for an OS error code: its system text followed by
// " (os error N)", with the code kept for Error::os_code and its kind.
Error os_error(int code);

// The calling thread's last OS error code (errno / GetLastError).
int last_error();

} // namespace launcher::platform
