// Feeds arbitrary bytes to the reader of program files (PE version
// resources, ELF version notes): whatever the offsets inside say, it gives
// a platform and maybe a version, or an error, and never reads outside the
// bytes (AddressSanitizer watches). A Windows program's version always has
// the launcher's form, since it comes from four 16-bit numbers.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "engine/manifest/launcher_release.h"
#include "engine/manifest/program_file.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer hands over exactly `size` bytes: AddressSanitizer sees a read past them.
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    auto program = launcher::read_program_file(bytes);
    if (!program)
        return 0;
    check(!program->platform.empty(), "a program names its platform");
    if (program->version && program->platform.starts_with("windows-"))
        check(launcher::parse_launcher_version(*program->version).has_value(),
              "a version resource gives a launcher version");
    return 0;
}
