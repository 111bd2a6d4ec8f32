#include "base/json_reader.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace launcher::json {
namespace {

// One value of any kind, then the end of the text.
Result<void> read_any(std::string_view text) {
    Reader in(text);
    if (auto value = in.skip(); !value)
        return value;
    return in.finish();
}

Result<std::uint64_t> read_u64(std::string_view text) {
    Reader in(text);
    std::uint64_t value = 0;
    if (auto read = in.read(value); !read)
        return std::move(read).error();
    if (auto end = in.finish(); !end)
        return std::move(end).error();
    return value;
}

struct ErrorRow {
    const char* name;
    std::string_view text;
    const char* message;
};

TEST(JsonReader, ReadsU64OverItsWholeRange) {
    struct Row {
        const char* name;
        std::string_view text;
        std::uint64_t value;
    };
    const Row rows[] = {
        {"zero", "0", 0},
        {"largest", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"minus zero", "-0", 0},
        {"white space all around", " \t\r\n7 \r\n\t", 7},
    };
    for (const auto& row : rows) {
        auto value = read_u64(row.text);
        ASSERT_TRUE(value) << row.name << ": " << value.error().message();
        EXPECT_EQ(*value, row.value) << row.name;
    }
}

TEST(JsonReader, RejectsU64OutOfRangeOrOfAnotherType) {
    const ErrorRow rows[] = {
        {"one past the largest", "18446744073709551616",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
        {"negative", "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"below 64-bit signed", "-9223372036854775809",
         "invalid value: integer `-9223372036854775809`, expected u64 at line 1 column 20"},
        {"fraction", "10.0", "invalid type: floating point `10.0`, expected u64 at line 1 column 4"},
        {"exponent", "1e2", "invalid type: floating point `1e2`, expected u64 at line 1 column 3"},
        {"string", "\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
        {"null", "null", "invalid type: null, expected u64 at line 1 column 4"},
        {"boolean", "true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        {"list", "[1]", "invalid type: sequence, expected u64 at line 1 column 1"},
        {"object", "{}", "invalid type: map, expected u64 at line 1 column 1"},
        {"string with escapes", R"("a\"b\\c\n")",
         R"(invalid type: string "a\"b\\c\n", expected u64 at line 1 column 11)"},
    };
    for (const auto& row : rows) {
        auto value = read_u64(row.text);
        ASSERT_FALSE(value) << row.name;
        EXPECT_EQ(value.error().message(), row.message) << row.name;
    }
}

TEST(JsonReader, SyntaxErrorsNameTheProblemAndWhereItIs) {
    const ErrorRow rows[] = {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"only white space", " \n ", "EOF while parsing a value at line 2 column 1"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"not a value", "x", "expected value at line 1 column 1"},
        {"form feed is not white space", "\f1", "expected value at line 1 column 1"},
        {"comment", "/**/1", "expected value at line 1 column 1"},
        {"unclosed object", "{", "EOF while parsing an object at line 1 column 1"},
        {"unclosed list", "[1", "EOF while parsing a list at line 1 column 2"},
        {"nothing after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
        {"trailing comma", "[1,]", "trailing comma at line 1 column 4"},
        {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
        {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"unterminated string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        {"unknown escape", R"("\q")", "invalid escape at line 1 column 3"},
        {"short unicode escape", R"("\u12")", "invalid escape at line 1 column 6"},
        {"lone surrogate", R"("\udc00")", "invalid unicode code point at line 1 column 7"},
        {"invalid UTF-8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"raw control character", "\"a\x01\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"misspelt literal", "trux", "expected value at line 1 column 4"},
        {"cut literal", "nul", "EOF while parsing a value at line 1 column 3"},
        {"bad number", "-x", "invalid number at line 1 column 2"},
        {"number too large for a double", "1e400", "number out of range at line 1 column 5"},
        {"leading zero", "01", "trailing characters at line 1 column 2"},
        {"second value", "1 2", "trailing characters at line 1 column 3"},
        {"text after object", "{} x", "trailing characters at line 1 column 4"},
        {"NUL after value", std::string_view("{}\0", 3), "trailing characters at line 1 column 3"},
    };
    for (const auto& row : rows) {
        auto read = read_any(row.text);
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error().message(), row.message) << row.name;
    }
}

TEST(JsonReader, PositionsCountLinesAndBytes) {
    // The column counts bytes: "é" takes two.
    EXPECT_EQ(read_any("[\"\xC3\xA9\", x]").error().message(), "expected value at line 1 column 8");
    EXPECT_EQ(read_any("[\n  1,\n  x\n]").error().message(), "expected value at line 3 column 3");
    EXPECT_EQ(read_any("{}\r\n\r\n}").error().message(), "trailing characters at line 3 column 1");
}

TEST(JsonReader, ReadsStringsDecodedAndNullAsNone) {
    Reader in(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", null, "x"])");
    ASSERT_TRUE(in.begin_list());
    std::string text;
    ASSERT_TRUE(in.read(text));
    EXPECT_EQ(text, "a\"\\/\b\f\n\r\t");
    ASSERT_TRUE(in.read(text));
    EXPECT_EQ(text, "\xC3\xA9\xF0\x9F\x98\x80");
    std::optional<std::string> maybe = "before";
    ASSERT_TRUE(in.read(maybe));
    EXPECT_EQ(maybe, std::nullopt);
    ASSERT_TRUE(in.read(maybe));
    EXPECT_EQ(maybe, "x");
    EXPECT_FALSE(*in.next_element());
    EXPECT_TRUE(in.finish());

    Reader number("5");
    EXPECT_EQ(number.read(maybe).error().message(), "invalid type: integer `5`, expected a string at line 1 column 1");
}

TEST(JsonReader, SkipsValuesNestedAnyDepth) {
    // Far deeper than any call stack would allow if skipping recursed.
    constexpr std::size_t DEPTH = 200000;
    std::string deep = std::string(DEPTH, '[') + "{\"a\":[1,{}]}" + std::string(DEPTH, ']');
    EXPECT_TRUE(read_any(deep));

    deep.insert(DEPTH + 5, "x");
    auto broken = read_any(deep);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), fmt::format("expected value at line 1 column {}", DEPTH + 6));
}

TEST(JsonReader, ReportsTheFirstProblemInDocumentOrder) {
    // A reader meets the wrong type before the syntax error further on, as a
    // streaming reader would.
    Reader in("[5, x");
    ASSERT_TRUE(in.begin_list());
    std::string text;
    EXPECT_EQ(in.read(text).error().message(), "invalid type: integer `5`, expected a string at line 1 column 2");

    Reader early("[x, 5");
    ASSERT_TRUE(early.begin_list());
    EXPECT_EQ(early.next_element().error().message(), "expected value at line 1 column 2");
}

// A record shaped like the settings file: two optional fields, where a field
// left out keeps the value set before reading.
struct Settings {
    std::string install_dir = "default";
    std::optional<std::string> game_exe = "default.exe";
};

Result<Settings> read_settings(std::string_view text) {
    static constexpr Field FIELDS[] = {{"install_dir", Presence::Optional}, {"game_exe", Presence::Optional}};
    Reader in(text);
    Settings settings;
    auto record = in.begin_record("Settings", FIELDS);
    if (!record)
        return std::move(record).error();
    while (true) {
        auto field = in.next_field(*record);
        if (!field)
            return std::move(field).error();
        if (!*field)
            break;
        auto read = **field == 0 ? in.read(settings.install_dir) : in.read(settings.game_exe);
        if (!read)
            return std::move(read).error();
    }
    if (auto end = in.finish(); !end)
        return std::move(end).error();
    return settings;
}

TEST(JsonReader, RecordsWithOptionalFieldsKeepDefaults) {
    struct Row {
        const char* name;
        std::string_view text;
        std::string install_dir;
        std::optional<std::string> game_exe;
    };
    const Row rows[] = {
        {"empty object", "{}", "default", "default.exe"},
        {"one member", R"({"install_dir": "/g"})", "/g", "default.exe"},
        {"null clears", R"({"game_exe": null, "install_dir": "/g"})", "/g", std::nullopt},
        {"unknown members", R"({"x": [{"install_dir": 1}], "install_dir": "/g", "x": 2})", "/g", "default.exe"},
        {"empty array", "[]", "default", "default.exe"},
        {"array of one", R"(["/g"])", "/g", "default.exe"},
        {"array of two", R"(["/g", "/g/v.exe"])", "/g", "/g/v.exe"},
    };
    for (const auto& row : rows) {
        auto settings = read_settings(row.text);
        ASSERT_TRUE(settings) << row.name << ": " << settings.error().message();
        EXPECT_EQ(settings->install_dir, row.install_dir) << row.name;
        EXPECT_EQ(settings->game_exe, row.game_exe) << row.name;
    }

    const ErrorRow errors[] = {
        {"null document", "null", "invalid type: null, expected struct Settings at line 1 column 4"},
        {"string document", "\"/g\"", "invalid type: string \"/g\", expected struct Settings at line 1 column 4"},
        {"number member", R"({"install_dir": 5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
        {"third element", R"(["/g", null, 1])", "trailing characters at line 1 column 14"},
        {"member twice", R"({"game_exe": null, "game_exe": null})", "duplicate field `game_exe` at line 1 column 29"},
        {"keys are case-sensitive", R"({"Install_Dir": 5, "install_dir": null})",
         "invalid type: null, expected a string at line 1 column 38"},
    };
    for (const auto& row : errors) {
        auto settings = read_settings(row.text);
        ASSERT_FALSE(settings) << row.name;
        EXPECT_EQ(settings.error().message(), row.message) << row.name;
    }
}

// A map's keys come from the document: every entry in order, each key once.
TEST(JsonReader, MapsGiveEachKeyInOrderOnce) {
    auto read_map = [](std::string_view text) -> Result<std::vector<std::pair<std::string, std::uint64_t>>> {
        Reader in(text);
        std::vector<std::pair<std::string, std::uint64_t>> entries;
        auto read = in.read_map([&](std::string key) { return in.read(entries.emplace_back(key, 0).second); });
        if (!read)
            return std::move(read).error();
        if (auto end = in.finish(); !end)
            return std::move(end).error();
        return entries;
    };
    auto entries = read_map(R"({"b": 2, "a": 1, "B": 3})");
    ASSERT_TRUE(entries) << entries.error().message();
    EXPECT_EQ(*entries, (std::vector<std::pair<std::string, std::uint64_t>>{{"b", 2}, {"a", 1}, {"B", 3}}));
    EXPECT_TRUE(read_map("{}").value().empty());

    const ErrorRow errors[] = {
        {"an array", "[1]", "invalid type: sequence, expected a map at line 1 column 1"},
        {"null", "null", "invalid type: null, expected a map at line 1 column 4"},
        {"a key twice", R"({"a": 1, "a": 2})", "duplicate field `a` at line 1 column 12"},
        {"a bad value", R"({"a": "1"})", "invalid type: string \"1\", expected u64 at line 1 column 9"},
        {"cut short", R"({"a": 1)", "EOF while parsing an object at line 1 column 7"},
    };
    for (const auto& row : errors) {
        auto read = read_map(row.text);
        ASSERT_FALSE(read) << row.name;
        EXPECT_EQ(read.error().message(), row.message) << row.name;
    }
}

} // namespace
} // namespace launcher::json
