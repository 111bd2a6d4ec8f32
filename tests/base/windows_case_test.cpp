#include "base/windows_case.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

// Pairs from the Unicode Character Database's simple upper-case mapping
// (UnicodeData.txt, field 12), one or two from each run kind and script.
TEST(WindowsCase, MapsTheBasicPlaneByTheUpperCaseTable) {
    struct Row {
        char32_t lower, upper;
    };
    const Row rows[] = {
        {U'\u00E4', U'\u00C4'}, // ä Latin-1
        {U'\u00FE', U'\u00DE'}, // þ, the end of the Latin-1 run
        {U'\u00FF', U'\u0178'}, // ÿ, whose capital lies in Latin Extended-A
        {U'\u0101', U'\u0100'}, // ā, a run of pairs
        {U'\u0142', U'\u0141'}, // ł
        {U'\u0180', U'\u0243'}, // ƀ Latin Extended-B
        {U'\u01C6', U'\u01C4'}, // ǆ, and its title case ǅ below
        {U'\u01C5', U'\u01C4'},
        {U'\u03C3', U'\u03A3'}, // σ Greek, and the final ς
        {U'\u03C2', U'\u03A3'},
        {U'\u0436', U'\u0416'}, // ж Cyrillic
        {U'\u0451', U'\u0401'}, // ё
        {U'\u0561', U'\u0531'}, // ա Armenian
        {U'\u1E01', U'\u1E00'}, // ḁ Latin Extended Additional
        {U'\u2170', U'\u2160'}, // ⅰ Roman numeral
        {U'\u24D0', U'\u24B6'}, // ⓐ circled
        {U'\uFF41', U'\uFF21'}, // ａ fullwidth
        {U'\uFF5A', U'\uFF3A'}, // ｚ
    };
    for (const Row& row : rows) {
        EXPECT_EQ(windows_upper(row.lower), row.upper) << std::hex << static_cast<unsigned>(row.lower);
        EXPECT_EQ(windows_upper(row.upper), row.upper) << std::hex << static_cast<unsigned>(row.upper);
    }
    // Left alone: ASCII (its own rule), letters with no one-letter capital,
    // those whose capital is ASCII, and everything above the basic plane.
    for (char32_t same : {U'a', U'Z', U'\u00DF', U'\u0131', U'\u017F', U'\u00D7', U'\uFF3B', U'\U00010428'})
        EXPECT_EQ(windows_upper(same), same) << std::hex << static_cast<unsigned>(same);
}

TEST(WindowsCase, KeysAreEqualExactlyForNamesWindowsTakesForOne) {
    EXPECT_EQ(windows_case_key("Data/\xC3\xA4.BIN"), "data/\xC3\x84.bin");
    EXPECT_EQ(windows_case_key("\xD0\xB6\xD0\x96"), "\xD0\x96\xD0\x96"); // жЖ
    // No normalisation: é as one code point and as e with a combining accent.
    EXPECT_NE(windows_case_key("\xC3\xA9"), windows_case_key("e\xCC\x81"));
    EXPECT_NE(windows_case_key("\xC3\x9F"), windows_case_key("ss"));
    // Bytes that are not UTF-8 stay as they are.
    EXPECT_EQ(windows_case_key("A\xFF\xC3"), "a\xFF\xC3");
}

} // namespace
} // namespace launcher
