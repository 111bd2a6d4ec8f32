#pragma once

// File-system operations the engine and the launcher need beyond
// std::filesystem: durable writes and replacements, and whole-file reads.
//
// Every call reports the OS error of the step that failed, without context;
// callers add the action and path ("cannot write {}"). Any thread may call
// them; concurrent writers of one path are the caller's concern.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>
#include <string>
#include <string_view>

#include "base/error.h"

namespace launcher::platform {

// Replaces the content of `path` with `data` so that, even across a crash or
// power loss, the file holds either its old content or all of `data`. Goes
// through a temporary file beside `path`, which is removed again on failure;
// a new file gets the default permissions (0666 less the umask on POSIX).
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data);

class File;

// write_file_atomic for content too large to hold at once: `fill` writes
// the new content into the open temporary file. An error from `fill` or
// from any later step leaves `path` as it was and removes the temporary.
// The temporary is named ".<name>.<pid>-<n>-<hex>.tmp", so a file left by
// a process that was killed is never mistaken for `path`.
Result<void> write_file_atomic_from(const std::filesystem::path& path, const std::function<Result<void>(File&)>& fill);

// Flushes a folder's entries (names created, renamed or removed in it) to
// the storage device.
Result<void> sync_folder(const std::filesystem::path& dir);

// Makes the content of `files`, which lie on one file system, durable. Where
// the system can flush a whole file system at once (Linux: syncfs), several
// files cost one call instead of one each, which is what makes installing
// thousands of small files quick.
Result<void> sync_files(const std::vector<std::filesystem::path>& files);

// Moves the file `from` to `to` in one step, replacing a file already at
// `to`. Both must be on the same volume; attributes go with the file. A
// file at `to` with the Windows read-only attribute is replaced all the
// same (the attribute is cleared first, and put back only if the
// replacement still fails); on POSIX a file without write permission is
// replaced anyway, since a rename needs only the folder's.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the file `from` to `to`, replacing a file already at `to` (one
// with the Windows read-only attribute too). The copy keeps the original's
// permission bits (POSIX) or attributes (Windows), but for the read-only
// attribute. On failure `to` may hold part of the copy: callers that need
// all or nothing copy to a temporary name and replace_file() that.
Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the file `from` a second name `to` on the same volume (a hard
// link): both names then reach the same content, and a rename over one
// leaves the other as it was. Fails when `to` exists.
Result<void> link_file(const std::filesystem::path& from, const std::filesystem::path& to);

// link_file, or where the volume has no hard links (FAT and exFAT, many
// network shares) or refuses this one, a copy of `from` at `to` with its
// permission bits: written under a temporary name beside `to`, flushed and
// renamed, so that `to` never holds part of it. Fails when `to` exists.
Result<void> link_or_copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file at `path`, one with the Windows read-only attribute too.
// Windows refuses while the file is a running program or open without
// delete sharing; POSIX removes the name anyway.
Result<void> remove_file(const std::filesystem::path& path);

// Removes the folder `path` when it holds nothing: true when it was
// removed, false when it holds an entry (it is then left as it is). The
// removal is durable once the folder that held it is flushed (sync_folder).
Result<bool> remove_empty_folder(const std::filesystem::path& path);

// Creates the folder and any missing folders above it. An existing folder
// is success; a file in the way is an error. With `created`, the folders it
// made are added to it, outermost first: their names become durable only
// once the folder holding each is flushed (sync_folder).
Result<void> create_folders(const std::filesystem::path& dir, std::vector<std::filesystem::path>* created = nullptr);

// create_folders, then flushes the folder holding each folder it made, so
// that the new names survive a power cut. A file system that cannot flush a
// folder at all (EINVAL) is not an error: there a name is as durable as it
// gets.
Result<void> create_folders_durably(const std::filesystem::path& dir);

// The identity of the file system (volume) that holds the existing `path`:
// two paths give the same value exactly when a file can be renamed from one
// to the other. POSIX: the device number; Windows: the volume serial number.
Result<std::uint64_t> file_system_id(const std::filesystem::path& path);

// Which file an existing path reaches, links followed: two paths give equal
// values exactly when they reach one file, as two spellings of one name do
// where names ignore case. POSIX: the device and inode numbers; Windows:
// the volume serial number and the file index.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether `path` itself is a link to another place: a symbolic link, or on
// Windows any name-surrogate reparse point (a junction, a mount point).
// False when nothing is there.
bool is_link(const std::filesystem::path& path);

// One entry of a folder: its path (the folder's path joined with its name)
// and whether it is a folder itself, links to folders included.
struct FolderEntry {
    std::filesystem::path path;
    bool is_folder = false;
};

// The entries of the folder `dir`, "." and ".." left out, in the order the
// system gives them. Unlike std::filesystem::directory_iterator with our
// Windows toolchain, whose C runtime lists the working folder instead of a
// folder whose path is longer than MAX_PATH, this works on any path.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir);

// The whole content of a file, as bytes; no check of the encoding.
Result<std::string> read_file_text(const std::filesystem::path& path);

// Creates the file `path` holding `data`, readable and writable by its owner
// only (POSIX mode 0600; Windows: a protected access list that grants the
// owner alone), for secrets such as a private key. Fails when anything
// exists at `path`, and removes what it created when a later step fails.
Result<void> create_private_file(const std::filesystem::path& path, std::string_view data);

} // namespace launcher::platform
