// The launcher's releases in a manifest: the version rule and its order,
// the records read from the object form and held to the rules of a file
// entry, and the record and address a launcher takes for its platform.

#include "engine/manifest/launcher_release.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/manifest/manifest.h"

namespace launcher {
namespace {

// Both have the form a digest must have, 64 lowercase hex characters. They differ so that a test
// can tell which record it was given.
const std::string A(64, 'a');
const std::string B(64, 'b');

TEST(LauncherRelease, VersionsCompareNumberByNumber) {
    using std::strong_ordering;
    struct Row {
        const char* a;
        const char* b;
        std::optional<strong_ordering> order; // nothing: one is not a version
    };
    // The limits are covered too: 65535 is a valid part and 65536 is not, and "0" is valid while
    // "01.2" and "1.02" are refused for a leading zero. In "2" against "1.65535.65535.65535" the
    // first number decides, however large the later ones are.
    const Row rows[] = {
        {"1.4.0", "1.4.0", strong_ordering::equal},
        {"1.4", "1.4.0.0", strong_ordering::equal},
        {"1", "1.0", strong_ordering::equal},
        {"1.4.0", "1.4.1", strong_ordering::less},
        {"1.9", "1.10", strong_ordering::less},
        {"0.1.0", "0.0.9", strong_ordering::greater},
        {"2", "1.65535.65535.65535", strong_ordering::greater},
        {"1.4.0.1", "1.4", strong_ordering::greater},
        {"65535.0", "65534.65535", strong_ordering::greater},
        {"0", "0.0.0.0", strong_ordering::equal},
        // Malformed, on either side.
        {"", "1", std::nullopt},
        {"1.", "1", std::nullopt},
        {".1", "1", std::nullopt},
        {"1..2", "1", std::nullopt},
        {"1.2.3.4.5", "1", std::nullopt},
        {"1.65536", "1", std::nullopt},
        {"1.99999", "1", std::nullopt},
        {"1.0123456", "1", std::nullopt},
        {"01.2", "1", std::nullopt},
        {"1.02", "1", std::nullopt},
        {"v1.2", "1", std::nullopt},
        {"1.2-beta", "1", std::nullopt},
        {"+1", "1", std::nullopt},
        {"-1", "1", std::nullopt},
        {" 1", "1", std::nullopt},
        {"1", "1.4.0 ", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(compare_versions(row.a, row.b), row.order) << row.a << " vs " << row.b;
        // Swapping the arguments must reverse the order. 0 <=> order does that: less for "1.4.0"
        // against "1.4.1" becomes greater, and equal stays equal. Rows without an order are
        // checked only as written, so the last one is there to put the malformed text on the
        // right.
        if (row.order) { // and the other way round
            EXPECT_EQ(compare_versions(row.b, row.a), 0 <=> *row.order) << row.b << " vs " << row.a;
        }
    }
}

// The argument is JSON text, pasted in unquoted as the value of "launcher", so "null" and "{}" can
// be passed as well as records. The result is parsed but not validated; a test that needs
// validation calls it itself.
Manifest with_launchers(const std::string& launcher) {
    const std::string body = R"({"files": [{"path": "system/vexa.exe", "size": 1, "sha256": ")" + A + R"("}],
      "launcher": )" + launcher + "}";
    auto manifest = parse_manifest(body);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a Manifest. After a failed parse the caller gets an empty one.
    EXPECT_TRUE(manifest) << manifest.error().message();
    return manifest ? std::move(*manifest) : Manifest{};
}

TEST(LauncherRelease, RecordsAreReadFromTheObjectFormByPlatform) {
    // The three records differ on purpose. The first is an object with an unknown nested field,
    // which is skipped, and without a url. The second is an array, read by position as version,
    // size, sha256, url. The third names an unfamiliar platform, which is kept.
    Manifest manifest = with_launchers(R"({
        "windows-x86_64": {"version": "1.4.0", "size": 9175040, "sha256": ")" + A + R"(", "later": [1, {}]},
        "linux-x86_64": ["1.4.0", 8847360, ")" + B + R"(", "https://cdn.example/k/korvane-launcher-1.4.0"],
        "haiku-riscv64": {"version": "7", "size": 1, "sha256": ")" + A + R"("}})");
    ASSERT_TRUE(validate_manifest(manifest));
    // Records stay in document order. The parentheses around the braced list are needed, since the
    // macro would otherwise take its commas as argument separators.
    EXPECT_EQ(manifest.launcher,
              (std::vector<LauncherRelease>{
                  {"windows-x86_64", "1.4.0", 9175040, A, std::nullopt},
                  {"linux-x86_64", "1.4.0", 8847360, B, "https://cdn.example/k/korvane-launcher-1.4.0"},
                  {"haiku-riscv64", "7", 1, A, std::nullopt},
              }));

    // Each launcher takes its own platform's record; a platform without one
    // gets none.
    EXPECT_EQ(launcher_release_for(manifest, "windows-x86_64")->size, 9175040u);
    EXPECT_EQ(launcher_release_for(manifest, "linux-x86_64")->sha256, B);
    EXPECT_FALSE(launcher_release_for(manifest, "linux-aarch64"));
    // Platform names are matched with case, so a capital letter finds nothing.
    EXPECT_FALSE(launcher_release_for(manifest, "Windows-x86_64"));
    EXPECT_EQ(launcher_release_for(manifest), launcher_release_for(manifest, LAUNCHER_PLATFORM));

    // A record's own url is used unchanged; otherwise the release lies under
    // the files' base, named by its digest.
    const LauncherRelease windows = *launcher_release_for(manifest, "windows-x86_64");
    EXPECT_EQ(launcher_url(manifest, "https://h/client/manifest.json?t=1", windows).value(),
              "https://h/client/launcher/windows-x86_64/" + A + "/korvane-launcher.exe");
    // A baseUrl takes precedence over the manifest's address, and its trailing slashes are
    // dropped, so "k//" does not leave empty segments. It is set on a copy because a check below
    // needs the manifest without one.
    Manifest based = manifest;
    based.baseUrl = "https://cdn.example/k//";
    EXPECT_EQ(launcher_url(based, "https://h/client/manifest.json", windows).value(),
              "https://cdn.example/k/launcher/windows-x86_64/" + A + "/korvane-launcher.exe");
    // The record's own url wins even over a baseUrl, and the empty manifest address does no harm
    // because no base has to be derived.
    EXPECT_EQ(launcher_url(based, "", *launcher_release_for(manifest, "linux-x86_64")).value(),
              "https://cdn.example/k/korvane-launcher-1.4.0");
    // With no baseUrl, no url in the record and no directory in the address, there is nothing to
    // build on, so the result is an error.
    auto no_base = launcher_url(manifest, "manifest.json", windows);
    ASSERT_FALSE(no_base);
    EXPECT_EQ(no_base.error().message(), "cannot derive a download base from manifest.json");

    // Absent, null and empty give no record; a signed manifest keeps them.
    EXPECT_TRUE(with_launchers("null").launcher.empty());
    EXPECT_TRUE(with_launchers("{}").launcher.empty());
    // The array has three elements: the url may be left out at the end of this form too.
    const std::string signed_body = R"({"serial": 3, "files": [], "launcher": {"linux-x86_64": ["1", 1, ")" + A + R"("]}})";
    auto signed_form = parse_manifest(signed_body, SerialField::Read);
    ASSERT_TRUE(signed_form) << signed_form.error().message();
    EXPECT_EQ(signed_form->launcher.size(), 1u);
    // The array form of a manifest keeps the fields it always had.
    auto array_form = parse_manifest(R"([null, null, [], 3])");
    // Column 18 is the fourth element, the 3. Reading ends after three, so this form has no place
    // for launcher records.
    ASSERT_FALSE(array_form);
    EXPECT_EQ(array_form.error().message(), "trailing characters at line 1 column 18");
}

TEST(LauncherRelease, ReadingErrorsAreTheReadersOwn) {
    struct Row {
        const char* name;
        std::string launcher;
        const char* message;
    };
    const Row rows[] = {
        {"a list", R"([])", "invalid type: sequence, expected a map at line 2 column 19"},
        {"a platform twice",
         R"({"linux-x86_64": ["1", 1, "x"], "linux-x86_64": ["1", 1, "x"]})",
         "duplicate field `linux-x86_64` at line 2 column 64"},
        {"no digest", R"({"linux-x86_64": {"version": "1", "size": 1}})",
         "missing field `sha256` at line 2 column 62"},
        {"a numeric version", R"({"linux-x86_64": {"version": 1, "size": 1, "sha256": "x"}})",
         "invalid type: integer `1`, expected a string at line 2 column 48"},
        {"a negative size", R"({"linux-x86_64": ["1", -1, "x"]})",
         "invalid value: integer `-1`, expected u64 at line 2 column 43"},
        {"a record too short", R"({"linux-x86_64": ["1", 1]})",
         "invalid length 2, expected struct LauncherRelease with 4 elements at line 2 column 43"},
    };
    for (const Row& row : rows) {
        // The line break and the indentation inside this raw string are part of the input: six
        // spaces and the key with its colon and space fill columns 1 to 18. Reformatting it would
        // shift the expected positions.
        const std::string body = R"({"files": [],
      "launcher": )" + row.launcher + "}";
        auto manifest = parse_manifest(body);
        ASSERT_FALSE(manifest) << row.name;
        EXPECT_EQ(manifest.error().message(), row.message) << row.name;
    }
}

// A release runs as the player: its record is held to the rules of a file
// entry, checked after them, whatever its platform.
TEST(LauncherRelease, ValidationNamesTheFirstBadRecord) {
    struct Row {
        const char* name;
        LauncherRelease release;
        const char* message; // nullptr: valid
    };
    // Sizes are tested on both sides of the limit: MAX_LAUNCHER_SIZE passes and one byte more
    // fails. The messages spell the limit out as 268435456, so a change to the constant must be
    // made in them too.
    const Row rows[] = {
        {"a release", {"linux-x86_64", "1.4.0", 1, A, "https://cdn/l"}, nullptr},
        {"the largest", {"windows-x86_64", "65535.65535.65535.65535", MAX_LAUNCHER_SIZE, A, std::nullopt}, nullptr},
        {"a platform to come", {"freebsd-riscv64", "1", 1, A, std::nullopt}, nullptr},
        {"a platform key with a slash", {"linux/x86_64", "1", 1, A, std::nullopt},
         R"(launcher key "linux/x86_64" is not a platform name)"},
        {"an upper-case platform key", {"Linux-x86_64", "1", 1, A, std::nullopt},
         R"(launcher key "Linux-x86_64" is not a platform name)"},
        {"an empty platform key", {"", "1", 1, A, std::nullopt}, R"(launcher key "" is not a platform name)"},
        {"a label for a version", {"linux-x86_64", "1.4.0-beta", 1, A, std::nullopt},
         R"(launcher.linux-x86_64.version "1.4.0-beta" is not a version of one to four numbers from 0 to 65535)"},
        {"five numbers", {"linux-x86_64", "1.4.0.0.1", 1, A, std::nullopt},
         R"(launcher.linux-x86_64.version "1.4.0.0.1" is not a version of one to four numbers from 0 to 65535)"},
        {"an empty program", {"linux-x86_64", "1", 0, A, std::nullopt},
         "launcher.linux-x86_64.size 0 is not from 1 to 268435456 bytes"},
        {"a program too large", {"linux-x86_64", "1", MAX_LAUNCHER_SIZE + 1, A, std::nullopt},
         "launcher.linux-x86_64.size 268435457 is not from 1 to 268435456 bytes"},
        {"an upper-case digest", {"linux-x86_64", "1", 1, std::string(64, 'A'), std::nullopt},
         "launcher.linux-x86_64.sha256 must be 64 lowercase hex characters"},
        {"a short digest", {"linux-x86_64", "1", 1, std::string(63, 'a'), std::nullopt},
         "launcher.linux-x86_64.sha256 must be 64 lowercase hex characters"},
        {"plain http", {"linux-x86_64", "1", 1, A, "http://cdn/l"},
         R"(launcher.linux-x86_64.url "http://cdn/l" must use https)"},
        {"a relative address", {"linux-x86_64", "1", 1, A, "launcher/l"},
         R"(launcher.linux-x86_64.url "launcher/l" must use https)"},
    };
    for (const Row& row : rows) {
        Manifest manifest;
        manifest.files.push_back({"system/vexa.exe", 1, A, std::nullopt});
        // A good record comes first, so validation has to go on past it to reach the row's own.
        // The row named "the largest" repeats its platform and still passes: duplicates are
        // refused when reading, not here.
        manifest.launcher = {{"windows-x86_64", "1", 1, B, std::nullopt}, row.release};
        auto valid = validate_manifest(manifest);
        if (!row.message) {
            EXPECT_TRUE(valid) << row.name << ": " << valid.error().message();
            continue;
        }
        // ASSERT ends the test here if the record was accepted, since the next check reads the
        // error.
        ASSERT_FALSE(valid) << row.name;
        EXPECT_EQ(valid.error().message(), row.message) << row.name;

        // A bad file entry is named first, with the message it always had.
        manifest.files[0].sha256 = "A";
        // The launcher record is still bad at this point, so getting the file's message shows
        // which is checked first. The manifest is built anew for each row, so the spoiled digest
        // does not carry over.
        EXPECT_EQ(validate_manifest(manifest).error().message(),
                  "files[0].sha256 must be 64 lowercase hex characters")
            << row.name;
    }
}

} // namespace
} // namespace launcher
