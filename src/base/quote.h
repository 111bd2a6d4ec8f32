#pragma once

// Text shown in messages the way Rust's Debug shows a string or a path: in
// double quotes, with double quotes and backslashes escaped by a backslash
// and control characters escaped too, so that a message stays on one line
// whatever the text holds. a\b"c shows as "a\\b\"c".

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace launcher {

inline std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
            else
                out += c;
        }
    }
    out += '"';
    return out;
}

} // namespace launcher
