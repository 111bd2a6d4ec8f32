// Messages wrapped for the window: at spaces and path separators only, a
// long path cut in its middle, the reason at the end always whole.

#include <gtest/gtest.h>

#include "ui/text_wrap.h"

namespace launcher::ui {
namespace {

// One unit per character, as a fixed-width font would measure.
float characters(std::string_view text) {
    float n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80 ? 1.0f : 0.0f;
    return n;
}

struct WrapRow {
    const char* name;
    const char* text;
    float width;
    std::size_t max_lines;
    std::vector<std::string> lines;
};

TEST(WrapText, BreaksAtSpacesAndSeparatorsAndCutsPathsInTheMiddle) {
    const WrapRow rows[] = {
        {"fits", "The check failed.", 40, 2, {"The check failed."}},
        {"at spaces", "Can't reach the update server. Check your connection", 32, 3,
         {"Can't reach the update server.", "Check your connection"}},
        // The path breaks after a separator, not inside "gatehouse".
        {"a path over two lines", "updating data/maps/gatehouse/walls.dat: HTTP status 404", 28, 3,
         {"updating data/maps/", "gatehouse/walls.dat: HTTP", "status 404"}},
        // Too long for its lines: the path's middle gives way, the reason stays.
        {"a path cut in its middle",
         "updating data/maps/gatehouse/inner/court/walls.dat: bad status from server: HTTP status 404", 40, 2,
         {"updating data/maps/\u2026/court/walls.dat:", "bad status from server: HTTP status 404"}},
        // A single name wider than a line loses its middle.
        {"one long name", "sha256 0123456789abcdef0123456789abcdef mismatch", 20, 3,
         {"sha256", "0123456\u2026456789abcdef", "mismatch"}},
        {"windows separators", "updating C:\\Games\\korvane\\system\\vexa.exe: in use", 24, 3,
         {"updating C:\\Games\\", "korvane\\system\\vexa.exe:", "in use"}},
        // "//" is one separator: a line never ends between its two halves.
        {"an address", "requesting https://cdn.korvane.net/m.json: HTTP status 404", 18, 5,
         {"requesting", "https://", "cdn.korvane.net/", "m.json: HTTP", "status 404"}},
    };
    for (const WrapRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> lines = wrap_text(row.text, row.width, row.max_lines, characters);
        EXPECT_EQ(lines, row.lines);
        EXPECT_LE(lines.size(), row.max_lines);
        for (const std::string& line : lines)
            EXPECT_LE(characters(line), row.width) << line;
    }
}

// Whatever must give way, the end of the message (why it failed) is kept.
TEST(WrapText, TheReasonAtTheEndIsAlwaysWhole) {
    const std::string reason = "HTTP status 404";
    for (const char* text : {
             "updating data/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/file.dat: HTTP status 404",
             "requesting https://cdn.example.com/releases/2026/12/client/data/maps/gatehouse.dat: HTTP status 404",
             "a message with many words and no path at all that goes on and on and on and on: HTTP status 404",
         }) {
        for (float width : {24.0f, 40.0f, 60.0f}) {
            SCOPED_TRACE(testing::Message() << text << " @ " << width);
            const std::vector<std::string> lines = wrap_text(text, width, 2, characters);
            ASSERT_FALSE(lines.empty());
            ASSERT_LE(lines.size(), 2u);
            std::string joined;
            for (const std::string& line : lines)
                joined += (joined.empty() ? "" : " ") + line;
            EXPECT_TRUE(joined.ends_with(reason)) << joined;
        }
    }
}

} // namespace
} // namespace launcher::ui
