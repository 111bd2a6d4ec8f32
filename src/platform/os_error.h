#pragma once

// Operating-system error codes and their texts.

#include <string>

#include "base/error.h"

namespace launcher::platform {

// The system's own description of an error code (strerror on POSIX,
// FormatMessageW on Windows), without a trailing full stop or line break
// added by us.
std::string system_error_text(int code);

// The error for an OS error code: its system text followed by
// " (os error N)", with the code kept for Error::os_code.
Error os_error(int code);

// The calling thread's last OS error code (errno / GetLastError).
int last_error();

} // namespace launcher::platform
