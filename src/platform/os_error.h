#pragma once

// Operating-system error codes and their texts.

#include <string>

namespace launcher::platform {

// The system's own description of an error code (strerror on POSIX,
// FormatMessageW on Windows), without a trailing full stop or line break
// added by us.
std::string system_error_text(int code);

// The calling thread's last OS error code (errno / GetLastError).
int last_error();

} // namespace launcher::platform
