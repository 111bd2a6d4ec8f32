#include "platform/fs.h"

#include <windows.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/os_error.h"
#include "support/temp_dir.h"

namespace launcher::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

std::string error_text(const Result<void>& result) {
    return result ? std::string("success") : fmt::format("{:#}", result.error());
}

// A sorted set of bare names, so two listings compare equal whatever order the system returns the
// entries in. Subfolders are named but not entered.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Far beyond MAX_PATH (260), reached through short steps as a deep game
// folder would be.
fs::path long_folder(const fs::path& base) {
    fs::path path = base;
    // native() holds UTF-16 units here, the units MAX_PATH counts. While i has one digit, a step
    // adds 33 of them, a separator and a 32-character name: a base of 70 reaches exactly 400 after
    // ten steps (0 to 9), and the loop stops.
    for (int i = 0; path.native().size() < 400; ++i)
        path /= "folder-with-a-fairly-long-name-" + std::to_string(i);
    return path;
}

TEST(WindowsFs, EveryCallWorksOnPathsBeyondMaxPath) {
    TempDir dir;
    fs::path folder = long_folder(dir.path());
    fs::path file = folder / "launcher.json";
    ASSERT_GT(file.native().size(), 400u);

    ASSERT_EQ(error_text(create_folders(folder)), "success");
    ASSERT_EQ(error_text(create_folders(folder)), "success") << "an existing folder is success";
    ASSERT_EQ(error_text(write_file_atomic(file, "first")), "success");
    ASSERT_EQ(error_text(write_file_atomic(file, "second")), "success");
    auto text = read_file_text(file);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "second");
    EXPECT_EQ(error_text(sync_folder(folder)), "success");

    ASSERT_EQ(error_text(platform::copy_file(file, folder / "copy.json")), "success");
    ASSERT_EQ(error_text(replace_file(folder / "copy.json", folder / "moved.json")), "success");
    EXPECT_EQ(read_file_text(folder / "moved.json").value_or(""), "second");
    ASSERT_EQ(error_text(remove_file(folder / "moved.json")), "success");

    auto opened = File::open(folder / "part", OpenMode::WriteExclusive);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->write_all(std::as_bytes(std::span(std::string_view("abc")))));
    EXPECT_TRUE(opened->sync());
    EXPECT_TRUE(opened->close());
    EXPECT_EQ(read_file_text(folder / "part").value_or(""), "abc");

    // The folder's own entries: the C runtime's listing would give those of
    // the working folder here.
    ASSERT_EQ(error_text(create_folders(folder / "sub")), "success");
    auto entries = list_folder(folder);
    ASSERT_TRUE(entries) << fmt::format("{:#}", entries.error());
    std::set<std::pair<std::string, bool>> listed;
    for (const FolderEntry& entry : *entries) {
        EXPECT_EQ(entry.path.parent_path(), folder);
        listed.insert({entry.path.filename().string(), entry.is_folder});
    }
    EXPECT_EQ(listed, (std::set<std::pair<std::string, bool>>{{"launcher.json", false}, {"part", false},
                                                              {"sub", true}}));
}

// A missing folder or a file is an error, not an empty folder.
TEST(WindowsFs, ListFolderOfSomethingThatIsNoFolderFails) {
    TempDir dir;
    dir.write("file.txt", "x");
    fs::create_directory(dir / "empty");
    auto empty = list_folder(dir / "empty");
    ASSERT_TRUE(empty) << fmt::format("{:#}", empty.error());
    EXPECT_TRUE(empty->empty());
    for (const char* name : {"missing", "file.txt"}) {
        auto listed = list_folder(dir / name);
        ASSERT_FALSE(listed) << name;
        EXPECT_NE(listed.error().os_code(), 0) << name;
    }
}

// Installing syncs a staging file it opened only for reading; Windows
// flushes only through a handle with write access.
TEST(WindowsFs, SyncWorksOnAFileOpenForReading) {
    TempDir dir;
    dir.write("part", "content");
    auto file = File::open(dir / "part", OpenMode::Read);
    ASSERT_TRUE(file);
    EXPECT_EQ(error_text(file->sync()), "success");
}

TEST(WindowsFs, ReplaceFileReplacesAndFailuresKeepBothFiles) {
    TempDir dir;
    dir.write("new", "new content");
    dir.write("game/a.dll", "old content");
    ASSERT_EQ(error_text(replace_file(dir / "new", dir / "game/a.dll")), "success");
    EXPECT_EQ(read_file(dir / "game/a.dll"), "new content");
    // The source name must be gone: the file is moved, not copied.
    EXPECT_FALSE(fs::exists(dir / "new"));

    // A folder in the way is not replaced.
    dir.write("new", "again");
    dir.write("game/folder/inside", "kept");
    auto failed = replace_file(dir / "new", dir / "game/folder");
    EXPECT_FALSE(failed);
    EXPECT_EQ(read_file(dir / "new"), "again");
    EXPECT_EQ(read_file(dir / "game/folder/inside"), "kept");
}

bool is_read_only(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

fs::path read_only_file(const TempDir& dir, std::string_view rel, std::string_view content) {
    fs::path path = dir.write(rel, content);
    EXPECT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(is_read_only(path));
    return path;
}

// Players and their tools mark game files read-only, which makes Windows
// refuse to replace or remove them: the launcher does both all the same,
// and what it puts in place is not read-only.
TEST(WindowsFs, ReadOnlyFilesAreReplacedAndRemoved) {
    TempDir dir;
    const fs::path dll = read_only_file(dir, "game/a.dll", "old content");
    dir.write("new", "new content");
    ASSERT_EQ(error_text(replace_file(dir / "new", dll)), "success");
    EXPECT_EQ(read_file(dll), "new content");
    EXPECT_FALSE(is_read_only(dll));

    const fs::path settings = read_only_file(dir, "game/settings.json", "{}");
    ASSERT_EQ(error_text(write_file_atomic(settings, "{\"a\": 1}")), "success");
    EXPECT_EQ(read_file(settings), "{\"a\": 1}");
    EXPECT_FALSE(is_read_only(settings));

    // A copy onto a read-only file, and a copy of one.
    const fs::path source = read_only_file(dir, "source.exe", "launcher");
    const fs::path copy = read_only_file(dir, "game/copy.exe", "older launcher");
    ASSERT_EQ(error_text(platform::copy_file(source, copy)), "success");
    EXPECT_EQ(read_file(copy), "launcher");
    EXPECT_FALSE(is_read_only(copy));

    const fs::path old = read_only_file(dir, "game/korvane-launcher.old.exe", "old launcher");
    ASSERT_EQ(error_text(remove_file(old)), "success");
    EXPECT_FALSE(fs::exists(old));
}

// A replacement that fails for another reason (here the file is open
// without delete sharing) leaves the file as it was, attribute and all.
TEST(WindowsFs, AReadOnlyFileThatStillCannotGoKeepsItsAttribute) {
    TempDir dir;
    const fs::path dll = read_only_file(dir, "game/a.dll", "old content");
    dir.write("new", "new content");
    HANDLE open = ::CreateFileW(dll.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(replace_file(dir / "new", dll));
    EXPECT_FALSE(remove_file(dll));
    ::CloseHandle(open);
    EXPECT_EQ(read_file(dll), "old content");
    EXPECT_TRUE(is_read_only(dll));
    EXPECT_EQ(read_file(dir / "new"), "new content");
}

TEST(WindowsFs, FailedAtomicWriteLeavesNoTemporaryFile) {
    TempDir dir;
    dir.write("folder/inside", "kept");
    auto before = names_in(dir.path());
    // A folder holds the target name, so the write cannot finish. A temporary file left beside it
    // would show as an extra name in the second listing.
    auto written = write_file_atomic(dir / "folder", "{}");
    EXPECT_FALSE(written);
    EXPECT_EQ(names_in(dir.path()), before);
    EXPECT_EQ(read_file(dir / "folder/inside"), "kept");
}

TEST(WindowsFs, PrivateFileIsNewAndHoldsItsContent) {
    TempDir dir;
    ASSERT_EQ(error_text(create_private_file(dir / "key.pem", "secret")), "success");
    EXPECT_EQ(read_file(dir / "key.pem"), "secret");
    auto again = create_private_file(dir / "key.pem", "other");
    // An existing file must make the call fail rather than be overwritten, so the first content is
    // read again below.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_code(), ERROR_FILE_EXISTS);
    EXPECT_EQ(read_file(dir / "key.pem"), "secret");
}

TEST(WindowsFs, CreateFoldersReportsAFileInTheWay) {
    TempDir dir;
    dir.write("file", "x");
    auto made = create_folders(dir / "file/sub");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().os_code(), ERROR_DIRECTORY);
}

// Error texts come from FormatMessageW, as one line without the line break
// Windows ends them with.
TEST(WindowsOsError, TextsAreSingleLines) {
    for (int code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
                     ERROR_ALREADY_EXISTS, ERROR_CANCELLED}) {
        std::string text = system_error_text(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
        EXPECT_FALSE(text.ends_with(' ')) << code << ": " << text;
        EXPECT_EQ(fmt::format("{}", platform::os_error(code)), fmt::format("{} (os error {})", text, code));
    }
}

} // namespace
} // namespace launcher::platform
