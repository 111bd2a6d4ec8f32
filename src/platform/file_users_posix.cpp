// Which programs hold a file, on POSIX: nobody we can name.
//
// A rename replaces a file whoever holds it open (holders keep the old file
// under no name), so a replacement never fails because of them, and the
// system keeps no list of a file's holders to ask; tools that find them
// (lsof, fuser) read every process's open files under /proc, which is not
// worth it for a failure this cannot explain.

#include "platform/file_users.h"

namespace launcher::platform {

Result<std::vector<FileUser>> file_users(const std::filesystem::path&) { return std::vector<FileUser>{}; }

} // namespace launcher::platform
