// Durable writes, replacements and folder operations on POSIX.

#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/os_error.h"

namespace launcher::platform {

namespace {

namespace fs = std::filesystem;

// The one owner of a descriptor opened only to be synced.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Removes a temporary file when it goes, unless kept.
class TempFileGuard {
public:
    explicit TempFileGuard(fs::path path) : m_path(std::move(path)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard() {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    void keep() { m_path.clear(); }

private:
    fs::path m_path;
};

// A name no other writer in this or another process picks at the same
// time: process id, a per-process counter and the clock. Hidden, so that a
// file left by a crash does not look like one of the user's; the target's
// name is shortened so that the result stays within the name-length limit.
fs::path temp_name_beside(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string target = path.filename().native();
    auto name = fmt::format(".{}.{}-{}-{:x}.tmp", target.substr(0, 128), ::getpid(), counter++,
                            static_cast<unsigned long long>(ticks) & 0xffffffu);
    return path.parent_path() / name;
}

Result<File> create_temp_beside(const fs::path& path, fs::path& temp) {
    for (int attempt = 0;; ++attempt) {
        temp = temp_name_beside(path);
        auto file = File::open(temp, OpenMode::WriteExclusive);
        if (file || file.error().os_code() != EEXIST || attempt == 100)
            return file;
    }
}

// Copies the bytes of `from` into `to`, created or truncated, with the
// file mode the system gives a new file.
Result<void> copy_content(const fs::path& from, const fs::path& to) {
    auto in = File::open(from, OpenMode::Read);
    if (!in)
        return std::move(in).error();
    auto out = File::open(to, OpenMode::WriteTruncate);
    if (!out)
        return std::move(out).error();
    std::vector<std::byte> buffer(1 << 20);
    for (;;) {
        auto n = in->read(buffer);
        if (!n)
            return std::move(n).error();
        if (*n == 0)
            return out->close();
        if (auto written = out->write_all(std::span(buffer).first(*n)); !written)
            return written;
    }
}

} // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data) {
    return write_file_atomic_from(path, [&](File& file) { return file.write_all(std::as_bytes(std::span(data))); });
}

Result<void> write_file_atomic_from(const std::filesystem::path& path, const std::function<Result<void>(File&)>& fill) {
    fs::path temp;
    auto file = create_temp_beside(path, temp);
    if (!file)
        return std::move(file).error();
    TempFileGuard guard(temp);

    if (auto r = fill(*file); !r)
        return r;
    if (auto r = file->sync(); !r)
        return r;
    if (auto r = file->close(); !r)
        return r;
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return os_error(errno);
    guard.keep();

    // The rename is durable only once the folder's entry is. Some file
    // systems cannot sync a folder at all (EINVAL); there the rename is as
    // durable as it gets.
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    auto synced = sync_folder(dir);
    if (!synced && synced.error().os_code() != EINVAL)
        return synced;
    return {};
}

Result<void> sync_folder(const std::filesystem::path& dir) {
    if (int fault = injected_fault(FileOp::SyncFolder, dir))
        return os_error(fault);
    Descriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return os_error(errno);
    if (::fsync(folder.get()) != 0)
        return os_error(errno);
    return {};
}

Result<void> sync_files(const std::vector<std::filesystem::path>& files) {
    if (int fault = injected_fault(FileOp::SyncFiles, files.empty() ? std::filesystem::path() : files.front()))
        return os_error(fault);
    auto sync_one = [](const std::filesystem::path& path, bool whole_file_system) -> Result<void> {
        Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0)
            return os_error(errno);
#if defined(__linux__)
        if (whole_file_system)
            return ::syncfs(file.get()) == 0 ? Result<void>() : Result<void>(os_error(errno));
#else
        (void)whole_file_system;
#endif
        return ::fsync(file.get()) == 0 ? Result<void>() : Result<void>(os_error(errno));
    };
#if defined(__linux__)
    if (files.size() > 1)
        return sync_one(files.front(), true);
#endif
    for (const auto& path : files)
        if (auto synced = sync_one(path, false); !synced)
            return synced;
    return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return os_error(errno);
    return {};
}

Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        return {};
    // FAT and exFAT keep no permission bits of their own (the mount gives
    // every file the same): the kernel refuses to change them (EPERM) and a
    // FUSE driver may not offer it (ENOSYS), where std::filesystem's copy
    // gives up before the content. There the content is copied alone.
    if (ec.value() != EPERM && ec.value() != ENOSYS && ec.value() != EOPNOTSUPP)
        return os_error(ec.value());
    return copy_content(from, to);
}

Result<void> link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0)
        return os_error(errno);
    return {};
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return os_error(errno);
    return {};
}

Result<bool> remove_empty_folder(const std::filesystem::path& path) {
    if (::rmdir(path.c_str()) == 0)
        return true;
    if (errno == ENOTEMPTY || errno == EEXIST)
        return false;
    return os_error(errno);
}

Result<void> create_folders(const std::filesystem::path& dir, std::vector<std::filesystem::path>* created) {
    // Walks up to the first folder that exists, then creates downwards, so
    // that each failure is the OS error of the folder that could not be made
    // and each folder made is known.
    fs::path at = dir.lexically_normal();
    if (!at.has_filename())
        at = at.parent_path(); // a trailing separator
    std::vector<fs::path> missing;
    for (;;) {
        struct stat st;
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return os_error(ENOTDIR);
            break;
        }
        if (errno != ENOENT)
            return os_error(errno);
        missing.push_back(at);
        fs::path parent = at.parent_path();
        if (parent.empty() || parent == at)
            break;
        at = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            if (errno != EEXIST)
                return os_error(errno);
            continue; // made by someone else meanwhile
        }
        if (created)
            created->push_back(*it);
    }
    return {};
}

Result<std::uint64_t> file_system_id(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return os_error(errno);
    return static_cast<std::uint64_t>(st.st_dev);
}

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return os_error(errno);
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& dir) {
    std::vector<FolderEntry> entries;
    std::error_code ec;
    // A failed step leaves the iterator at the end, with `ec` set.
    for (fs::directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        std::error_code type_ec;
        entries.push_back({it->path(), it->is_directory(type_ec)});
    }
    if (ec)
        return os_error(ec.value());
    return entries;
}

bool is_link(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<void> create_private_file(const std::filesystem::path& path, std::string_view data) {
    // The mode is given at creation, so no other user can open the file in
    // the moment before it would otherwise be narrowed.
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return os_error(errno);
    Descriptor file(fd);
    TempFileGuard guard(path);
    for (std::size_t done = 0; done < data.size();) {
        ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_error(errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0)
        return os_error(errno);
    guard.keep();
    return {};
}

} // namespace launcher::platform
