#pragma once

// What a program file says about itself: the platform it is built for and
// the version it carries, read from its bytes on any system, so that the
// Linux korvane-manifest can publish a Windows launcher.
//
// - A Windows program (PE, "MZ"): the machine of its COFF header, and the
//   file version of the VS_FIXEDFILEINFO in its version resource
//   (RT_VERSION, the first name and language), written with its trailing
//   zero numbers left out down to three: FILEVERSION 0,1,0,0 reads "0.1.0",
//   1,4,0,2 reads "1.4.0.2".
// - A Linux program (64-bit little-endian ELF): the machine of its header,
//   and the text of the note "korvane" of type 1 in a note section, which
//   cmake/Version.cmake links into every program of the build (ELF has no
//   version resource).
//
// Nothing is trusted: every offset and length is checked against the
// bytes, and a malformed file gives an error, never a read outside them.
// No I/O; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace launcher {

struct ProgramFile {
    // As a manifest's launcher records name platforms: "windows-x86_64",
    // "windows-x86", "windows-aarch64", "linux-x86_64", "linux-aarch64", or
    // "windows-machine-<hex>" / "linux-machine-<number>" for others.
    std::string platform;
    // Nothing when the program carries no version (no version resource,
    // no note).
    std::optional<std::string> version;
};

// The ELF note that holds the version: its name and type.
inline constexpr std::string_view VERSION_NOTE_NAME = "korvane";
inline constexpr std::uint32_t VERSION_NOTE_TYPE = 1;

// Reads a program file's bytes. Fails with "not a Windows or Linux program"
// for anything that is neither, and with a message naming the part at
// fault for a program that is malformed ("the resource directory lies
// outside the file").
Result<ProgramFile> read_program_file(std::span<const std::byte> bytes);

} // namespace launcher
