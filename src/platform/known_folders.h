#pragma once

// The per-user folders the launcher keeps its files in.
//
// Windows asks the shell for the known folders of the same names. On other
// systems they follow the XDG base-directory conventions: roaming
// application data is the configuration home, local application data the
// data home. Nothing is cached; every call asks again, so the answer follows
// the environment of the moment. Safe to call from any thread that does not
// change the environment meanwhile.

#include <filesystem>

#include "base/error.h"

namespace launcher::platform {

enum class KnownFolder {
    RoamingAppData, // settings that follow the user (XDG_CONFIG_HOME, ~/.config)
    LocalAppData,   // data kept on this machine (XDG_DATA_HOME, ~/.local/share)
    Profile,        // the user's home folder
};

// The folder's absolute path; it need not exist yet. Fails when the system
// cannot say where the folder is, for example when the home folder is
// neither in the environment nor in the user database.
Result<std::filesystem::path> known_folder(KnownFolder folder);

} // namespace launcher::platform
