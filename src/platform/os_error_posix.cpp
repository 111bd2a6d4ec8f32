// errno and its text.

#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace launcher::platform {

std::string system_error_text(int code) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text;
}

ErrorKind error_kind(int code) {
    switch (code) {
    case ENOSPC:
    case EDQUOT:
        return ErrorKind::NoSpace;
    case EBUSY:
    case ETXTBSY:
    case EACCES:
    case EPERM:
    case EROFS:
        return ErrorKind::FileInUse;
    default:
        return ErrorKind::Other;
    }
}

int last_error() { return errno; }

} // namespace launcher::platform
