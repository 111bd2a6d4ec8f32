// The process entry apart from main(): logging, the lock, the window.

#include "ui/startup.h"

#include <cstdio>

#include <fmt/format.h>

#include "app/instance.h"
#include "app/log_file.h"
#include "base/log.h"
#include "engine/build_config.h"
#include "ui/assets.h"

namespace launcher::ui {

int run_launcher(AppServices services, FramePresentation presentation) {
    log::init_logging();

    InstanceLock lock = acquire_instance_lock();
    if (lock.state() == InstanceState::AlreadyRunning)
        return 0; // the user has been told; no window
    // The log file from here on: one launcher at a time writes it. Its
    // first line for this run says which launcher runs.
    init_logging_with_file();
    log::app().info("korvane Launcher {} starting", LAUNCHER_VERSION);

    const Image icon = embedded_icon();
    Result<void> result = run_window(icon, std::move(services), presentation);
    lock.release();
    if (!result) {
        fmt::print(stderr, "Error: {:#}\n", result.error());
        return 1;
    }
    return 0;
}

} // namespace launcher::ui
