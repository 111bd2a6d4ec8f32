#include "core/patch_client.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

TEST(NormalizeUrl, EncodesPathTheWayBrowsersDo) {
    struct Row {
        const char* name;
        const char* url;
        const char* expected;
    };
    // A hex escape in a C++ literal takes in every hex digit that follows it, so the character
    // after each one here must not be a digit or a letter from a to f. The query follows other
    // rules than the path: its backslash stays as it is, while a single quote becomes %27.
    const Row rows[] = {
        {"space in a file name", "https://h/c/system/a b.dll", "https://h/c/system/a%20b.dll"},
        {"backslash separates", "https://h/c/system\\a.dll", "https://h/c/system/a.dll"},
        {"non-ASCII as UTF-8", "https://h/c/d\xc3\xa9j\xc3\xa0.pak", "https://h/c/d%C3%A9j%C3%A0.pak"},
        {"reserved characters", "https://h/c/<a>{b}`\"", "https://h/c/%3Ca%3E%7Bb%7D%60%22"},
        {"existing escapes stay", "https://h/c/a%20b", "https://h/c/a%20b"},
        {"query keeps slashes, encodes quote", "https://h/c?x=a b\\'", "https://h/c?x=a%20b\\%27"},
        {"fragment is not sent", "https://h/c/a#frag ment", "https://h/c/a"},
        {"scheme letter case", "HTTPS://h/a b", "HTTPS://h/a%20b"},
        {"no path", "https://h", "https://h"},
        {"other schemes untouched", "ftp://h/a b", "ftp://h/a b"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(normalize_url(row.url), row.expected) << row.name;
}

TEST(BuiltinRoots, HoldTheMozillaList) {
    auto pem = builtin_root_certificates();
    // A list cut down to a few certificates would stay far below this size.
    EXPECT_GT(pem.size(), 100'000u);
    // The text must open with the PEM marker itself, with no heading or blank line before it.
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----"));
}

} // namespace
} // namespace launcher
