/*
 * Checks the file system helpers on Linux: atomic writes, private files, replacing, syncing,
 * creating and listing folders, and reading whole files. Each test works in its own temporary
 * folder and compares both the result and what is left on disk, since a failed call must keep the
 * old content and leave no stray files. Errors are compared as text or as errno values, so the
 * system's own code has to reach the caller unchanged.
 */
#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

// Names of the direct entries only. A set, because directory iteration has no defined order.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Turns a result into text so that one comparison covers success and failure, and a failed check
// prints the system error instead of just false.
std::string error_text(const Result<void>& result) {
    return result ? std::string("success") : fmt::format("{:#}", result.error());
}

// Root passes permission checks whatever the mode bits say, so tests that rely on a read-only
// folder skip themselves when this is true.
bool running_as_root() { return ::geteuid() == 0; }

// Permission bits of a fresh file are 0666 less the umask, as for any other
// file the user creates; the restore keeps the test process's own umask.
class UmaskGuard {
public:
    // umask() sets the new mask and returns the previous one in a single call. The mask belongs to
    // the whole process, so it also affects files made by other threads while the guard lives.
    explicit UmaskGuard(mode_t mask) : m_old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_old); }

private:
    mode_t m_old;
};

TEST(WriteFileAtomic, CreatesAndReplacesWholeContent) {
    TempDir dir;
    auto path = dir / "launcher.json";
    // All four go to the same path in turn. Shorter content after longer would show leftover
    // bytes, the empty string must still produce a file, and the last, 300,001 bytes ending in
    // NUL, would show a write that stops at a terminator.
    const std::string contents[] = {"first version, fairly long", "short", "", std::string(300'000, 'x') + '\0'};
    for (const auto& content : contents) {
        ASSERT_EQ(error_text(write_file_atomic(path, content)), "success") << content.size();
        EXPECT_EQ(read_file(path), content) << content.size();
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"launcher.json"}) << "temporary file left behind";
    }
}

TEST(WriteFileAtomic, NewFileGetsDefaultPermissions) {
    TempDir dir;
    UmaskGuard mask(027);
    ASSERT_TRUE(write_file_atomic(dir / "a.json", "{}"));
    struct stat st;
    ASSERT_EQ(::stat((dir / "a.json").c_str(), &st), 0);
    // 0666 less 027 leaves 0640. A temporary file created with 0600 and then renamed would fail
    // here.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Whatever the umask allows, only the owner may read a private file, from
// the moment it exists; an existing file is never replaced.
TEST(CreatePrivateFile, OwnerOnlyAndNeverOverAnExistingFile) {
    TempDir dir;
    // With nothing masked out, the 0600 below can only come from the call itself.
    UmaskGuard mask(0);
    ASSERT_EQ(error_text(create_private_file(dir / "key.pem", "secret")), "success");
    EXPECT_EQ(read_file(dir / "key.pem"), "secret");
    struct stat st;
    ASSERT_EQ(::stat((dir / "key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto again = create_private_file(dir / "key.pem", "other");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_code(), EEXIST);
    EXPECT_EQ(read_file(dir / "key.pem"), "secret");
    EXPECT_EQ(create_private_file(dir / "missing/key.pem", "x").error().os_code(), ENOENT);
    // Neither refused call left anything behind, and the missing parent folder was not created.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"key.pem"});
}

TEST(WriteFileAtomic, FailureKeepsOldStateAndLeavesNoTemporaryFile) {
    struct Row {
        const char* name;
        const char* target; // relative to the temp folder
        const char* expected;
    };
    const Row rows[] = {
        {"missing folder", "missing/launcher.json", "No such file or directory (os error 2)"},
        {"parent is a file", "file/launcher.json", "Not a directory (os error 20)"},
        // Fails only at the rename, after the temporary file was written.
        {"target is a folder", "folder", "Is a directory (os error 21)"},
    };
    for (const auto& row : rows) {
        TempDir dir;
        dir.write("file", "old");
        dir.write("folder/inside", "kept");
        // Taken before the call, so a temporary file left beside the target shows up as an extra
        // name.
        auto before = names_in(dir.path());
        EXPECT_EQ(error_text(write_file_atomic(dir / row.target, "new")), row.expected) << row.name;
        EXPECT_EQ(names_in(dir.path()), before) << row.name;
        // The rename must neither replace the folder nor put the new file inside it.
        EXPECT_EQ(names_in(dir / "folder"), std::set<std::string>{"inside"}) << row.name;
        EXPECT_EQ(read_file(dir / "file"), "old") << row.name;
    }
}

TEST(WriteFileAtomic, ReadOnlyFolderKeepsOldFile) {
    if (running_as_root())
        GTEST_SKIP() << "permission bits do not stop root";
    TempDir dir;
    auto path = dir.write("config/launcher.json", "old");
    // Without write permission the folder can still be listed and its files opened, but no entry
    // can be created or renamed. The write therefore fails although launcher.json itself is
    // writable.
    fs::permissions(dir / "config", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(error_text(write_file_atomic(path, "new")), "Permission denied (os error 13)");
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(names_in(dir / "config"), std::set<std::string>{"launcher.json"});
}

TEST(ReplaceFile, MovesOverExistingOrMissingDestination) {
    TempDir dir;
    auto from = dir.write("a.part", "new");
    auto to = dir.write("a.dll", "old");
    ASSERT_EQ(error_text(replace_file(from, to)), "success");
    EXPECT_EQ(read_file(to), "new");
    EXPECT_FALSE(fs::exists(from));

    // The second case has no destination yet, so replacing must also work as a plain move.
    from = dir.write("b.part", "fresh");
    ASSERT_EQ(error_text(replace_file(from, dir / "b.dll")), "success");
    EXPECT_EQ(read_file(dir / "b.dll"), "fresh");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.dll", "b.dll"}));

    // A missing source must fail before the destination is touched: a.dll keeps its content.
    EXPECT_EQ(error_text(replace_file(dir / "gone.part", dir / "a.dll")), "No such file or directory (os error 2)");
    EXPECT_EQ(read_file(to), "new");
}

TEST(SyncFolder, ReportsOsErrors) {
    TempDir dir;
    dir.write("file", "x");
    EXPECT_EQ(error_text(sync_folder(dir.path())), "success");
    // A regular file could be flushed too, but it is refused because the call is meant for
    // folders.
    EXPECT_EQ(error_text(sync_folder(dir / "file")), "Not a directory (os error 20)");
    EXPECT_EQ(error_text(sync_folder(dir / "missing")), "No such file or directory (os error 2)");
}

TEST(CreateFolders, CreatesMissingParentsOrReportsWhatIsInTheWay) {
    struct Row {
        const char* name;
        const char* dir; // relative to the temp folder
        const char* expected;
    };
    const Row rows[] = {
        {"nested", "korvane/config", "success"},
        {"trailing separator", "a/b/c/", "success"},
        {"already there", "existing", "success"},
        {"file at the path", "file", "Not a directory (os error 20)"},
        {"file above the path", "file/sub/deeper", "Not a directory (os error 20)"},
    };
    for (const auto& row : rows) {
        TempDir dir;
        dir.write("file", "x");
        fs::create_directory(dir / "existing");
        // mkdir on an existing file reports EEXIST, so the "file at the path" row needs the call
        // to tell a file from a folder that is already there.
        EXPECT_EQ(error_text(create_folders(dir / row.dir)), row.expected) << row.name;
        // Compared as a string_view because == on two char pointers would compare addresses.
        if (std::string_view(row.expected) == "success") {
            EXPECT_TRUE(fs::is_directory(dir / row.dir)) << row.name;
        }
    }
}

// A folder named relative to the working folder, the way a command line
// names it: the folder flushed for the new name is the working folder.
TEST(CreateFoldersDurably, RelativeNameWithoutAParent) {
    TempDir dir;
    const fs::path was = fs::current_path();
    // The working folder belongs to the whole process. Both results are kept as text and checked
    // only after it is restored, by which time the relative names would point elsewhere.
    fs::current_path(dir.path());
    const std::string made = error_text(create_folders_durably("site"));
    const std::string nested = error_text(create_folders_durably("other/inner"));
    fs::current_path(was);
    EXPECT_EQ(made, "success");
    EXPECT_EQ(nested, "success");
    EXPECT_TRUE(fs::is_directory(dir / "site") && fs::is_directory(dir / "other/inner"));
}

TEST(CreateFolders, ReadOnlyParent) {
    if (running_as_root())
        GTEST_SKIP() << "permission bits do not stop root";
    TempDir dir;
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // The first missing folder, korvane, already fails, as the locked parent accepts no new
    // entries.
    EXPECT_EQ(error_text(create_folders(dir / "locked/korvane/config")), "Permission denied (os error 13)");
}

TEST(ListFolder, NamesEachEntryAndWhetherItIsAFolder) {
    TempDir dir;
    dir.write("file.txt", "x");
    fs::create_directory(dir / "sub");
    fs::create_directory_symlink(dir / "sub", dir / "link-to-sub");
    // The target does not exist, so following this link fails. The entry must still be listed, as
    // no folder, rather than make the whole listing fail.
    fs::create_symlink(dir / "missing", dir / "dangling");
    auto entries = list_folder(dir.path());
    ASSERT_TRUE(entries) << fmt::format("{:#}", entries.error());
    std::set<std::pair<std::string, bool>> got;
    for (const FolderEntry& entry : *entries) {
        // Entries carry the listed folder in their path, so callers can open them without joining
        // names.
        EXPECT_EQ(entry.path.parent_path(), dir.path());
        got.insert({entry.path.filename().string(), entry.is_folder});
    }
    EXPECT_EQ(got, (std::set<std::pair<std::string, bool>>{
                       {"file.txt", false}, {"sub", true}, {"link-to-sub", true}, {"dangling", false}}));

    // An empty folder is a success with no entries, which keeps it distinct from the two failures
    // below.
    auto empty = list_folder(dir / "sub");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto missing = list_folder(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(fmt::format("{:#}", missing.error()), "No such file or directory (os error 2)");
    auto file = list_folder(dir / "file.txt");
    ASSERT_FALSE(file);
    EXPECT_EQ(fmt::format("{:#}", file.error()), "Not a directory (os error 20)");
}

TEST(ReadFileText, ReadsWholeFileOrReportsOsError) {
    TempDir dir;
    // Larger than one read, with bytes that are not text.
    std::string big;
    // 7 is odd, so the low byte runs through all 256 values, NUL included: i = 37 gives 259,
    // stored as 3. Reading must go by length, not by a terminator.
    for (int i = 0; i < 200'000; ++i)
        big += static_cast<char>(i * 7);
    dir.write("big.bin", big);
    dir.write("empty", "");

    auto text = read_file_text(dir / "big.bin");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, big);
    auto empty = read_file_text(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    auto missing = read_file_text(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(fmt::format("{:#}", missing.error()), "No such file or directory (os error 2)");
    // Linux lets a folder be opened for reading and fails only at the read, so an error at that
    // later step has to be reported too, not taken for an empty file.
    auto folder = read_file_text(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(fmt::format("{:#}", folder.error()), "Is a directory (os error 21)");
}

} // namespace
} // namespace launcher::platform
