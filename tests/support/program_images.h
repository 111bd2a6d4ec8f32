#pragma once

// The smallest program files that carry a platform and a version, as
// engine/manifest/program_file.h reads them: a Windows program (PE32+) with a
// version resource, and a Linux program (64-bit ELF) with the version note.
// They are never run; they let tests publish a launcher for either platform
// on any system, and take a file apart at a known place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace launcher::test {

// Where the parts of windows_program lie in the file.
struct WindowsProgramLayout {
    static constexpr std::size_t PE_HEADER = 0x40;        // "PE\0\0"
    static constexpr std::size_t OPTIONAL_HEADER = 0x58;  // its magic
    static constexpr std::size_t RESOURCE_DIRECTORY_ENTRY = OPTIONAL_HEADER + 112 + 16; // RVA, size
    static constexpr std::size_t SECTION_TABLE = 0x148;
    static constexpr std::size_t RESOURCES = 0x200;       // the .rsrc section: the resource root
    static constexpr std::size_t TYPE_ENTRY = RESOURCES + 16; // id, target of the root's one entry
    static constexpr std::size_t DATA_ENTRY = RESOURCES + 0x48;   // RVA, size of VS_VERSIONINFO
    static constexpr std::size_t VERSION_INFO = RESOURCES + 0x58; // VS_VERSIONINFO
    static constexpr std::size_t FIXED_FILE_INFO = VERSION_INFO + 40;
};

// A Windows program for `machine` whose version resource's FILEVERSION is
// `version`; without a version, one with no resources at all.
std::string windows_program(std::optional<std::array<std::uint16_t, 4>> version, std::uint16_t machine = 0x8664);

// A Linux program for `machine` (62: x86-64) whose version note holds
// `version`, after a GNU build-id note in the same section; without a
// version, only the build-id note.
std::string linux_program(std::optional<std::string> version, std::uint16_t machine = 62);

} // namespace launcher::test
