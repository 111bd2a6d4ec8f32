// The process entry apart from main(): logging, the lock, the window.

#include "ui/startup.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/instance.h"
#include "app/launcher_swap.h"
#include "app/log_file.h"
#include "base/log.h"
#include "engine/manifest/build_config.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "ui/assets.h"

namespace launcher::ui {

namespace {

// After the window's first frame, in the background: a launcher that takes
// over waits for the one before it to end and takes the guard; then the
// old launcher's set-aside file goes, tried at once and every half second
// for a while (on Windows it can go only once that launcher has ended).
// Holds the guard it took until it is destroyed.
class Settling {
public:
    Settling() = default;
    Settling(const Settling&) = delete;
    Settling& operator=(const Settling&) = delete;
    ~Settling() { stop(); }

    void start(std::optional<Successor> successor, std::optional<std::filesystem::path> program) {
        m_thread = std::jthread([this, successor = std::move(successor),
                                 program = std::move(program)](std::stop_token stop) mutable {
            std::mutex mutex;
            std::condition_variable_any pause;
            std::unique_lock lock(mutex);
            auto go_on_after = [&](std::chrono::milliseconds time) {
                return !pause.wait_for(lock, stop, time, [] { return false; }) && !stop.stop_requested();
            };
            while (successor) {
                if (auto guard = successor->try_take_guard()) {
                    const std::lock_guard hold(m_guard_mutex);
                    m_guard.emplace(std::move(*guard));
                    break;
                }
                if (!go_on_after(std::chrono::milliseconds(20)))
                    return;
            }
            for (int tries = 0; program && tries < 240 && !remove_set_aside(*program); ++tries)
                if (!go_on_after(std::chrono::milliseconds(500)))
                    return;
        });
    }

    // Ends the background work and gives the guard up.
    void stop() {
        if (m_thread.joinable()) {
            m_thread.request_stop();
            m_thread.join();
        }
        const std::lock_guard hold(m_guard_mutex);
        m_guard.reset();
    }

private:
    std::mutex m_guard_mutex;
    std::optional<InstanceLock> m_guard;
    std::jthread m_thread;
};

} // namespace

int run_launcher(AppServices services, FramePresentation presentation, const std::vector<std::string>& args) {
    log::init_logging();

    services.succession = find_succession(args);
    // A launcher that takes over opens its window at the gate, while the
    // one before it still holds the guard; it takes the guard once that one
    // has seen its first frame and ended.
    std::optional<Successor> successor;
    InstanceLock lock = InstanceLock::unguarded();
    if (services.succession)
        successor.emplace(Successor::arrive(instance_lock_path(), services.succession->token));
    else
        lock = acquire_instance_lock();
    if (lock.state() == InstanceState::AlreadyRunning)
        return 0; // the user has been told; no window
    // The log file from here on: one launcher at a time writes it, or the
    // two of a handover. Its first line for this run says which launcher
    // runs.
    init_logging_with_file();
    log::app().info("korvane Launcher {} starting", services.launcher_version);

    auto exe = services.current_exe ? services.current_exe() : platform::current_executable();
    std::optional<std::filesystem::path> program;
    if (exe)
        program = *exe;
    Settling settling;
    services.first_frame_drawn = [&] {
        if (successor && !successor->report_first_frame())
            return false;
        settling.start(std::exchange(successor, std::nullopt), program);
        return true;
    };

    const Image icon = embedded_icon();
    Result<void> result = run_window(icon, std::move(services), presentation);
    settling.stop();
    lock.release();
    if (!result) {
        // Also in the log file: a launcher without a console has nothing
        // else to show.
        log::app().error("{:#}", result.error());
        if (successor)
            log::app().info("the launcher before this one puts itself back");
        fmt::print(stderr, "Error: {:#}\n", result.error());
        return 1;
    }
    return 0;
}

} // namespace launcher::ui
