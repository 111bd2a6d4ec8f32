// The message for a game file that programs hold open.

#include "engine/install/file_in_use.h"

#include <cassert>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace launcher {

std::string in_use_message(std::string_view path, const std::vector<platform::FileUser>& users) {
    assert(!users.empty());
    std::string named;
    for (std::size_t i = 0; i < users.size() && i < NAMED_USERS; ++i) {
        if (i > 0)
            named += ", ";
        // The system may give a program no name at all.
        named += fmt::format("{} (pid {})", users[i].name.empty() ? "a program" : users[i].name, users[i].pid);
    }
    // The count covers what the loop left out: five users give three names and "and 2 more", while
    // exactly three add nothing.
    if (users.size() > NAMED_USERS)
        named += fmt::format(" and {} more", users.size() - NAMED_USERS);
    // The pronoun follows the full number of users, so it agrees with the programs left unnamed
    // too.
    return fmt::format("{} is in use by {}: close {} and check again", path, named, users.size() == 1 ? "it" : "them");
}

// The holders are looked up only after the install has failed, so they may already be gone. A
// failed lookup or an empty list falls through to the plain context, which keeps the original
// error either way.
Error install_failure(Error error, std::string_view path, const std::filesystem::path& dest) {
    if (error.kind() == ErrorKind::FileInUse) {
        auto users = platform::file_users(dest);
        if (!users)
            log::patch().warn("cannot tell which programs hold {}: {:#}", dest.string(), users.error());
        else if (!users->empty())
            return std::move(error).context(in_use_message(path, *users));
    }
    return std::move(error).context(fmt::format("updating {}", path));
}

} // namespace launcher
