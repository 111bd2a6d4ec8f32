// The message that names the programs holding a game file.

#include "engine/install/file_in_use.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Each row gives in_use_message one path and a list of users, and the whole text must match. Up to
// three programs are named in the order given and the rest are counted: five users give three
// names "and 2 more".
TEST(FileInUse, TheMessageNamesEachProgramByNameAndProcessId) {
    struct Row {
        const char* name;
        std::vector<platform::FileUser> users;
        const char* message;
    };
    // One user reads "close it", several "close them". The \xc3\xa9 literal ends before "diteur"
    // because a hex escape would take the d as another digit.
    const Row rows[] = {
        {"one program", {{"vexa.exe", 4242}},
         "system/vexa.exe is in use by vexa.exe (pid 4242): close it and check again"},
        {"two programs", {{"a.exe", 1}, {"b.exe", 2}},
         "system/vexa.exe is in use by a.exe (pid 1), b.exe (pid 2): close them and check again"},
        {"as many as are named", {{"a.exe", 1}, {"b.exe", 2}, {"c.exe", 3}},
         "system/vexa.exe is in use by a.exe (pid 1), b.exe (pid 2), c.exe (pid 3): close them and check again"},
        {"more than are named", {{"a.exe", 1}, {"b.exe", 2}, {"c.exe", 3}, {"d.exe", 4}, {"e.exe", 5}},
         "system/vexa.exe is in use by a.exe (pid 1), b.exe (pid 2), c.exe (pid 3) and 2 more: close them and "
         "check again"},
        {"a program without a name", {{"", 7}},
         "system/vexa.exe is in use by a program (pid 7): close it and check again"},
        {"a name beyond ASCII, as it is", {{"\xc3\xa9" "diteur.exe", 90}},
         "system/vexa.exe is in use by \xc3\xa9" "diteur.exe (pid 90): close it and check again"},
    };
    // EXPECT_EQ lets the later rows run after a mismatch, so the row's name tells which failed.
    for (const Row& row : rows)
        EXPECT_EQ(in_use_message("system/vexa.exe", row.users), row.message) << row.name;
}

} // namespace
} // namespace launcher
