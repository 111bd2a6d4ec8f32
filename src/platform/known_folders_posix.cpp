// The per-user folders on POSIX (XDG and the home folder).

#include "platform/known_folders.h"
#include "platform/os_error.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace launcher::platform {

namespace {

namespace fs = std::filesystem;

// An environment variable holding an absolute path. The base-directory
// conventions tell us to ignore relative values; an empty or relative HOME
// would likewise scatter settings into the working folder.
std::optional<fs::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

Result<fs::path> home_folder() {
    if (auto home = absolute_from_env("HOME"))
        return *home;

    // Without HOME, desktop software asks the user database, as login
    // shells do when they set HOME in the first place.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0)
        return os_error(rc).context("cannot determine the home folder");
    if (!found || !found->pw_dir || !fs::path(found->pw_dir).is_absolute())
        return Error::msg("cannot determine the home folder");
    return fs::path(found->pw_dir);
}

// The folder named by `variable`, or `below_home` inside the home folder.
Result<fs::path> xdg_folder(const char* variable, const char* below_home) {
    if (auto folder = absolute_from_env(variable))
        return *folder;
    auto home = home_folder();
    if (!home)
        return std::move(home).error();
    return *home / below_home;
}

} // namespace

Result<std::filesystem::path> known_folder(KnownFolder folder) {
    switch (folder) {
    case KnownFolder::RoamingAppData: return xdg_folder("XDG_CONFIG_HOME", ".config");
    case KnownFolder::LocalAppData: return xdg_folder("XDG_DATA_HOME", ".local/share");
    case KnownFolder::Profile: return home_folder();
    }
    return Error::msg("unknown known folder");
}

} // namespace launcher::platform
