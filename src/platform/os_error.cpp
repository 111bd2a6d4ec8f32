// The base error type for an OS error code, both systems alike.

#include "platform/os_error.h"

namespace launcher::platform {

Error os_error(int code) { return Error::os(code, system_error_text(code)).with_kind(error_kind(code)); }

} // namespace launcher::platform
