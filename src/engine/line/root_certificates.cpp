// The root certificates compiled into the program, for the HTTPS client.

#include <cstddef>
#include <string_view>

#include "engine/line/patch_client.h"

namespace launcher {

namespace embedded {
extern const unsigned char root_certificates[];
extern const std::size_t root_certificates_size;
} // namespace embedded

std::string_view builtin_root_certificates() {
    return {reinterpret_cast<const char*>(embedded::root_certificates), embedded::root_certificates_size};
}

} // namespace launcher
