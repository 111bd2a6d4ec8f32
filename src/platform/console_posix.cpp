#include "platform/console.h"

namespace launcher::platform {

// Terminals take UTF-8 and escape sequences as they are.
void prepare_console() {}

} // namespace launcher::platform
