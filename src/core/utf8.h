#pragma once

// UTF-8 validity, as the settings file and folder listings need it.

#include <string_view>

namespace launcher {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

} // namespace launcher
