// korvane Launcher: the window that keeps the game client current and
// starts it. A player starts it without arguments; a launcher that replaced
// itself starts its successor with the arguments of app/launcher_swap.h.
// Logging follows SPDLOG_LEVEL and NO_COLOR (see base/log.h).

#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/process.h"
#include "ui/startup.h"

int main(int argc, char** argv) {
    argv = launcher::platform::utf8_argv(argc, argv);
    launcher::platform::fail_writes_past_file_size_limit();
    const std::vector<std::string> args(argv + 1, argv + argc);
    launcher::AppServices services;
    return launcher::ui::run_launcher(std::move(services), launcher::ui::FramePresentation::Automatic, args);
}
