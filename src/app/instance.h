#pragma once

// The single-instance guard: at most one launcher per user at a time.
//
// At start-up, before any window exists, the launcher takes an exclusive
// lock on the file launcher.lock in the settings folder. A second copy finds
// the lock taken, tells the user and ends; when the lock cannot be used at
// all the launcher warns in the log and runs unguarded rather than refusing
// to start. The lock lasts as long as the `InstanceLock` that holds it (or
// the process). Only the main thread touches it.
//
// A launcher that replaced its own file hands the guard to the new one it
// starts, with no moment of two launchers holding it and none where a
// third could take it: every launcher passes a gate (launcher.gate, a
// second lock held only while a launcher takes the guard) on its way to
// the guard. The new launcher (Successor) holds the gate from the moment
// it says it has come, by writing the token the old one gave it to
// launcher.handover, until it holds the guard. It opens its window
// meanwhile; the old one keeps the guard, and its duty to put its own file
// back, until that window has drawn a frame. Either side ends the handover
// by creating launcher.succession-TOKEN, and only one of them can: the new one
// when it has drawn (it goes on, and takes the guard once the old one has
// closed), or the old one when the new one ended at the gate, which lets
// the gate go, or did not draw in time (the old one puts itself back, the
// new one closes). A third launcher started meanwhile waits at the gate,
// and then finds the guard taken.
//
// Log target: launcher::instance.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_lock.h"

namespace launcher {

inline constexpr std::string_view INSTANCE_LOCK_FILE = "launcher.lock";
inline constexpr std::string_view INSTANCE_GATE_FILE = "launcher.gate";
inline constexpr std::string_view INSTANCE_HANDOVER_FILE = "launcher.handover";
// The claim that ends a handover: this, "-" and the handover's token.
inline constexpr std::string_view INSTANCE_SUCCESSION_FILE = "launcher.succession";
inline constexpr std::string_view ALREADY_RUNNING_CAPTION = "korvane Launcher";
inline constexpr std::string_view ALREADY_RUNNING_TEXT = "The launcher is already running \u2014 check your taskbar.";

enum class InstanceState {
    Held,           // this process holds the lock
    Unguarded,      // no lock could be used; run anyway
    AlreadyRunning, // another copy holds the lock; the user has been told
};

// The outcome of acquire_instance_lock, and the owner of the lock when
// there is one. Move-only.
class InstanceLock {
public:
    static InstanceLock held(platform::FileLock lock);
    static InstanceLock unguarded() { return InstanceLock(InstanceState::Unguarded); }
    static InstanceLock already_running() { return InstanceLock(InstanceState::AlreadyRunning); }

    InstanceState state() const { return m_state; }

    // Gives up a held lock (state becomes Unguarded); otherwise does
    // nothing. The destructor releases too.
    void release();

private:
    explicit InstanceLock(InstanceState state) : m_state(state) {}

    InstanceState m_state;
    std::optional<platform::FileLock> m_lock;
};

// Shows the "already running" notice: caption, then text. Blocks until the
// user has seen it.
using ShowMessage = std::function<void(std::string_view caption, std::string_view text)>;

// settings_dir() joined with "launcher.lock".
std::filesystem::path instance_lock_path();

// Takes the lock at instance_lock_path(), telling the user through the
// system message box when another copy holds it.
InstanceLock acquire_instance_lock();

// The same with the lock file and the notice given: creates the folders
// above `lock_path`, opens the file (never truncating it) and tries the lock
// without waiting. Held when it gets it; AlreadyRunning after one call of
// `show_message` when another process holds it; otherwise Unguarded after a
// warning in the log.
InstanceLock acquire_instance_lock(const std::filesystem::path& lock_path, const ShowMessage& show_message);

// The new launcher's side of a handover, from the gate to the guard.
// Move-only; the main thread's.
class Successor {
public:
    // Passes the gate beside `lock_path` (waiting for it as any launcher
    // does) and writes `token` to the handover file: the old launcher now
    // knows this one has come. The gate is held from here on.
    static Successor arrive(const std::filesystem::path& lock_path, std::string token);

    // After the window's first frame: claims the handover. False when the
    // old launcher has claimed it back (it put itself back): this one then
    // closes without touching anything.
    bool report_first_frame();

    // After a claimed first frame: the guard, once the old launcher has
    // ended, taken without waiting; the gate and the handover's files then
    // go. Nothing while the old one still runs.
    std::optional<InstanceLock> try_take_guard();

private:
    Successor(std::filesystem::path lock_path, std::string token, std::optional<platform::FileLock> gate)
        : m_lock_path(std::move(lock_path)), m_token(std::move(token)), m_gate(std::move(gate)) {}

    std::filesystem::path m_lock_path;
    std::string m_token;
    std::optional<platform::FileLock> m_gate;
};

// What the old launcher sees of the new one it started with a token.
enum class SuccessorState {
    Starting, // not at the gate yet
    AtGate,   // at the gate, opening its window
    Drawn,    // its window drew a frame and it claimed the handover
    Gone,     // it came to the gate and ended there
};

// For the old launcher, before it starts the new one: forgets the files of
// earlier handovers beside `lock_path`.
void prepare_handover(const std::filesystem::path& lock_path);

// For the old launcher, once a frame: where the new one started with
// `token` is. Never waits.
SuccessorState look_at_successor(const std::filesystem::path& lock_path, std::string_view token);

// For the old launcher that stops waiting: claims the handover back. False
// when the new one has just reported its first frame (it goes on; this one
// closes). A claim that cannot be written counts as made: the old launcher
// then puts itself back, and the new one, which cannot write its claim
// either, closes.
bool withdraw_handover(const std::filesystem::path& lock_path, std::string_view token);

} // namespace launcher
