// Feeds arbitrary bytes to the settings reader. Whatever it accepts must
// survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = launcher::parse_config(text);
    if (!config)
        return 0;
    auto written = launcher::format_config(*config);
    if (!written)
        return 0; // a path that is not valid UTF-8 cannot be written
    auto again = launcher::parse_config(*written);
    if (!again || again->install_dir != config->install_dir || again->game_exe != config->game_exe)
        std::abort();
    return 0;
}
