/*
 * Checks the record of manifest serials, a JSON object on disk that maps canonical folder paths
 * and public key names to the highest serial recorded for each. The calls of a test build on one
 * another through that one file, so their order matters. A folder or key without an entry reads as
 * 0, while a record of the wrong shape is an error for reading and for writing alike.
 */
#include "engine/manifest/manifest_serials.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

TEST(ManifestSerials, KeepTheHighestSerialOfEachGameFolder) {
    test::TempDir dir;
    const fs::path record = dir / "cfg/korvane/config/manifest-serials.json";
    const fs::path a = dir / "games/a";
    const fs::path b = dir / "games/b";
    // The folders have to exist, because fs::canonical below fails on a path that does not.
    fs::create_directories(a);
    fs::create_directories(b);

    EXPECT_EQ(*installed_serial(record, a), 0u) << "no record yet";
    ASSERT_TRUE(record_serial(record, a, 5)) << "creates the record and its folders";
    ASSERT_TRUE(record_serial(record, b, 2));
    ASSERT_TRUE(record_serial(record, a, 3)) << "a lower serial leaves the higher one";
    EXPECT_EQ(*installed_serial(record, a), 5u);
    EXPECT_EQ(*installed_serial(record, b), 2u);
    // Another spelling of the same folder shares its serial.
    EXPECT_EQ(*installed_serial(record, dir / "games/b/../a/"), 5u);
    std::error_code no_links; // Windows allows links to administrators only
    // The overload with an error code reports a failure instead of throwing, so the test goes on
    // without the link check where links cannot be made.
    fs::create_directory_symlink(a, dir / "link", no_links);
    if (!no_links) {
        EXPECT_EQ(*installed_serial(record, dir / "link"), 5u);
    }
    // The whole text is compared: two spaces of indentation, one entry a line, a line break at the
    // end, and canonical paths with forward slashes as names.
    EXPECT_EQ(test::read_file(record), fmt::format("{{\n  \"{}\": 5,\n  \"{}\": 2\n}}\n",
                                                   fs::canonical(a).generic_string(),
                                                   fs::canonical(b).generic_string()));
    EXPECT_TRUE(fs::exists(record.string() + ".lock")) << "the writers' lock file stays, as lock files do";
}

// The key's serial is the highest recorded for any folder with it, in the
// same file and form: a launcher that knows only folders reads the record
// and, writing it, keeps the key's entry.
TEST(ManifestSerials, KeepTheHighestSerialOfEachKey) {
    test::TempDir dir;
    const fs::path record = dir / "manifest-serials.json";
    const fs::path a = dir / "a", b = dir / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    ManifestKey ours, theirs;
    // Filling with one byte makes the key's name easy to build: 0xab gives "ab" 32 times in the
    // hex text below.
    ours.bytes.fill(0xab);
    theirs.bytes.fill(0x01);

    // Written by hand without a key entry. The folder's 4 is still found and the key's serial
    // reads as 0.
    test::write_file(record, fmt::format("{{\"{}\": 4}}", fs::canonical(a).generic_string()));
    EXPECT_EQ(*installed_serials(record, a, ours), (InstalledSerials{4, 0})) << "a record of folders only";
    ASSERT_TRUE(record_serial(record, b, ours, 5));
    ASSERT_TRUE(record_serial(record, a, ours, 3)) << "lower for the key and for a: nothing changes";
    ASSERT_TRUE(record_serial(record, a, theirs, 2));
    // The folder's serial comes first, then the key's. The 4 is still the one written by hand,
    // since 3 and 2 are both lower; the 5 was recorded through folder b.
    EXPECT_EQ(*installed_serials(record, a, ours), (InstalledSerials{4, 5}));
    // The folder "new" was never created or recorded, yet the key's serial applies to it, so a
    // fresh folder does not start from nothing.
    EXPECT_EQ(*installed_serials(record, dir / "new", ours), (InstalledSerials{0, 5}));
    EXPECT_EQ(*installed_serials(record, dir / "new", theirs), (InstalledSerials{0, 2}));
    std::string hex;
    for (int i = 0; i < 32; ++i)
        hex += "ab";
    EXPECT_EQ(serial_key_name(ours), "ed25519:" + hex) << "the public key's bytes, nothing secret";

    // The call without a key raises b from 5 to 6 and leaves the key at 5.
    ASSERT_TRUE(record_serial(record, b, 6)) << "as a launcher that knows only folders writes";
    EXPECT_EQ(*installed_serials(record, b, ours), (InstalledSerials{6, 5}));
    // Entries are sorted by name, not by time of writing: the key of 0x01 bytes was recorded after
    // the one of 0xab bytes and stands before it.
    EXPECT_EQ(test::read_file(record),
              fmt::format("{{\n  \"{}\": 4,\n  \"{}\": 6,\n  \"{}\": 2,\n  \"{}\": 5\n}}\n",
                          fs::canonical(a).generic_string(), fs::canonical(b).generic_string(),
                          serial_key_name(theirs), serial_key_name(ours)));
}

// A record that cannot be read stops the check rather than letting an old
// manifest through.
TEST(ManifestSerials, ARecordThatCannotBeReadIsAnError) {
    test::TempDir dir;
    const fs::path record = dir / "manifest-serials.json";
    struct Row {
        const char* name;
        const char* text;
        const char* error; // {} is the record's path
    };
    const Row rows[] = {
        {"empty", "", "{} is malformed: not a JSON object"},
        {"an array", "[5]", "{} is malformed: not a JSON object"},
        {"a negative serial", R"({"/g": -5})", "{} is malformed: the serial of /g is not an unsigned integer"},
        {"a string serial", R"({"/g": "5"})", "{} is malformed: the serial of /g is not an unsigned integer"},
    };
    for (const auto& row : rows) {
        test::write_file(record, row.text);
        auto read = installed_serial(record, dir / "g");
        ASSERT_FALSE(read) << row.name;
        // The pattern comes from the row at run time, so it needs fmt::runtime to get past the
        // compile-time check of format strings.
        EXPECT_EQ(read.error().full(), fmt::format(fmt::runtime(row.error), record.string())) << row.name;
        // Recording has to fail too. Starting a new record over a malformed one would lose the
        // serials of every other folder and key in it.
        auto recorded = record_serial(record, dir / "g", 1);
        ASSERT_FALSE(recorded) << row.name;
        EXPECT_EQ(test::read_file(record), row.text) << row.name << ": left as it was";
    }
    // A directory in the record's place exists but cannot be read as a file. That must be an
    // error, unlike a missing record, which reads as 0. Only the start of the message is compared.
    fs::remove(record);
    fs::create_directory(record);
    EXPECT_TRUE(installed_serial(record, dir / "g").error().full().starts_with("cannot read " + record.string()));
}

} // namespace
} // namespace launcher
