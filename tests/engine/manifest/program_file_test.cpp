// Reading a program's platform and version from its bytes: minimal images
// taken apart at each place a reader can go wrong, and the programs this
// build made.

#include "engine/manifest/program_file.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "engine/manifest/build_config.h"
#include "engine/manifest/launcher_release.h"
#include "support/program_images.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using Layout = test::WindowsProgramLayout;

// The reader is given a view of the string's own bytes, so they must live through the call. The
// last test passes a temporary, so the ProgramFile it gets back must not point into them.
Result<ProgramFile> read(const std::string& bytes) { return read_program_file(std::as_bytes(std::span(bytes))); }

// Writes the low byte first, so 0x1000 becomes 00 10 00 00. It overwrites in place and never grows
// the string, so at + 3 must lie inside it.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST(ProgramFile, ReadsThePlatformAndVersionOfWindowsAndLinuxPrograms) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string platform;
        std::optional<std::string> version;
    };
    // A fourth number of 0 is dropped, but three are kept: 0,1,0,0 reads as 0.1.0 and 2,0,0,0 as
    // 2.0.0. A Linux note is taken as written, so 1.4 stays 1.4. Machine 0x14c is 32-bit x86 and
    // 183 is the ELF number for aarch64; an unknown machine is shown in hex and is no error. A
    // program without a version is no error either.
    const Row rows[] = {
        {"FILEVERSION 0,1,0,0", test::windows_program({{0, 1, 0, 0}}), "windows-x86_64", "0.1.0"},
        {"four numbers", test::windows_program({{1, 4, 0, 2}}), "windows-x86_64", "1.4.0.2"},
        {"the largest numbers", test::windows_program({{65535, 65535, 65535, 65535}}), "windows-x86_64",
         "65535.65535.65535.65535"},
        {"a 32-bit machine", test::windows_program({{2, 0, 0, 0}}, 0x14c), "windows-x86", "2.0.0"},
        {"an unknown machine", test::windows_program({{2, 0, 0, 0}}, 0x1234), "windows-machine-1234", "2.0.0"},
        {"no resources", test::windows_program(std::nullopt), "windows-x86_64", std::nullopt},
        {"a version note", test::linux_program("1.4.0"), "linux-x86_64", "1.4.0"},
        {"aarch64", test::linux_program("1.4", 183), "linux-aarch64", "1.4"},
        {"only a build id", test::linux_program(std::nullopt), "linux-x86_64", std::nullopt},
    };
    for (const Row& row : rows) {
        auto program = read(row.bytes);
        ASSERT_TRUE(program) << row.name << ": " << program.error().full();
        EXPECT_EQ(program->platform, row.platform) << row.name;
        EXPECT_EQ(program->version, row.version) << row.name;
    }
}

// Every offset of a file comes from the file: each one pointing elsewhere
// gives an error, never a read outside the bytes.
TEST(ProgramFile, MalformedProgramsAreRefusedNamingThePartAtFault) {
    using Edit = std::function<void(std::string&)>;
    struct Row {
        const char* name;
        Edit edit;
        const char* message;
    };
    // The offset 0xfffffff0 is so near the 32-bit limit that adding 16 wraps to 0, so a sum in 32
    // bits could pass a bounds check. Cutting at PE_HEADER + 10 keeps the 4-byte signature but
    // only 6 of the COFF header's 20 bytes. A block length of 60 is too short because 6 bytes of
    // header, 32 of key and 2 of padding come before the 52 bytes of fixed information, 92 in all.
    const Row rows[] = {
        {"neither MZ nor ELF", [](std::string& b) { b[0] = 'Z'; }, "not a Windows or Linux program"},
        {"PE header beyond the end", [](std::string& b) { put_u32(b, 0x3c, 0xffff'fff0); },
         "malformed program: no PE header"},
        {"cut inside the COFF header", [](std::string& b) { b.resize(Layout::PE_HEADER + 10); },
         "malformed program: the COFF header lies outside the file"},
        {"a ROM image", [](std::string& b) { b[Layout::OPTIONAL_HEADER] = 0x07; },
         "malformed program: the optional header is neither PE32 nor PE32+"},
        {"resources in no section", [](std::string& b) { put_u32(b, Layout::RESOURCE_DIRECTORY_ENTRY, 0x9000); },
         "malformed program: the resource directory lies outside the file"},
        {"section past the end of the file", [](std::string& b) { b.resize(Layout::RESOURCES + 8); },
         "malformed program: the resource directory lies outside the file"},
        {"entries beyond the section, none of them the version",
         [](std::string& b) {
             // Type 3 is an icon, so the search does not stop at the first entry. The next line
             // sets the count of numbered entries to 127, which at 8 bytes each need 1016 bytes
             // after the directory's 16-byte header, more than the section holds.
             put_u32(b, Layout::TYPE_ENTRY, 3);
             b[Layout::RESOURCES + 14] = '\x7f';
         },
         "malformed program: a resource directory lies outside the file"},
        {"version type given as a leaf",
         [](std::string& b) { put_u32(b, Layout::TYPE_ENTRY + 4, 0x48); },
         "malformed program: the version resource's directory is not three levels deep"},
        {"data beyond its section", [](std::string& b) { put_u32(b, Layout::DATA_ENTRY + 4, 0x1000); },
         "malformed program: the version resource lies outside the file"},
        {"block too short", [](std::string& b) { b[Layout::VERSION_INFO] = 60; },
         "malformed program: the version resource is too short for its fixed file information"},
        {"another key", [](std::string& b) { b[Layout::VERSION_INFO + 6] = 'W'; },
         "malformed program: the version resource does not start with VS_VERSION_INFO"},
        {"wrong signature", [](std::string& b) { b[Layout::FIXED_FILE_INFO] = 0; },
         "malformed program: the version resource's fixed file information has a wrong signature"},
    };
    for (const Row& row : rows) {
        // Each row edits a fresh image, so the edits do not add up and the message comes from that
        // one change.
        std::string bytes = test::windows_program({{1, 2, 3, 4}});
        row.edit(bytes);
        auto program = read(bytes);
        ASSERT_FALSE(program) << row.name;
        EXPECT_EQ(program.error().full(), row.message) << row.name;
    }
    // No RT_VERSION among the types: no version, no error.
    std::string icon_only = test::windows_program({{1, 2, 3, 4}});
    // The entry count stays true here, unlike in the row above that also changes the type, so the
    // search ends inside the section and simply finds no version.
    put_u32(icon_only, Layout::TYPE_ENTRY, 3);
    EXPECT_EQ(read(icon_only).value().version, std::nullopt);

    // Byte 4 is the ELF class, where 1 means 32-bit. A 64-bit header takes 64 bytes, so 40 cut it
    // short. The section table lies at the end of the image, so losing a single byte damages it.
    // The first note follows the header at 64, and its second word is the length of its content,
    // set here to 4096.
    const Row elf_rows[] = {
        {"32-bit", [](std::string& b) { b[4] = 1; }, "not a 64-bit little-endian ELF program, the only kind read"},
        {"cut in its header", [](std::string& b) { b.resize(40); }, "malformed program: the ELF header lies outside the file"},
        {"section table beyond the end", [](std::string& b) { b.resize(b.size() - 1); },
         "malformed program: the section table lies outside the file"},
        {"a note longer than its section", [](std::string& b) { put_u32(b, 64 + 4, 4096); },
         "malformed program: a note runs past its section"},
    };
    for (const Row& row : elf_rows) {
        std::string bytes = test::linux_program("1.0");
        row.edit(bytes);
        auto program = read(bytes);
        ASSERT_FALSE(program) << row.name;
        EXPECT_EQ(program.error().full(), row.message) << row.name;
    }
}

// The programs of this build carry its version: the tools beside the tests
// (a version note on Linux, a version resource on Windows), and a Windows
// launcher cross-built from this source, when scripts/build-windows.sh has
// made one.
TEST(ProgramFile, TheBuildsOwnProgramsCarryItsVersion) {
    for (const char* file : {KORVANE_PATCH_BIN, KORVANE_MANIFEST_BIN}) {
        auto bytes = test::read_file(file);
        // An empty read is caught here, so that a missing tool is not reported as a file of the
        // wrong kind.
        ASSERT_FALSE(bytes.empty()) << file;
        auto program = read(bytes);
        ASSERT_TRUE(program) << file << ": " << program.error().full();
        EXPECT_EQ(program->platform, LAUNCHER_PLATFORM) << file;
        ASSERT_TRUE(program->version) << file;
        // Compared as versions and not as text, because a Windows resource yields at least three
        // numbers however the build's version is spelled.
        EXPECT_EQ(compare_versions(*program->version, LAUNCHER_VERSION), std::strong_ordering::equal)
            << file << ": " << *program->version;
    }
    const fs::path exe = fs::path(LAUNCHER_SOURCE_DIR) / "build/windows/korvane-launcher.exe";
    std::error_code ec;
    // The error code overload does not throw when the path cannot be examined. Skipping ends the
    // test here, after the tools above have been checked.
    if (!fs::is_regular_file(exe, ec))
        GTEST_SKIP() << "no cross-built " << exe.string();
    auto program = read(test::read_file(exe));
    ASSERT_TRUE(program) << program.error().full();
    // The platform is spelled out because this program is built for Windows even when the tests
    // run on Linux, where LAUNCHER_PLATFORM differs.
    EXPECT_EQ(program->platform, "windows-x86_64");
    ASSERT_TRUE(program->version);
    // Only the form of the version is checked: the file may be left from an earlier build, whose
    // version need not equal LAUNCHER_VERSION.
    EXPECT_TRUE(parse_launcher_version(*program->version)) << *program->version;
}

} // namespace
} // namespace launcher
