// The record of installed manifest serials, read and replaced atomically.

#include "engine/manifest/manifest_serials.h"

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "platform/file_lock.h"
#include "platform/fs.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

using Serials = std::map<std::string, std::uint64_t>;

// How long a writer waits for another one. Writing the record takes a few
// milliseconds; a holder that takes this long is stuck.
constexpr std::chrono::seconds LOCK_WAIT{10};

Result<Serials> load(const fs::path& file) {
    std::error_code ec;
    // Looks at the link itself and not its target, so a dangling link goes on to the read instead
    // of passing for a record not yet written.
    if (!fs::exists(fs::symlink_status(file, ec)))
        return Serials{};
    auto text = platform::read_file_text(file);
    if (!text)
        return std::move(text).error().context(fmt::format("cannot read {}", file.string()));
    auto malformed = [&](std::string reason) {
        return Error::msg(std::move(reason)).context(fmt::format("{} is malformed", file.string()));
    };
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // test turns into an ordinary error.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return malformed("not a JSON object");
    Serials serials;
    for (const auto& [folder, serial] : doc.items()) {
        // Refuses -1, 1.0 and "5", and also integers above 2^64-1, which the parser stores as
        // floating point. One bad entry fails the whole load, so a writer never replaces a record
        // it could not fully read.
        if (!serial.is_number_unsigned())
            return malformed(fmt::format("the serial of {} is not an unsigned integer", folder));
        serials[folder] = serial.get<std::uint64_t>();
    }
    return serials;
}

// Takes the writers' lock, waiting for another writer to finish.
Result<platform::FileLock> lock_record(const fs::path& file) {
    fs::path lock_file = file;
    // += extends the file name itself, giving "x.json.lock" for "x.json"; / would have made a path
    // below the record.
    lock_file += ".lock";
    // The steady clock keeps the wait at its length when the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
    for (;;) {
        auto lock = platform::FileLock::try_acquire(lock_file);
        if (!lock)
            return std::move(lock).error().context(fmt::format("cannot lock {}", lock_file.string()));
        // Three outcomes are told apart: an error ends the wait at once, an empty result means
        // another holder and leads to a retry, and a lock is moved out to the caller.
        if (*lock)
            return std::move(**lock);
        if (std::chrono::steady_clock::now() >= deadline)
            return Error::msg(fmt::format("another launcher held it for {} s", LOCK_WAIT.count()))
                .context(fmt::format("cannot lock {}", lock_file.string()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A missing entry and a recorded 0 look the same, so recording serial 0 for a new folder changes
// nothing.
std::uint64_t serial_of(const Serials& serials, const std::string& name) {
    auto found = serials.find(name);
    return found == serials.end() ? 0 : found->second;
}

// Raises the serial of `game_folder`, and of `key` when given, to `serial`.
Result<void> raise_serials(const fs::path& file, const fs::path& game_folder, const ManifestKey* key,
                           std::uint64_t serial) {
    // The lock file lies in the same folder as the record, so the folder has to exist before the
    // lock is taken. A bare file name has no parent to create.
    if (file.has_parent_path()) {
        if (auto made = platform::create_folders(file.parent_path()); !made)
            return std::move(made).error().context(fmt::format("cannot create {}", file.parent_path().string()));
    }
    // Held until the function returns, so that load, change and write are one step to other
    // writers. Were the record loaded before the lock, two writers could start from the same
    // content and the later write would drop the other's entry.
    auto lock = lock_record(file);
    if (!lock)
        return std::move(lock).error();
    auto serials = load(file);
    if (!serials)
        return std::move(serials).error();
    std::string folder = game_folder_key(game_folder);
    // The JSON library throws when it serialises a string that is not UTF-8, so such a folder name
    // is turned into an error here.
    if (!is_valid_utf8(folder))
        return Error::msg("path contains invalid UTF-8 characters").context(fmt::format("cannot write {}", file.string()));
    bool raised = false;
    // Without a key the second name is empty and skipped. Each entry is judged on its own: with
    // folder 7, key 9 and serial 8, the folder rises to 8 and the key stays at 9.
    for (const std::string& name : {folder, key ? serial_key_name(*key) : std::string()}) {
        if (name.empty() || serial_of(*serials, name) >= serial)
            continue;
        (*serials)[name] = serial;
        raised = true;
    }
    // Nothing rose, so the file is left untouched.
    if (!raised)
        return {};
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [name, value] : *serials)
        doc[name] = value;
    if (auto written = platform::write_file_atomic(file, doc.dump(2) + "\n"); !written)
        return std::move(written).error().context(fmt::format("cannot write {}", file.string()));
    return {};
}

} // namespace

// The folder exists while a run holds its lock; otherwise the absolute path
// stands in.
std::string game_folder_key(const fs::path& folder) {
    std::error_code ec;
    // canonical fails for a path that does not exist. The fallback then makes it absolute and
    // removes "." and ".." by text alone, without resolving links.
    fs::path canonical = fs::canonical(folder, ec);
    if (ec)
        canonical = fs::absolute(folder, ec).lexically_normal();
    auto text = canonical.generic_u8string();
    return std::string(text.begin(), text.end());
}

Result<std::uint64_t> installed_serial(const fs::path& file, const fs::path& game_folder) {
    // Reads take no lock: the record is replaced atomically, so a reader gets either the old
    // content or the new, not a mixture.
    auto serials = load(file);
    if (!serials)
        return std::move(serials).error();
    return serial_of(*serials, game_folder_key(game_folder));
}

Result<InstalledSerials> installed_serials(const fs::path& file, const fs::path& game_folder, const ManifestKey& key) {
    auto serials = load(file);
    if (!serials)
        return std::move(serials).error();
    // Both values come from one load, so they belong to the same state of the record even if a
    // writer replaces it meanwhile.
    return InstalledSerials{serial_of(*serials, game_folder_key(game_folder)), serial_of(*serials, serial_key_name(key))};
}

std::string serial_key_name(const ManifestKey& key) {
    std::string name = "ed25519:";
    for (unsigned char byte : key.bytes)
        name += fmt::format("{:02x}", byte);
    return name;
}

Result<void> record_serial(const fs::path& file, const fs::path& game_folder, std::uint64_t serial) {
    return raise_serials(file, game_folder, nullptr, serial);
}

Result<void> record_serial(const fs::path& file, const fs::path& game_folder, const ManifestKey& key,
                           std::uint64_t serial) {
    return raise_serials(file, game_folder, &key, serial);
}

} // namespace launcher
