// Game files with the read-only attribute, which players and their tools
// set: a check replaces them as any other, and the files it installs are
// not read-only.

#include <windows.h>

#include <utility>

#include <gtest/gtest.h>

#include "support/patch_bench.h"

namespace launcher {
namespace {

using test::read_file;

using WindowsReadOnlyInstall = test::PatchBench;

TEST_F(WindowsReadOnlyInstall, ACheckReplacesReadOnlyFiles) {
    publish({{"system/vexa.exe", "game"}, {"a.dll", "new a"}, {"system/b.dll", "new b"}});
    for (const auto& rel : {"a.dll", "system/b.dll"}) {
        const auto path = place(rel, "old");
        ASSERT_TRUE(::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    }

    auto run = check();
    ASSERT_EQ(run.error(), "");
    EXPECT_EQ(run.result->files_downloaded, 3u);
    for (const auto& [rel, content] : {std::pair{"a.dll", "new a"}, std::pair{"system/b.dll", "new b"}}) {
        EXPECT_EQ(read_file(game / rel), content);
        EXPECT_FALSE(::GetFileAttributesW((game / rel).c_str()) & FILE_ATTRIBUTE_READONLY) << rel;
    }
    EXPECT_EQ(check().result->files_downloaded, 0u) << "installed for good";
}

} // namespace
} // namespace launcher
