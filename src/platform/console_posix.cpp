// The terminal on POSIX.

#include "platform/console.h"

namespace launcher::platform {

// Terminals take UTF-8 and escape sequences as they are.
void prepare_console() {}

char** utf8_argv(int, char** argv) { return argv; }

void binary_stdout() {}

} // namespace launcher::platform
