// The single-instance lock and what a second launcher does.

#include "app/instance.h"

#include <fmt/format.h>

#include "app/config.h"
#include "base/log.h"
#include "platform/dialogs.h"
#include "platform/file.h"
#include "platform/fs.h"

#include <chrono>
#include <span>

namespace launcher {

InstanceLock InstanceLock::held(platform::FileLock lock) {
    InstanceLock result(InstanceState::Held);
    result.m_lock.emplace(std::move(lock));
    return result;
}

void InstanceLock::release() {
    if (m_state != InstanceState::Held)
        return;
    m_lock.reset();
    m_state = InstanceState::Unguarded;
}

std::filesystem::path instance_lock_path() { return settings_dir() / INSTANCE_LOCK_FILE; }

InstanceLock acquire_instance_lock() {
    return acquire_instance_lock(instance_lock_path(), platform::show_message_box);
}

namespace {

namespace fs = std::filesystem;

// The longest a launcher waits at the gate: another holds it only while it
// takes the guard, or while it waits for a launcher that replaced itself to
// end, which takes a moment.
constexpr std::chrono::seconds GATE_WAIT{15};

fs::path beside(const fs::path& lock_path, std::string_view name) { return lock_path.parent_path() / name; }

// The gate, or nothing when it cannot be had (logged): the guard is then
// taken without it, as before there was one.
std::optional<platform::FileLock> pass_gate(const fs::path& lock_path, std::chrono::milliseconds wait) {
    auto gate = platform::FileLock::acquire(beside(lock_path, INSTANCE_GATE_FILE), wait);
    if (!gate) {
        log::instance().warn("could not use the gate beside {}: {:#}", lock_path.string(), gate.error());
        return std::nullopt;
    }
    if (!*gate)
        log::instance().warn("the gate beside {} stayed taken for {} s; going on without it", lock_path.string(),
                             std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    return std::move(*gate);
}

// Takes the guard, waiting up to `wait`, and tells the user when another
// copy keeps it.
InstanceLock take_guard(const fs::path& lock_path, std::chrono::milliseconds wait, const ShowMessage& show_message) {
    auto unguarded = [&](const Error& error) {
        log::instance().warn("could not use single-instance lock at {}: {:#}; continuing unguarded",
                             lock_path.string(), error);
        return InstanceLock::unguarded();
    };
    auto lock = wait.count() > 0 ? platform::FileLock::acquire(lock_path, wait) : platform::FileLock::try_acquire(lock_path);
    if (!lock)
        return unguarded(lock.error());
    if (!*lock) {
        show_message(ALREADY_RUNNING_CAPTION, ALREADY_RUNNING_TEXT);
        return InstanceLock::already_running();
    }
    return InstanceLock::held(std::move(**lock));
}

enum class Claim { Ours, Theirs, Unusable };

fs::path succession_path(const fs::path& lock_path, std::string_view token) {
    return beside(lock_path, fmt::format("{}-{}", INSTANCE_SUCCESSION_FILE, token));
}

// Creates the succession file with `verdict`: only one side of a handover
// can.
Claim claim_succession(const fs::path& lock_path, std::string_view token, std::string_view verdict) {
    const fs::path path = succession_path(lock_path, token);
    auto file = platform::File::open(path, platform::OpenMode::WriteExclusive);
    if (!file) {
        std::error_code ec;
        if (fs::exists(path, ec))
            return Claim::Theirs;
        log::instance().warn("could not write {}: {:#}", path.string(), file.error());
        return Claim::Unusable;
    }
    const std::string text = fmt::format("{} {}\n", token, verdict);
    if (auto written = file->write_all(std::as_bytes(std::span(text.data(), text.size()))); !written)
        log::instance().warn("could not write {}: {:#}", path.string(), written.error());
    return Claim::Ours;
}

// Removes the handover file and the claim of `token`, or with none, every
// claim.
void forget_handover(const fs::path& lock_path, std::optional<std::string_view> token) {
    std::error_code ignored;
    fs::remove(beside(lock_path, INSTANCE_HANDOVER_FILE), ignored);
    if (token) {
        fs::remove(succession_path(lock_path, *token), ignored);
        return;
    }
    auto entries = platform::list_folder(lock_path.parent_path());
    if (!entries)
        return;
    for (const auto& entry : *entries)
        if (!entry.is_folder && entry.path.filename().string().starts_with(INSTANCE_SUCCESSION_FILE))
            fs::remove(entry.path, ignored);
}

Result<void> make_folder(const fs::path& lock_path) {
    if (lock_path.has_parent_path())
        return platform::create_folders(lock_path.parent_path());
    return {};
}

} // namespace

InstanceLock acquire_instance_lock(const std::filesystem::path& lock_path, const ShowMessage& show_message) {
    if (auto created = make_folder(lock_path); !created) {
        log::instance().warn("could not use single-instance lock at {}: {:#}; continuing unguarded",
                             lock_path.string(), created.error());
        return InstanceLock::unguarded();
    }
    auto gate = pass_gate(lock_path, GATE_WAIT);
    return take_guard(lock_path, std::chrono::milliseconds(0), show_message);
}

Successor Successor::arrive(const fs::path& lock_path, std::string token) {
    std::optional<platform::FileLock> gate;
    if (auto created = make_folder(lock_path); !created)
        log::instance().warn("could not use single-instance lock at {}: {:#}", lock_path.string(), created.error());
    else
        gate = pass_gate(lock_path, GATE_WAIT);
    if (auto told = platform::write_file_atomic(beside(lock_path, INSTANCE_HANDOVER_FILE), token); !told)
        log::instance().warn("could not tell the launcher before that this one is waiting: {:#}", told.error());
    log::instance().info("taking over from the launcher that replaced itself");
    return Successor(lock_path, std::move(token), std::move(gate));
}

bool Successor::report_first_frame() {
    if (claim_succession(m_lock_path, m_token, "drawn") == Claim::Ours) {
        log::instance().info("the window is up; the launcher before this one closes");
        return true;
    }
    log::instance().warn("the launcher before this one has put itself back; closing");
    return false;
}

std::optional<InstanceLock> Successor::try_take_guard() {
    auto lock = platform::FileLock::try_acquire(m_lock_path);
    if (lock && !*lock)
        return std::nullopt;
    InstanceLock taken = InstanceLock::unguarded();
    if (!lock)
        log::instance().warn("could not use single-instance lock at {}: {:#}; continuing unguarded",
                             m_lock_path.string(), lock.error());
    else
        taken = InstanceLock::held(std::move(**lock));
    m_gate.reset();
    forget_handover(m_lock_path, m_token);
    return taken;
}

void prepare_handover(const fs::path& lock_path) { forget_handover(lock_path, std::nullopt); }

SuccessorState look_at_successor(const fs::path& lock_path, std::string_view token) {
    if (auto claim = platform::read_file_text(succession_path(lock_path, token));
        claim && *claim == fmt::format("{} drawn\n", token))
        return SuccessorState::Drawn;
    auto text = platform::read_file_text(beside(lock_path, INSTANCE_HANDOVER_FILE));
    if (!text || *text != token)
        return SuccessorState::Starting;
    // The new launcher holds the gate from before it wrote its token until
    // it has the guard, which this launcher still holds: a free gate means
    // that it has ended.
    auto gate = platform::FileLock::try_acquire(beside(lock_path, INSTANCE_GATE_FILE));
    return gate && *gate ? SuccessorState::Gone : SuccessorState::AtGate;
}

bool withdraw_handover(const fs::path& lock_path, std::string_view token) {
    return claim_succession(lock_path, token, "withdrawn") != Claim::Theirs;
}

} // namespace launcher
