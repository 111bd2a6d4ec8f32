#include "base/error.h"

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "platform/os_error.h"

namespace launcher {
namespace {

TEST(Error, PlainFormatShowsOutermostAndAlternateShowsChain) {
    Error e = Error::msg("connection reset").context("connection dropped").context("updating system/a.dll");
    EXPECT_EQ(fmt::format("{}", e), "updating system/a.dll");
    EXPECT_EQ(fmt::format("{:#}", e), "updating system/a.dll: connection dropped: connection reset");
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"updating system/a.dll", "connection dropped", "connection reset"}));
    EXPECT_EQ(fmt::format("{:#}", Error::msg("alone")), "alone");
}

TEST(Error, OsErrorCarriesSystemTextAndCode) {
    Error e = platform::os_error(ENOENT).context("cannot replace /x");
#ifdef _WIN32
    // FormatMessageW's text; Wine's differs from Windows' own.
    auto text = platform::system_error_text(ENOENT);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(fmt::format("{:#}", e), fmt::format("cannot replace /x: {} (os error 2)", text));
#else
    EXPECT_EQ(fmt::format("{:#}", e), "cannot replace /x: No such file or directory (os error 2)");
#endif
    EXPECT_EQ(e.os_code(), ENOENT);
    EXPECT_EQ(Error::msg("x").os_code(), 0);
}

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9')
        return Error::msg(fmt::format("not a digit: {}", c));
    return c - '0';
}

Result<int> twice(char c) {
    auto digit = parse_digit(c);
    if (!digit)
        return std::move(digit.error()).context("doubling");
    return *digit * 2;
}

TEST(Result, CarriesValueOrWrappedError) {
    auto ok = twice('4');
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 8);
    auto bad = twice('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(fmt::format("{:#}", bad.error()), "doubling: not a digit: x");
    EXPECT_EQ(bad.value_or(-1), -1);

    Result<std::unique_ptr<int>> moved = std::make_unique<int>(5);
    std::unique_ptr<int> out = std::move(moved).value();
    EXPECT_EQ(*out, 5);

    Result<void> done;
    EXPECT_TRUE(done);
    Result<void> failed = Error::msg("nope");
    EXPECT_EQ(failed.error().message(), "nope");
}

} // namespace
} // namespace launcher
