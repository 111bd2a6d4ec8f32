// POSIX systems have no proxy setting of their own to read: the
// environment's variables are the way there (libcurl reads them).

#include "platform/system_proxy.h"

namespace launcher::platform {

SystemProxy system_proxy(std::string_view) { return {}; }

} // namespace launcher::platform
