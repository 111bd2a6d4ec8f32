// The single-instance lock and what a second launcher does.

#include "app/instance.h"

#include "app/config.h"
#include "base/log.h"
#include "platform/dialogs.h"
#include "platform/fs.h"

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

InstanceLock acquire_instance_lock(const std::filesystem::path& lock_path, const ShowMessage& show_message) {
    auto unguarded = [&](const Error& error) {
        log::instance().warn("could not use single-instance lock at {}: {:#}; continuing unguarded",
                             lock_path.string(), error);
        return InstanceLock::unguarded();
    };

    if (lock_path.has_parent_path()) {
        if (auto created = platform::create_folders(lock_path.parent_path()); !created)
            return unguarded(created.error());
    }
    auto lock = platform::FileLock::try_acquire(lock_path);
    if (!lock)
        return unguarded(lock.error());
    if (!*lock) {
        show_message(ALREADY_RUNNING_CAPTION, ALREADY_RUNNING_TEXT);
        return InstanceLock::already_running();
    }
    return InstanceLock::held(std::move(**lock));
}

} // namespace launcher
