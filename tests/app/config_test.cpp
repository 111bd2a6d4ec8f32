/*
 * Checks how launcher settings become JSON text and are read back, first through real files in a
 * temporary home, then as plain strings. The file tests save or plant a settings file, call
 * load_config, and compare both the resulting Config and the log text, which builds up in
 * log_lines over the steps of one test. The string tests run tables of rows through parse_config
 * and pass single values to format_config. Expected texts are spelled out in full, so a change in
 * spacing, member order or message wording fails here.
 */
#include "app/config.h"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "base/utf8.h"
#include "support/temp_dir.h"
#include "support/user_folders.h"

namespace launcher {
namespace {


// Settings files in a temporary home, with what the config module logs.
class ConfigFiles : public test::UserFolders {
protected:

    // Tests that plant a file with home.write repeat this relative path as a literal, so the two
    // must be changed together.
    std::filesystem::path file() const { return home / "cfg/korvane/config/launcher.json"; }
};

TEST_F(ConfigFiles, LocationAndDefaultsFollowTheUserFolders) {
    EXPECT_EQ(settings_dir(), home / "cfg/korvane/config");
    EXPECT_EQ(settings_path(), file());
    EXPECT_EQ(default_config().install_dir, home / "korvane");
    EXPECT_FALSE(default_config().game_exe);
}

TEST_F(ConfigFiles, SaveWritesTheExactFormAndLoadReadsItBack) {
    Config config{home / "Games/Client", home / "Games/Client/system/vexa.exe"};
    ASSERT_TRUE(save_config(config));
    // Pasted unescaped into the expected JSON below, which works only while the temporary path
    // holds no character that JSON escapes, such as a quote or backslash.
    auto dir = home.path().string();
    EXPECT_EQ(test::read_file(file()), "{\n  \"install_dir\": \"" + dir + "/Games/Client\",\n  \"game_exe\": \"" + dir +
                                           "/Games/Client/system/vexa.exe\"\n}");
    Config loaded = load_config();
    EXPECT_EQ(loaded.install_dir, config.install_dir);
    EXPECT_EQ(loaded.game_exe, config.game_exe);

    // Saving over an existing file must replace it. The closing brace in the text searched for
    // shows that game_exe is then the last member, so an unset download_limit leaves no trace in
    // the file.
    ASSERT_TRUE(save_config({home / "other", std::nullopt}));
    EXPECT_NE(test::read_file(file()).find("\"game_exe\": null\n}"), std::string::npos);
    EXPECT_EQ(log_lines.str(), "");
    // Only the settings file is left in the folder: no temporary copies.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()), {}), 1);
}

TEST_F(ConfigFiles, MissingFileIsSilentMalformedFileWarnsAndStays) {
    // Nothing has been written yet, so this is the first-start case: defaults, and no warning.
    EXPECT_EQ(load_config().install_dir, home / "korvane");
    EXPECT_EQ(log_lines.str(), "");

    home.write("cfg/korvane/config/launcher.json", "{\"install_dir\": 5}");
    EXPECT_EQ(load_config().install_dir, home / "korvane");
    // The position is that of the offending value: in {"install_dir": 5} the quoted name fills
    // columns 2 to 14, the colon is 15, the space 16 and the 5 is column 17.
    EXPECT_NE(log_lines.str().find(" WARN launcher::config: config at " + file().string() +
                                   " is malformed (invalid type: integer `5`, expected a string at line 1 column 17);"
                                   " using defaults\n"),
              std::string::npos)
        << log_lines.str();
    // Loading falls back to defaults in memory only; the malformed file must keep its content and
    // not be overwritten with them.
    EXPECT_EQ(test::read_file(file()), "{\"install_dir\": 5}");

    // Drops the warning from the step above, which would otherwise make the check for an empty log
    // fail.
    log_lines.str("");
    // The byte 0xff cannot occur in UTF-8, so the file is not valid text even though its JSON
    // structure is intact.
    home.write("cfg/korvane/config/launcher.json", "{\"install_dir\": \"/x\xff\"}");
    EXPECT_EQ(load_config().install_dir, home / "korvane");
    EXPECT_EQ(log_lines.str(), "") << "text that is not UTF-8 is ignored silently";
}

// The limit is written only when there is one, after the two members a
// launcher without it reads; a value that is no rate costs only the limit.
TEST_F(ConfigFiles, DownloadLimitIsWrittenWhenSetAndAnUnusableOneIsIgnoredWithAWarning) {
    ASSERT_TRUE(save_config({home / "g", std::nullopt, 20'000'000}));
    EXPECT_EQ(test::read_file(file()), "{\n  \"install_dir\": \"" + home.path().string() +
                                           "/g\",\n  \"game_exe\": null,\n  \"download_limit\": 20000000\n}");
    EXPECT_EQ(load_config().download_limit, 20'000'000u);
    EXPECT_EQ(log_lines.str(), "");

    // A string where a number belongs. Unlike a wrong install_dir, which discards the whole file,
    // this must leave install_dir at "/g" and drop only the limit.
    home.write("cfg/korvane/config/launcher.json", R"({"install_dir": "/g", "download_limit": "20M"})");
    Config loaded = load_config();
    EXPECT_EQ(loaded.install_dir, "/g");
    EXPECT_FALSE(loaded.download_limit);
    EXPECT_NE(log_lines.str().find(" WARN launcher::config: config at " + file().string() +
                                   ": download_limit is string \"20M\", not a whole number of bytes a second;"
                                   " downloading without a limit\n"),
              std::string::npos)
        << log_lines.str();
}

TEST_F(ConfigFiles, SaveReportsAFolderThatCannotBeMade) {
    // A plain file takes the place of a parent folder, so creating the config folder below it
    // fails with ENOTDIR, error 20 on Linux. The error must name the folder that was wanted,
    // followed by the system's reason.
    home.write("cfg/korvane", "a file where the folder should be");
    auto saved = save_config(default_config());
    ASSERT_FALSE(saved);
    EXPECT_EQ(fmt::format("{:#}", saved.error()),
              fmt::format("cannot create {}: Not a directory (os error 20)", file().parent_path().string()));
}

TEST(ConfigText, AcceptedForms) {
    struct Row {
        const char* name;
        const char* text;
        const char* install_dir; // nullptr: the default
        std::optional<const char*> game_exe;
        // The default initializer lets rows without a limit leave this member out.
        std::optional<std::uint64_t> download_limit{};
    };
    const Row rows[] = {
        {"empty object", "{}", nullptr, std::nullopt},
        {"folder, extra member skipped", R"({"install_dir": "/g", "x": [[{"a": [1, {}]}], null]})", "/g", std::nullopt},
        {"both members", R"( {"game_exe":"/g/system/vexa.exe" , "install_dir":"/g"} )", "/g", "/g/system/vexa.exe"},
        {"null executable", R"({"install_dir": "/g", "game_exe": null})", "/g", std::nullopt},
        {"escapes and UTF-8", R"({"install_dir": "C:\\Games\\d\u00e9j\u00e0"})", "C:\\Games\\d\xc3\xa9j\xc3\xa0", std::nullopt},
        {"positional, one element", R"(["/g"])", "/g", std::nullopt},
        {"positional, both", R"(["/g", "/g/system/vexa.exe"])", "/g", "/g/system/vexa.exe"},
        {"positional, empty", "[]", nullptr, std::nullopt},
        {"download limit first", R"({"download_limit": 1000000, "install_dir": "/g"})", "/g", std::nullopt, 1'000'000},
        {"download limit of one byte", R"({"download_limit": 1})", nullptr, std::nullopt, 1},
        {"largest download limit", R"({"download_limit": 18446744073709551615})", nullptr, std::nullopt, ~0ull},
        {"null download limit", R"({"download_limit": null})", nullptr, std::nullopt},
    };
    for (const auto& row : rows) {
        std::string ignored;
        auto config = parse_config(row.text, &ignored);
        ASSERT_TRUE(config) << row.name << ": " << config.error().full();
        // Stays empty for the null limit too: null counts as no limit given, not as an unusable
        // value worth a warning.
        EXPECT_EQ(ignored, "") << row.name;
        EXPECT_EQ(config->download_limit, row.download_limit) << row.name;
        EXPECT_EQ(config->install_dir, row.install_dir ? path_from_utf8(row.install_dir)
                                                       : default_config().install_dir)
            << row.name;
        // Both branches must have the same type, so the present value is wrapped in an optional
        // path explicitly.
        EXPECT_EQ(config->game_exe, row.game_exe ? std::optional<std::filesystem::path>(*row.game_exe) : std::nullopt)
            << row.name;
    }
}

// A download_limit that is no rate is ignored, and the rest of the file
// still counts.
TEST(ConfigText, DownloadLimitThatIsNoRateIsIgnored) {
    // Each pair is the JSON value and how the message describes it. 20000000.0 is refused for its
    // floating point form although its value is whole, and 18446744073709551616 is one more than
    // 64 bits can hold. Maps and sequences are named without their content.
    const std::pair<const char*, const char*> rows[] = {
        {"0", "integer `0`"},
        {"-5", "integer `-5`"},
        {"1.5e6", "floating point `1.5e6`"},
        {"20000000.0", "floating point `20000000.0`"},
        {"18446744073709551616", "integer `18446744073709551616`"},
        {"\"20M\"", "string \"20M\""},
        {"true", "boolean `true`"},
        {"{\"rate\": [1, 2]}", "map"},
        {"[20000000]", "sequence"},
    };
    for (const auto& [value, described] : rows) {
        // Doubled braces are literal ones to fmt. The bad value sits between two good members, so
        // the parser has to skip all of it, nested content included, to reach game_exe.
        const std::string text = fmt::format(R"({{"install_dir": "/g", "download_limit": {}, "game_exe": "/g/x"}})", value);
        std::string ignored;
        auto config = parse_config(text, &ignored);
        ASSERT_TRUE(config) << value << ": " << config.error().full();
        EXPECT_FALSE(config->download_limit) << value;
        EXPECT_EQ(config->install_dir, "/g") << value;
        EXPECT_EQ(config->game_exe, std::filesystem::path("/g/x")) << value;
        EXPECT_EQ(ignored, fmt::format("download_limit is {}, not a whole number of bytes a second", described));
    }
}

TEST(ConfigText, MalformedForms) {
    struct Row {
        const char* text;
        const char* message; // the reader's message up to its position
    };
    // The array form has room for two elements, so a third is trailing text even when it would be
    // a valid limit. An unusable limit is forgiven only if it is well-formed JSON: the unfinished
    // [1, fails the whole text. The last row starts with a UTF-8 byte order mark, which is not
    // skipped.
    const Row rows[] = {
        {"", "EOF while parsing a value"},
        {"null", "invalid type: null, expected struct Config"},
        {R"({"install_dir": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"install_dir": null})", "invalid type: null, expected a string"},
        {R"({"game_exe": 1})", "invalid type: integer `1`, expected a string"},
        {R"({"install_dir": "/a", "install_dir": "/b"})", "duplicate field `install_dir`"},
        {R"({"install_dir": "/a"} x)", "trailing characters"},
        {R"({"install_dir": "/a"}{})", "trailing characters"},
        {R"(["/a", null, "c"])", "trailing characters"},
        {R"(["/a", null, 20000000])", "trailing characters"},
        {R"({"download_limit": 1, "download_limit": 2})", "duplicate field `download_limit`"},
        {R"({"download_limit": [1, })", "expected value"},
        {"\xef\xbb\xbf{}", "expected value"},
    };
    for (const auto& row : rows) {
        auto config = parse_config(row.text);
        ASSERT_FALSE(config) << row.text;
        // Including " at line " pins the end of the message, so a longer one with the same
        // beginning would not pass. The position itself is not compared.
        EXPECT_TRUE(config.error().message().starts_with(std::string(row.message) + " at line "))
            << row.text << " gave " << config.error().message();
    }
}

TEST(ConfigText, WrittenFormEscapesOnlyWhatJsonNeeds) {
    auto text = format_config({"C:\\Games\\Client", std::filesystem::path("C:\\Games\\Client\\system\\vexa.exe")});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "{\n  \"install_dir\": \"C:\\\\Games\\\\Client\",\n"
                     "  \"game_exe\": \"C:\\\\Games\\\\Client\\\\system\\\\vexa.exe\"\n}");
    EXPECT_EQ(*format_config({path_from_utf8("/spiele/d\xc3\xa9j\xc3\xa0 \"q\""), std::nullopt}),
              "{\n  \"install_dir\": \"/spiele/d\xc3\xa9j\xc3\xa0 \\\"q\\\"\",\n  \"game_exe\": null\n}");

    // A name the system allows that is no Unicode text: a stray byte on
    // POSIX, a lone surrogate on Windows.
#ifdef _WIN32
    auto bad = format_config({std::filesystem::path(L"/x\xd800"), std::nullopt});
#else
    auto bad = format_config({"/x\xff", std::nullopt});
#endif
    // Formatting fails as a whole instead of substituting a replacement character, which would
    // name a different folder when read back.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(), "path contains invalid UTF-8 characters");
}

} // namespace
} // namespace launcher
