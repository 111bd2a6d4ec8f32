// A launcher stand-in for the single-instance tests: takes the lock the way
// the launcher does at start-up, prints the outcome on a line of its own and
// keeps the lock until a file appears.
//
//   instance_probe [--lock PATH] [--hold-until FILE] [--take-over TOKEN | --hand-over TOKEN]
//
// --take-over takes the guard as a launcher started by one that replaced
// itself does: it comes to the gate, reports its first frame at once (it
// has no window) and takes the guard once the old one has ended;
// --hand-over, once the lock is held, waits for such a successor with TOKEN
// to report its frame, says "handing over", and ends 300 ms later, as a
// launcher closing its window would.
//
// Without --lock it uses the launcher's own lock path, so the settings
// folder follows the environment (XDG_CONFIG_HOME, HOME). The notice goes
// through the real message box: run without a display it lands on standard
// error. Log lines go to standard output, as in the launcher.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/instance.h"
#include "base/log.h"
#include "platform/dialogs.h"

namespace {

const char* state_name(launcher::InstanceState state) {
    switch (state) {
    case launcher::InstanceState::Held: return "Held";
    case launcher::InstanceState::Unguarded: return "Unguarded";
    case launcher::InstanceState::AlreadyRunning: return "AlreadyRunning";
    }
    return "?";
}

// The guard as a successor takes it, or AlreadyRunning when the old
// launcher claimed the handover back or did not end within 30 s.
launcher::InstanceLock take_over_guard(const std::filesystem::path& path, const std::string& token) {
    auto successor = launcher::Successor::arrive(path, token);
    if (!successor.report_first_frame())
        return launcher::InstanceLock::already_running();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto lock = successor.try_take_guard())
            return std::move(*lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return launcher::InstanceLock::already_running();
}

} // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::optional<fs::path> lock_path;
    std::optional<fs::path> hold_until;
    std::optional<std::string> take_over, hand_over;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view option = argv[i];
        if (option == "--lock")
            lock_path = argv[i + 1];
        else if (option == "--hold-until")
            hold_until = argv[i + 1];
        else if (option == "--take-over")
            take_over = argv[i + 1];
        else if (option == "--hand-over")
            hand_over = argv[i + 1];
        else {
            fmt::print(stderr, "unknown option {}\n", option);
            return 2;
        }
    }

    launcher::log::init_logging();
    const fs::path path = lock_path ? *lock_path : launcher::instance_lock_path();
    auto lock = take_over ? take_over_guard(path, *take_over)
                          : launcher::acquire_instance_lock(path, launcher::platform::show_message_box);
    fmt::print("{}\n", state_name(lock.state()));
    std::fflush(stdout);

    if (hand_over) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (launcher::look_at_successor(path, *hand_over) != launcher::SuccessorState::Drawn)
            if (std::chrono::steady_clock::now() >= deadline)
                return 1;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fmt::print("handing over\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        lock.release();
        return 0;
    }

    if (hold_until) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(*hold_until) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    lock.release();
    return 0;
}
