#pragma once

// Letter case as Windows' file systems see it: NTFS takes two names for one
// when they are equal after mapping each UTF-16 unit to upper case by a
// fixed table. The table here is Unicode's simple upper-case mapping of the
// Basic Multilingual Plane (Latin, Greek, Cyrillic, Armenian, Georgian,
// Glagolitic, fullwidth forms, …); code points above it are never mapped,
// as NTFS compares their surrogates unchanged. Unicode normalisation is
// not applied: "é" written as one code point and as "e" with a combining
// accent stay two names, as on Windows.

#include <string>
#include <string_view>

namespace launcher {

// The upper case of `c` in that table, or `c` itself. ASCII letters are not
// in the table (ascii.h has their rule), nor does anything map onto ASCII.
char32_t windows_upper(char32_t c);

// A key equal for two names exactly when Windows takes them for one name
// (ignoring normalisation): ASCII letters lowered, every other code point
// mapped by windows_upper. Bytes that are not UTF-8 are kept as they are.
std::string windows_case_key(std::string_view utf8);

} // namespace launcher
