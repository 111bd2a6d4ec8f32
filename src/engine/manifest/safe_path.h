#pragma once

// Manifest paths: turning one into a path under a folder, or refusing it,
// and the two questions the client check asks about a path.
//
// A manifest path is UTF-8 text whose segments are separated by slashes or
// backslashes. The rules here are the same on every platform, so a manifest
// that is accepted on Linux is accepted on Windows and lands in the same
// place. Nothing here touches the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// `root` followed by the components of `rel`, or nothing when `rel` could
// name anything outside `root`. Backslashes count as slashes; empty and "."
// components are dropped. Nothing is given for a drive prefix at the start
// (a letter and ':', as in "C:x"), a leading slash (which also covers
// "//server/share"), a ".." anywhere, a NUL byte anywhere (the operating
// system would cut the name there), or a path with no component left. A
// component such as "x:y" after the first is an ordinary name.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view rel);

// The place `rel` names under any root, for telling whether two manifest
// paths collide: its safe_join components joined by '/', ASCII letters
// lowered; nothing when safe_join refuses it. "System/A.dll", "system\a.dll"
// and "./system//a.dll/" all give "system/a.dll".
std::optional<std::string> destination_key(std::string_view rel);

// Why Windows could not create the file `rel` names, or nothing when it
// could. Checked on every system, so that a manifest accepted anywhere
// installs on Windows: a component holding one of < > : " | ? * (a colon
// would also open an alternate data stream), a component ending in a dot
// or a space (Windows strips those, so the file would land under another
// name), or a reserved device name such as CON, NUL, COM1 or LPT9, in any
// ASCII case and with or without an extension ("nul.txt" names the device
// too). The reason reads after "cannot be created on Windows: ". Expects a
// path safe_join accepts; nothing for one it refuses.
std::optional<std::string> windows_name_problem(std::string_view rel);

// Whether the first segment of `rel`, splitting at every slash and
// backslash, is "system" in any ASCII case. "system" alone counts.
bool is_system_path(std::string_view rel);

// Whether `rel` is exactly the two segments "system" and "vexa.exe" in any
// ASCII case. "./system/vexa.exe" and "system/vexa.exe/" are not.
bool is_game_executable_path(std::string_view rel);

// A manifest path for messages ("files[3].path {} escapes the client root"):
// in double quotes, with backslashes and double quotes escaped by a
// backslash, as debug_quoted in quote.h; a\b"c shows as "a\\b\"c".
std::string quote_path(std::string_view rel);

} // namespace launcher
