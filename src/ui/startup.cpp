// The process entry apart from main(): logging, the lock, the window.

#include "ui/startup.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "app/instance.h"
#include "app/launcher_swap.h"
#include "app/log_file.h"
#include "base/log.h"
#include "engine/build_config.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "ui/assets.h"

namespace launcher::ui {

namespace {

// How long a new launcher waits for the one it replaces to end.
constexpr std::chrono::seconds TAKE_OVER_WAIT{30};

// The old launcher's file, set aside when it replaced itself, goes as soon
// as it can: on Windows only once that launcher has ended. Tried at once,
// then every half second for a while, in the background.
class SetAsideRemoval {
public:
    explicit SetAsideRemoval(std::filesystem::path program) {
        if (remove_set_aside(program))
            return;
        m_thread = std::jthread([program = std::move(program)](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any pause;
            std::unique_lock lock(mutex);
            for (int tries = 0; tries < 240; ++tries) {
                if (pause.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; }) ||
                    stop.stop_requested() || remove_set_aside(program))
                    return;
            }
        });
    }

private:
    std::jthread m_thread;
};

} // namespace

int run_launcher(AppServices services, FramePresentation presentation, const std::vector<std::string>& args) {
    log::init_logging();

    services.succession = find_succession(args);
    InstanceLock lock = services.succession
                            ? take_over_instance_lock(instance_lock_path(), services.succession->token,
                                                      TAKE_OVER_WAIT, platform::show_message_box)
                            : acquire_instance_lock();
    if (lock.state() == InstanceState::AlreadyRunning)
        return 0; // the user has been told; no window
    // The log file from here on: one launcher at a time writes it. Its
    // first line for this run says which launcher runs.
    init_logging_with_file();
    log::app().info("korvane Launcher {} starting", services.launcher_version);

    auto exe = services.current_exe ? services.current_exe() : platform::current_executable();
    std::optional<SetAsideRemoval> removal;
    if (exe)
        removal.emplace(*exe);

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
