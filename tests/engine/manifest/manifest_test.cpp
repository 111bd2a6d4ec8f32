/*
 * Pins down what parse_manifest accepts from JSON, what validate_manifest refuses in a parsed
 * manifest, and how download_url builds an entry's address. The table tests run their rows through
 * one loop, and each row carries a name or a path that the failure output shows. Messages are
 * compared whole, so a change in wording, in a reported index or in the order of checks shows up
 * here. Reader errors end in a line and column, which problem_of strips, while validation errors
 * name the entry by its index or quote the expiry. Entries share one digest unless a test replaces
 * it.
 */
#include "engine/manifest/manifest.h"

#include "base/quote.h"
#include "engine/manifest/safe_path.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Length and case both matter: 16 digits four times over make 64 lowercase hex characters, the
// form validate_manifest asks for. Tests that need a bad digest cut, extend or overwrite this one.
constexpr std::string_view DIGEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Entries made here share DIGEST, so those meant to pass validation together must also share a
// size, or the rule of one size per digest refuses them. The default size of 1 sees to that.
ManifestFile entry(std::string path, std::uint64_t size = 1, std::optional<std::string> url = std::nullopt) {
    return ManifestFile{std::move(path), size, std::string(DIGEST), std::move(url)};
}

// Replaces every "D" in a JSON template with the valid digest, so that rows
// stay short.
std::string with_digest(std::string_view text) {
    // The digest goes in with its quotes, so a row writes a bare D where the JSON string belongs.
    std::string out;
    // The swap goes by single characters, inside keys and strings too, so a row's text must hold
    // no other capital D. Other bytes, such as those of the byte-order mark row, pass through
    // unchanged.
    for (char c : text)
        out += c == 'D' ? fmt::format("\"{}\"", DIGEST) : std::string(1, c);
    return out;
}

// A reader error's problem, without the position that must end it.
std::string problem_of(const Error& error) {
    // The greedy group runs up to the last position in the message, so similar words inside a
    // quoted value would stay part of the problem. Lines must start from 1, while column 0 is
    // allowed.
    static const std::regex POSITION(R"(^(.*) at line [1-9][0-9]* column [0-9]+$)");
    std::smatch match;
    // The match keeps iterators into this string, so it must be a named object that lives until
    // match[1] has been copied into the result.
    const std::string& message = error.message();
    // A message without a position comes back with a prefix that no row expects, so the caller's
    // comparison fails and prints the message itself.
    if (!std::regex_match(message, match, POSITION))
        return "no position in: " + message;
    return match[1];
}

TEST(ParseManifest, ReadsEveryAcceptedForm) {
    struct Row {
        const char* name;
        std::string_view body;
        Manifest expected;
    };
    // In array form the places are version, baseUrl and files, and in an entry path, size, sha256
    // and url; the url may be left off the end, as in ["a", 1, D]. An unknown key may even repeat,
    // as x does here. "Version" and "Size" count as unknown because case matters, so their wrong
    // types do no harm. The size 18446744073709551615 is 2^64 - 1, the largest that fits.
    const Row rows[] = {
        {"only an empty file list", R"({"files": []})", {}},
        {"every field, any key order",
         R"({"files": [{"url": "https://m.example/a", "sha256": D, "size": 7, "path": "system/a.dll"}],
             "baseUrl": "https://cdn.example/c/", "version": "1.4.2"})",
         {"1.4.2", "https://cdn.example/c/", {entry("system/a.dll", 7, "https://m.example/a")}}},
        {"null optionals are absent",
         R"({"version": null, "baseUrl": null, "files": [{"path": "a", "size": 1, "sha256": D, "url": null}]})",
         {std::nullopt, std::nullopt, {entry("a")}}},
        {"unknown keys skipped whatever they hold",
         R"({"x": {"files": [1, {"y": null}]}, "Version": 5,
             "files": [{"path": "a", "Size": "big", "size": 1, "extra": [[], {}, -2.5e3], "sha256": D}], "x": 1})",
         {std::nullopt, std::nullopt, {entry("a")}}},
        {"array form", R"([null, null, [["system/vexa.exe", 5, D, null], ["a", 1, D]]])",
         {std::nullopt, std::nullopt, {entry("system/vexa.exe", 5), entry("a")}}},
        {"array form with every field", R"(["2", "https://b/", [["a", 1, D, "https://u/"]]])",
         {"2", "https://b/", {entry("a", 1, "https://u/")}}},
        {"array entries in an object", R"({"files": [["a", 1, D]]})", {std::nullopt, std::nullopt, {entry("a")}}},
        {"sizes at both ends", R"({"files": [["a", 0, D], ["b", 18446744073709551615, D]]})",
         {std::nullopt, std::nullopt, {entry("a", 0), entry("b", 18446744073709551615u)}}},
        {"white space around every token", "\r\n\t{ \"files\" :\t[ ] }\n\n", {}},
    };
    for (const auto& row : rows) {
        // The expanded text is a temporary that dies with this statement, so the manifest compared
        // below must own its strings.
        auto manifest = parse_manifest(with_digest(row.body));
        // What follows << is evaluated only when the check fails, so error() is asked only of a
        // result that has one. ASSERT leaves the test at that point, since the dereference below
        // needs a value.
        ASSERT_TRUE(manifest) << row.name << ": " << manifest.error().message();
        EXPECT_EQ(*manifest, row.expected) << row.name;
    }
}

TEST(ParseManifest, RejectsWithTheReadersMessage) {
    struct Row {
        const char* name;
        std::string_view body;
        const char* problem;
    };
    // The invalid length is the index of the first required place left empty: [] gives 2, because
    // version and baseUrl may be absent and files sits at index 2, while [[]] gives 0, because
    // path is required. One element too many is reported as trailing characters. Values under
    // unknown keys are still read as JSON, so bad UTF-8 or a stray comma there fails the document,
    // even after files. 18446744073709551616 is 2^64, one past the largest size, and 10.0 is
    // refused although it is whole.
    const Row rows[] = {
        {"a number", "5", "invalid type: integer `5`, expected struct Manifest"},
        {"null", "null", "invalid type: null, expected struct Manifest"},
        {"empty body", "", "EOF while parsing a value"},
        {"byte-order mark", "\xEF\xBB\xBF{\"files\": []}", "expected value"},
        {"files twice", R"({"files": [], "files": []})", "duplicate field `files`"},
        {"empty object", "{}", "missing field `files`"},
        {"keys are case-sensitive", R"({"Files": []})", "missing field `files`"},
        {"two-element array", "[null, null]", "invalid length 2, expected struct Manifest with 3 elements"},
        {"empty array", "[]", "invalid length 2, expected struct Manifest with 3 elements"},
        {"four-element array", "[null, null, [], null]", "trailing characters"},
        {"version a number", R"({"version": 1, "files": []})", "invalid type: integer `1`, expected a string"},
        {"files an object", R"({"files": {}})", "invalid type: map, expected a sequence"},
        {"files null", R"({"files": null})", "invalid type: null, expected a sequence"},
        {"entry a string", R"({"files": ["a"]})", "invalid type: string \"a\", expected struct ManifestFile"},
        {"entry without path", R"({"files": [{"size": 1, "sha256": D}]})", "missing field `path`"},
        {"entry without size", R"({"files": [{"path": "a", "sha256": D}]})", "missing field `size`"},
        {"entry without digest", R"({"files": [{"path": "a", "size": 1}]})", "missing field `sha256`"},
        {"entry path twice", R"({"files": [{"path": "a", "path": "b", "size": 1, "sha256": D}]})",
         "duplicate field `path`"},
        {"entry array empty", R"({"files": [[]]})", "invalid length 0, expected struct ManifestFile with 4 elements"},
        {"entry array of one", R"({"files": [["a"]]})",
         "invalid length 1, expected struct ManifestFile with 4 elements"},
        {"entry array of two", R"({"files": [["a", 1]]})",
         "invalid length 2, expected struct ManifestFile with 4 elements"},
        {"entry array of five", R"({"files": [["a", 1, D, null, null]]})", "trailing characters"},
        {"path null", R"({"files": [{"path": null, "size": 1, "sha256": D}]})",
         "invalid type: null, expected a string"},
        {"url a number", R"({"files": [{"path": "a", "size": 1, "sha256": D, "url": 1}]})",
         "invalid type: integer `1`, expected a string"},
        {"size past u64", R"({"files": [["a", 18446744073709551616, D]]})",
         "invalid value: integer `18446744073709551616`, expected u64"},
        {"size negative", R"({"files": [["a", -1, D]]})", "invalid value: integer `-1`, expected u64"},
        {"size with fraction", R"({"files": [["a", 10.0, D]]})", "invalid type: floating point `10.0`, expected u64"},
        {"size with exponent", R"({"files": [["a", 1e2, D]]})", "invalid type: floating point `1e2`, expected u64"},
        {"size a string", R"({"files": [["a", "5", D]]})", "invalid type: string \"5\", expected u64"},
        {"size null", R"({"files": [["a", null, D]]})", "invalid type: null, expected u64"},
        {"text after the document", R"({"files": []} {})", "trailing characters"},
        {"bad UTF-8 in a skipped value", "{\"x\": \"\xC3\", \"files\": []}", "invalid unicode code point"},
        {"syntax error after the files", R"({"files": [], "x": [1,]})", "trailing comma"},
    };
    for (const auto& row : rows) {
        auto manifest = parse_manifest(with_digest(row.body));
        ASSERT_FALSE(manifest) << row.name;
        // Only the problem is compared here; problem_of still insists that a position follows it,
        // and the next test checks the numbers.
        EXPECT_EQ(problem_of(manifest.error()), row.problem) << row.name;
        // A chain of one means that parse_manifest hands on the reader's error without wrapping it
        // in context of its own.
        EXPECT_EQ(manifest.error().chain().size(), 1u) << row.name;
    }
}

TEST(ParseManifest, ErrorsGiveLineAndColumn) {
    auto body = with_digest("{\n"
                            "  \"files\": [\n"
                            "    {\"path\": \"a\", \"size\": -1, \"sha256\": D}\n"
                            "  ]\n"
                            "}\n");
    EXPECT_EQ(parse_manifest(body).error().message(),
              "invalid value: integer `-1`, expected u64 at line 3 column 28");
    // That a field is missing is known only at the closing brace, which is column 2.
    EXPECT_EQ(parse_manifest("{}").error().message(), "missing field `files` at line 1 column 2");
    // Empty lines count too: the x is the third character of the third line.
    EXPECT_EQ(parse_manifest("{\"files\": []}\n\n  x").error().message(), "trailing characters at line 3 column 3");
}

// A signed manifest has a fourth field, its serial; without a key it is an
// unknown key like any other.
TEST(ParseManifest, ReadsTheSerialOfASignedManifestOnly) {
    // A null problem marks a row that must parse, and its serial is then compared. In the rows
    // with a problem the serial is not looked at.
    struct Row {
        const char* name;
        std::string_view body;
        std::optional<std::uint64_t> serial;
        const char* problem = nullptr;
    };
    // The serial may be left out but may not be null, unlike version and baseUrl, where null means
    // absent. In array form it takes the fourth place, so three elements still suffice and five
    // are too many. For [null, null] the message now speaks of 4 elements, while the index of the
    // missing files stays 2.
    const Row rows[] = {
        {"serial", R"({"serial": 7, "files": []})", 7},
        {"largest serial", R"({"files": [], "serial": 18446744073709551615})", 18446744073709551615u},
        {"no serial", R"({"version": "1", "files": []})", std::nullopt},
        {"array form", R"(["1", null, [], 5])", 5},
        {"array form without it", R"(["1", null, []])", std::nullopt},
        {"serial a string", R"({"serial": "5", "files": []})", std::nullopt,
         "invalid type: string \"5\", expected u64"},
        {"serial null", R"({"serial": null, "files": []})", std::nullopt, "invalid type: null, expected u64"},
        {"serial negative", R"({"serial": -1, "files": []})", std::nullopt, "invalid value: integer `-1`, expected u64"},
        {"serial twice", R"({"serial": 1, "serial": 2, "files": []})", std::nullopt, "duplicate field `serial`"},
        {"array of five", R"([null, null, [], 5, 6])", std::nullopt, "trailing characters"},
        {"array of two", "[null, null]", std::nullopt, "invalid length 2, expected struct Manifest with 4 elements"},
    };
    for (const auto& row : rows) {
        // These bodies list no file entries, so they need no digest filled in.
        auto manifest = parse_manifest(row.body, SerialField::Read);
        if (row.problem) {
            ASSERT_FALSE(manifest) << row.name;
            EXPECT_EQ(problem_of(manifest.error()), row.problem) << row.name;
        } else {
            ASSERT_TRUE(manifest) << row.name << ": " << manifest.error().full();
            EXPECT_EQ(manifest->serial, row.serial) << row.name;
        }
    }
    // A string is refused as a serial in the signed reading above. Here the key is skipped like
    // other unknown ones, so its type cannot fail the document.
    auto unsigned_read = parse_manifest(R"({"serial": "any value", "files": []})");
    ASSERT_TRUE(unsigned_read) << unsigned_read.error().full();
    EXPECT_EQ(unsigned_read->serial, std::nullopt);
}

// The expiry is read as the serial is: from a signed manifest only, and
// from the object form only.
TEST(ParseManifest, ReadsTheExpiryOfASignedManifestOnly) {
    // The expiry is kept as the text it was written in; its form is checked by validate_manifest,
    // not by the parser.
    auto read = parse_manifest(R"({"files": [], "expires": "2027-02-03T00:00:00Z"})", SerialField::Read);
    ASSERT_TRUE(read) << read.error().full();
    EXPECT_EQ(read->expires, "2027-02-03T00:00:00Z");
    // Null counts as absent here, whereas a null serial is an error.
    EXPECT_EQ(parse_manifest(R"({"files": [], "expires": null})", SerialField::Read)->expires, std::nullopt);
    EXPECT_EQ(problem_of(parse_manifest(R"({"files": [], "expires": 1800000000})", SerialField::Read).error()),
              "invalid type: integer `1800000000`, expected a string");
    // The array form ends with the serial in fourth place, so a fifth element is excess and is not
    // taken for an expiry.
    EXPECT_EQ(problem_of(parse_manifest(R"([null, null, [], 5, "2027-02-03T00:00:00Z"])", SerialField::Read).error()),
              "trailing characters");
    // Without SerialField::Read the manifest comes out as one that has no expiry, however long
    // past the time it names.
    auto unsigned_read = parse_manifest(R"({"files": [], "expires": "2000-01-01T00:00:00Z"})");
    ASSERT_TRUE(unsigned_read) << unsigned_read.error().full();
    EXPECT_EQ(unsigned_read->expires, std::nullopt);
}

// An expiry is one UTC time in one form; anything else is refused before a
// file is looked at, rather than read as never or as now.
TEST(ValidateManifest, RefusesAnExpiryNotInItsOneForm) {
    // These times sit at the edges: the first second of 1970, the last of 9999, and 29 February in
    // a leap year. The manifests hold no files, so the expiry alone decides the outcome.
    for (const char* good : {"2027-02-03T00:00:00Z", "1970-01-01T00:00:00Z", "2028-02-29T23:59:59Z",
                             "9999-12-31T23:59:59Z"}) {
        Manifest manifest;
        manifest.expires = good;
        EXPECT_TRUE(validate_manifest(manifest)) << good;
    }
    // These are near misses. The year "+027" has four characters that a lenient number reader
    // would take as 27, 29 February 2027 fails because 2027 is no leap year, and
    // 1969-12-31T23:59:59Z is one second before the earliest time accepted above. A space in front
    // or a newline behind is refused as well, so the whole string has to match.
    for (const char* bad : {"", "2027-02-03", "2027-02-03T00:00:00", "2027-02-03T00:00:00z", "2027-02-03t00:00:00Z",
                            "2027-02-03 00:00:00Z", "2027-02-03T00:00:00+00:00", "2027-02-03T00:00:00.5Z",
                            "2027-2-03T00:00:00Z", "+027-02-03T00:00:00Z", "2027-02-30T00:00:00Z",
                            "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-00-01T00:00:00Z",
                            "2027-01-00T00:00:00Z", "2027-01-01T24:00:00Z", "2027-01-01T00:60:00Z",
                            "2027-01-01T00:00:60Z", "1969-12-31T23:59:59Z", " 2027-02-03T00:00:00Z",
                            "2027-02-03T00:00:00Z\n", "1800000000"}) {
        Manifest manifest;
        manifest.expires = bad;
        auto valid = validate_manifest(manifest);
        ASSERT_FALSE(valid) << bad;
        // The test calls debug_quoted itself, so this checks the wording around the value and not
        // how the value is escaped.
        EXPECT_EQ(valid.error().message(),
                  fmt::format("expires {} is not a UTC time as 2027-02-03T00:00:00Z", debug_quoted(bad)));
    }
}

TEST(ValidateManifest, AcceptsDistinctPathsInsideTheRoot) {
    Manifest manifest;
    // Either separator is allowed, and so are inner spaces and "." components. The two accented
    // folders are one precomposed letter and an e followed by a combining accent; names are not
    // normalised, so they stay apart.
    for (const char* path : {"system/vexa.exe", "system\\a.dll", "a/./b", "data\\maps\\a b.pak", "\xC3\x89/a",
                             "e\xCC\x81/a", "system"})
        manifest.files.push_back(entry(path));
    EXPECT_TRUE(validate_manifest(manifest));
    // An empty file list is valid too, as are an absent version, base and expiry.
    EXPECT_TRUE(validate_manifest(Manifest{}));
}

TEST(ValidateManifest, ReportsTheFirstBadEntry) {
    struct Row {
        const char* name;
        std::vector<ManifestFile> files;
        const char* message;
    };
    // Path and size stay as entry makes them, so a row built this way with a good path can fail on
    // its digest alone.
    auto with_sha = [](std::string path, std::string digest) {
        ManifestFile file = entry(std::move(path));
        file.sha256 = std::move(digest);
        return file;
    };
    std::string digest(DIGEST);
    // Each bad digest breaks one rule: substr(1) leaves 63 characters, an added "0" makes 65, and
    // the others keep 64 but change what they are. Digest and path are checked in one pass: within
    // an entry the digest comes first, yet a bad path in files[0] is reported before a bad digest
    // in files[1]. In the last row the backslash separates, so the first component is ".." and the
    // path escapes before its quote matters.
    const Row rows[] = {
        {"digest of 63", {entry("a"), entry("b"), entry("c"), with_sha("d", digest.substr(1))},
         "files[3].sha256 must be 64 lowercase hex characters"},
        {"digest of 65", {with_sha("a", digest + "0")}, "files[0].sha256 must be 64 lowercase hex characters"},
        {"upper-case digest", {with_sha("a", "ABCDEF" + digest.substr(6))},
         "files[0].sha256 must be 64 lowercase hex characters"},
        {"non-hex digest", {with_sha("a", "g" + digest.substr(1))},
         "files[0].sha256 must be 64 lowercase hex characters"},
        {"digest checked before path", {entry("a"), with_sha("../x", "")},
         "files[1].sha256 must be 64 lowercase hex characters"},
        {"first failure wins", {entry("../x"), with_sha("a", "")}, R"(files[0].path "../x" escapes the client root)"},
        {"quotes escaped", {entry("..\\\"q")}, R"(files[0].path "..\\\"q" escapes the client root)"},
    };
    for (const auto& row : rows) {
        auto valid = validate_manifest(Manifest{std::nullopt, std::nullopt, row.files});
        ASSERT_FALSE(valid) << row.name;
        EXPECT_EQ(valid.error().message(), row.message) << row.name;
    }
}

TEST(ValidateManifest, RejectsPathsOutsideTheRoot) {
    struct Row {
        std::string path;
        const char* shown;
    };
    // A ".." is refused wherever it stands, even in system/../x, which would end up inside the
    // root. C:x is refused although no separator follows the drive. The last three rows name the
    // root itself and no file below it.
    const Row rows[] = {
        {"../x", R"("../x")"},
        {"system/../x", R"("system/../x")"},
        {"/x", R"("/x")"},
        {"\\x", R"("\\x")"},
        {"C:x", R"("C:x")"},
        {"C:/x", R"("C:/x")"},
        {"//server/share/x", R"("//server/share/x")"},
        {"", R"("")"},
        {".", R"(".")"},
        {"./", R"("./")"},
    };
    for (const auto& row : rows) {
        // The valid entry in front makes the expected index 1, so a message that always named the
        // first entry would fail.
        auto valid = validate_manifest(Manifest{std::nullopt, std::nullopt, {entry("a"), entry(row.path)}});
        ASSERT_FALSE(valid) << row.path;
        EXPECT_EQ(valid.error().message(), fmt::format("files[1].path {} escapes the client root", row.shown));
    }
}

TEST(ValidateManifest, RejectsPathsNamingOneDestination) {
    struct Row {
        std::string path;
        const char* shown;
    };
    // These rows all reduce to the destination of system/a.dll: ASCII case is folded, a backslash
    // counts as a slash, and "." components are dropped along with the empty ones that doubled or
    // trailing slashes leave.
    const Row rows[] = {
        {"System/A.dll", R"("System/A.dll")"},   {"SYSTEM\\A.DLL", R"("SYSTEM\\A.DLL")"},
        {"system\\a.dll", R"("system\\a.dll")"}, {"./system/a.dll", R"("./system/a.dll")"},
        {"system//a.dll", R"("system//a.dll")"}, {"system/a.dll/", R"("system/a.dll/")"},
    };
    for (const auto& row : rows) {
        // The entry in between shows that a path is compared with all earlier ones and not just
        // its neighbour. The later of the two is the one reported.
        Manifest manifest{std::nullopt, std::nullopt, {entry("system/a.dll"), entry("b"), entry(row.path)}};
        auto valid = validate_manifest(manifest);
        ASSERT_FALSE(valid) << row.path;
        EXPECT_EQ(valid.error().message(), fmt::format("files[2].path {} duplicates a client destination", row.shown));
    }
}

// Paths that stay inside the root but that the launcher still cannot take:
// control characters (they would forge log lines, and Windows cannot create
// them) and anything inside its own staging folder.
TEST(ValidateManifest, RejectsControlCharactersAndTheStagingFolder) {
    struct Row {
        std::string path;
        std::string message; // for the entry at index 1
    };
    const Row rows[] = {
        {"system/a\nb.dll", R"(files[1].path "system/a\nb.dll" holds a control character)"},
        {"a\tb", R"(files[1].path "a\tb" holds a control character)"},
        {"a\x1f" "b", R"(files[1].path "a\u{1f}b" holds a control character)"},
        {"a\x7f", R"(files[1].path "a\u{7f}" holds a control character)"},
        {"\r", R"(files[1].path "\r" holds a control character)"},
        {".launcher-patch/x.part", R"(files[1].path ".launcher-patch/x.part" lies in the staging folder .launcher-patch)"},
        {".Launcher-Patch\\x", R"(files[1].path ".Launcher-Patch\\x" lies in the staging folder .launcher-patch)"},
        {"./.LAUNCHER-PATCH//x", R"(files[1].path "./.LAUNCHER-PATCH//x" lies in the staging folder .launcher-patch)"},
        {".launcher-patch", R"(files[1].path ".launcher-patch" lies in the staging folder .launcher-patch)"},
    };
    for (const auto& row : rows) {
        auto valid = validate_manifest(Manifest{std::nullopt, std::nullopt, {entry("a"), entry(row.path)}});
        ASSERT_FALSE(valid) << row.path;
        EXPECT_EQ(valid.error().message(), row.message) << row.path;
    }

    // Not in the staging folder: a deeper folder of that name, a longer name.
    Manifest fine{std::nullopt, std::nullopt, {entry("data/.launcher-patch/x"), entry(".launcher-patch2/x")}};
    EXPECT_TRUE(validate_manifest(fine));

    // The rules of the document itself come first, whichever entry breaks them.
    Manifest both{std::nullopt, std::nullopt, {entry("a\nb"), entry(".launcher-patch/x"), entry("../x")}};
    // The first two entries break the launcher's own rules, yet files[2] is reported, so the
    // escape check has gone over all entries before those rules begin.
    EXPECT_EQ(validate_manifest(both).error().message(), R"(files[2].path "../x" escapes the client root)");
}

TEST(ValidateManifest, RejectsNamesWindowsCannotCreate) {
    struct Row {
        std::string path;
        std::string reason; // after "cannot be created on Windows: "
    };
    // Folders are checked like file names, as prn/x and data./x show. A device name is looked for
    // in the part before the first dot, with trailing spaces cut and case ignored: Aux.tar.gz
    // gives Aux, and "NUL .txt" gives NUL. The reason quotes that part in the path's own spelling.
    // A superscript one counts as a digit after COM.
    const Row rows[] = {
        {"data/a<b", "a name holds '<'"},
        {"a>b", "a name holds '>'"},
        {"data/file.txt:stream", "a name holds ':'"},
        {"a\"b", "a name holds '\"'"},
        {"a|b", "a name holds '|'"},
        {"what?", "a name holds '?'"},
        {"data/*.pak", "a name holds '*'"},
        {"data./x", R"(the name "data." ends in a dot)"},
        {"x/...", R"(the name "..." ends in a dot)"},
        {"data /x", R"(the name "data " ends in a space)"},
        {"CON", R"("CON" is a reserved device name)"},
        {"data/nul.txt", R"("nul" is a reserved device name)"},
        {"Aux.tar.gz", R"("Aux" is a reserved device name)"},
        {"prn/x", R"("prn" is a reserved device name)"},
        {"com1", R"("com1" is a reserved device name)"},
        {"system\\LPT9.dll", R"("LPT9" is a reserved device name)"},
        {"NUL .txt", R"("NUL" is a reserved device name)"},
        {"COM\u00b9", "\"COM\u00b9\" is a reserved device name"},
        {"CONOUT$", R"("CONOUT$" is a reserved device name)"},
    };
    for (const auto& row : rows) {
        auto valid = validate_manifest(Manifest{std::nullopt, std::nullopt, {entry("a"), entry(row.path)}});
        ASSERT_FALSE(valid) << row.path;
        EXPECT_EQ(valid.error().message(),
                  fmt::format("files[1].path {} cannot be created on Windows: {}", quote_path(row.path), row.reason));
    }

    // Names that only look like those.
    Manifest fine{std::nullopt, std::nullopt,
                  {entry("console.txt"), entry("com10"), entry("lpt"), entry("data/con_map.pak"), entry("nulls/x"),
                   entry(".hidden"), entry("a b/c.d"), entry("./x/./y")}};
    // Two digits in com10, none in lpt and an extra letter in nulls show that a device name has to
    // match whole. The "." components of ./x/./y do not fall under the rule on names ending in a
    // dot.
    EXPECT_TRUE(validate_manifest(fine)) << validate_manifest(fine).error().message();

    // Earlier rules keep their messages.
    Manifest earlier{std::nullopt, std::nullopt, {entry("a\tb:c"), entry("CON")}};
    // The first path holds both a tab and a colon, so either rule could refuse it; the one on
    // control characters comes first.
    EXPECT_EQ(validate_manifest(earlier).error().message(), R"(files[0].path "a\tb:c" holds a control character)");
}

// A path must also travel in an address as written, and stay apart from the
// others under Windows' letter case, which goes beyond ASCII.
TEST(ValidateManifest, RejectsNamesAnAddressOrWindowsLetterCaseWouldChange) {
    struct Row {
        std::string earlier; // files[1]
        std::string path;    // files[2]
        std::string message;
    };
    // The letter pairs come from Latin, Greek, Cyrillic, Armenian and the fullwidth forms, so
    // folding for one script alone would fail some row. The second Latin pair differs in ASCII
    // letters and in ä at once, which needs both kinds of folding on one path. The names with %
    // and # have no url of their own, and both characters have a meaning in address syntax.
    const Row rows[] = {
        {"b", "data/50%.txt", R"(files[2].path "data/50%.txt" cannot be fetched by its address: a name holds '%')"},
        {"b", "note#1.txt", R"(files[2].path "note#1.txt" cannot be fetched by its address: a name holds '#')"},
        {"data/\xC3\xA4.bin", "data/\xC3\x84.bin", "\xC3\x84"},  // ä, Ä
        {"Data/\xC3\xA4.bin", "data/\xC3\x84.BIN", "\xC3\x84"},  // ASCII and the rest together
        {"\xCF\x83", "\xCE\xA3", ""},                             // σ, Σ
        {"\xD0\xB6.txt", "\xD0\x96.txt", ""},                     // ж, Ж
        {"\xD5\xA1", "\xD4\xB1", ""},                             // ա, Ա
        {"\xC5\x82", "\xC5\x81", ""},                             // ł, Ł
        {"x/\xEF\xBD\x81", "X/\xEF\xBC\xA1", ""},                // fullwidth ａ, Ａ
    };
    for (const auto& row : rows) {
        // The first entry has no part in the clash, so the message has to find the earlier partner
        // at index 1.
        auto valid = validate_manifest(Manifest{std::nullopt, std::nullopt, {entry("a"), entry(row.earlier), entry(row.path)}});
        ASSERT_FALSE(valid) << row.path;
        // Text that starts with files[ is the whole expected message. Anything else in that field,
        // empty or not, merely selects the letter-case message built from the two paths.
        const std::string expected =
            row.message.starts_with("files[")
                ? row.message
                : fmt::format("files[2].path {} cannot be created on Windows: it names the file of files[1].path {} "
                              "in another letter case",
                              quote_path(row.path), quote_path(row.earlier));
        EXPECT_EQ(valid.error().message(), expected) << row.path;
    }

    // Distinct on Windows too: no normalisation, no letters folded onto
    // ASCII, nothing above the basic plane; and a name with its own address.
    Manifest fine{std::nullopt, std::nullopt,
                  {entry("\xC3\xA9"), entry("e\xCC\x81"), entry("\xC3\x9F"), entry("ss"), entry("\xC4\xB1"), entry("i"),
                   entry("\xF0\x90\x90\x80"), entry("\xF0\x90\x90\xA8"), entry("50%.txt", 1, "https://h/50%25.txt")}};
    // The pairs stand side by side: é as one code point and as two, ß and ss, dotless ı and i, and
    // U+10400 with its lower case U+10428. The entry 50%.txt passes because its own url is used,
    // so its path never has to become part of an address.
    EXPECT_TRUE(validate_manifest(fine)) << validate_manifest(fine).error().message();

    // An ASCII clash keeps its message.
    Manifest ascii{std::nullopt, std::nullopt, {entry("A.bin"), entry("a.bin")}};
    // The two names also match under the wider letter-case rule, so the order of the two rules
    // decides which message appears.
    EXPECT_EQ(validate_manifest(ascii).error().message(), R"(files[1].path "a.bin" duplicates a client destination)");
}

// One digest is one content: two sizes for it would install one entry's
// bytes as the other's.
TEST(ValidateManifest, RejectsOneDigestWithTwoSizes) {
    // All three share DIGEST. The second agrees with the first at 5 bytes and passes, while the
    // third says 6 and is reported against the first entry that has the digest.
    Manifest files{std::nullopt, std::nullopt, {entry("data/a.bin", 5), entry("c", 5), entry("data/b.bin", 6)}};
    EXPECT_EQ(validate_manifest(files).error().message(),
              "files[2].sha256 is files[0]'s too, whose size is 5 bytes, not 6");

    // The chunks given below add up to these sizes: 1500 + 1500 = 3000 and 1500 + 2500 = 4000.
    Manifest chunked{std::nullopt, std::nullopt, {entry("a", 3000), entry("b", 4000)}};
    chunked.chunking = ManifestChunking{std::string(CHUNK_ALGORITHM), 1024, 4096, 16384};
    const std::string other(64, 'e');
    // The files need digests of their own because their sizes differ; with DIGEST on both,
    // files[1] itself would break the rule before its chunks could show anything.
    chunked.files[0].sha256 = std::string(64, 'a');
    chunked.files[1].sha256 = std::string(64, 'b');
    // A digest may repeat within a file and across files as long as its size stays the same, here
    // 1500. The message names its first holder, files[0].chunks[0].
    chunked.files[0].chunks = {{other, 1500, 1500}, {other, 1500, 1500}};
    chunked.files[1].chunks = {{other, 1500, 1500}, {other, 2500, 2500}};
    EXPECT_EQ(validate_manifest(chunked).error().message(),
              "files[1].chunks[1].sha256 is files[0].chunks[0]'s too, whose size is 1500 bytes, not 2500");
    // A new digest for the 2500-byte chunk is the only change, so success here shows that nothing
    // else in the manifest was at fault.
    chunked.files[1].chunks[1].sha256 = std::string(64, 'f');
    EXPECT_TRUE(validate_manifest(chunked)) << validate_manifest(chunked).error().message();
}

TEST(DownloadUrl, UsesTheEntryUrlOrABaseAndThePathAsWritten) {
    struct Row {
        const char* name;
        std::optional<std::string> base_url;
        std::string_view manifest_url;
        ManifestFile file;
        const char* expected;
    };
    // The entry's url wins and is used as it is, then base_url, then the manifest's own address up
    // to its last slash. A base loses its trailing slashes and gets one back, so c/// and a give
    // c/a. The path is neither encoded nor tidied: spaces, backslashes and %20 stay, and a leading
    // slash leaves two in a row after the host.
    const Row rows[] = {
        {"base with trailing slash", "https://cdn.example/c/", "https://patch.example/client/manifest.json",
         entry("system/a b.dll"), "https://cdn.example/c/system/a b.dll"},
        {"every trailing slash removed", "https://cdn.example/c///", "manifest.json", entry("a"),
         "https://cdn.example/c/a"},
        {"base from the manifest address", std::nullopt, "https://patch.example/client/manifest.json",
         entry("system/vexa.exe"), "https://patch.example/client/system/vexa.exe"},
        {"path kept as written", std::nullopt, "https://p.example/m.json", entry("/data\\x%20.pak"),
         "https://p.example//data\\x%20.pak"},
        {"entry url unchanged", "https://cdn.example/c/", "manifest.json",
         entry("a", 1, "https://mirror.example/a%20b?x=1"), "https://mirror.example/a%20b?x=1"},
    };
    for (const auto& row : rows) {
        // Nothing validates the manifest first, which is why a path with a leading slash, refused
        // by validate_manifest, can be tried here.
        Manifest manifest{std::nullopt, row.base_url, {row.file}};
        auto url = download_url(manifest, row.manifest_url, row.file);
        ASSERT_TRUE(url) << row.name << ": " << url.error().message();
        EXPECT_EQ(*url, row.expected) << row.name;
    }

    Manifest bare{std::nullopt, std::nullopt, {entry("a")}};
    // With no url, no base and no slash in the manifest's address there is nothing to build on, so
    // the call fails instead of returning a relative address.
    auto url = download_url(bare, "manifest.json", bare.files[0]);
    ASSERT_FALSE(url);
    EXPECT_EQ(fmt::format("{:#}", url.error()), "cannot derive a download base from manifest.json");
}

} // namespace
} // namespace launcher
