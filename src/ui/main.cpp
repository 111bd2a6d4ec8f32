// korvane Launcher: the window that keeps the game client current and
// starts it.
//
// Start-up order: logging, the single-instance guard, the window icon, the
// window and its loop; the lock is released once the window has closed.
// Exit status 0, or 1 with "Error: …" on standard error when the window
// cannot be opened.

#include <cstdio>

#include <fmt/format.h>

#include "core/instance.h"
#include "core/log.h"
#include "ui/assets.h"
#include "ui/window.h"

int main() {
    using namespace launcher;
    log::init_logging();

    InstanceLock lock = acquire_instance_lock();
    if (lock.state() == InstanceState::AlreadyRunning)
        return 0; // the user has been told; no window

    const ui::Image icon = ui::embedded_icon();
    Result<void> result = ui::run_window(icon);
    lock.release();
    if (!result) {
        fmt::print(stderr, "Error: {:#}\n", result.error());
        return 1;
    }
    return 0;
}
