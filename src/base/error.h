#pragma once

// Error values for every fallible operation of the launcher.
//
// An `Error` is a chain of messages: the innermost cause (usually an
// operating-system or library error) wrapped by one context message per
// layer ("requesting https://…", "updating system/a.dll"). Formatting with
// fmt prints the outermost message for `{}` and the whole chain, outermost
// first and joined by ": ", for `{:#}`.
//
// `Result<T>` holds either a `T` or an `Error`. It mirrors the member names
// of std::expected (has_value, value, error, operator*, operator->), which
// our compilers do not all provide yet.

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace launcher {

// What a failure means for the person in front of the launcher, decided once
// where the failure is raised (never by reading its text) and kept through
// every context added above it.
enum class ErrorKind : std::uint8_t {
    Other = 0,
    Unreachable,  // the server cannot be reached, or the line dropped; value: the transport's code, 0 when none
    ServerStatus, // the server answered with an error status; value: the status
    NoSpace,      // the disk is full; value: the bytes to free, 0 when unknown
    Unverified,   // a signature, serial, size or digest did not match
    FileInUse,    // a file is in use or may not be written
    Expired,      // a signed manifest is past its expiry
};

class [[nodiscard]] Error {
public:
    // An error whose innermost cause is the given message.
    static Error msg(std::string message);

    // An operating-system error: `text`, the system's description of `code`,
    // followed by " (os error N)". The platform layer fills in the text
    // (platform::os_error), so that this file names no system header.
    static Error os(int code, std::string_view text);

    // Wraps this error in one more context message. Returns the wrapped
    // error so that `return std::move(e).context("reading {}")` is one line.
    Error context(std::string message) &&;
    Error& add_context(std::string message) &;

    // Classifies this error as `kind`, with `value` as the kind describes,
    // unless it has a kind already: the innermost classification holds
    // (a write failure that ends a transfer stays a write failure).
    Error with_kind(ErrorKind kind, std::uint64_t value = 0) &&;

    ErrorKind kind() const { return m_kind; }
    std::uint64_t kind_value() const { return m_kind_value; }

    // The server's word on when to ask again (an HTTP Retry-After), in
    // seconds, kept through every context added above it.
    Error with_retry_after(std::uint64_t seconds) &&;
    std::optional<std::uint64_t> retry_after() const { return m_retry_after; }

    // Adds `text` to the end of the innermost message, the end of what
    // `{:#}` prints: "… Connection reset by peer (after 5 tries)".
    Error amend(std::string_view text) &&;

    // The outermost message.
    const std::string& message() const { return m_chain.back(); }

    // The messages, outermost first.
    std::vector<std::string> chain() const { return {m_chain.rbegin(), m_chain.rend()}; }

    // The whole chain joined by ": ", as `{:#}` prints it.
    std::string full() const;

    // The OS error code of the innermost cause, or 0 when it is not an OS error.
    int os_code() const { return m_os_code; }

    // Equal messages and code; the kind is a reading of them.
    friend bool operator==(const Error& a, const Error& b) {
        return a.m_chain == b.m_chain && a.m_os_code == b.m_os_code;
    }

private:
    explicit Error(std::string message, int os_code = 0);

    // Innermost first, so adding context is a push_back.
    std::vector<std::string> m_chain;
    int m_os_code = 0;
    ErrorKind m_kind = ErrorKind::Other;
    std::uint64_t m_kind_value = 0;
    std::optional<std::uint64_t> m_retry_after;
};

template <typename T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    template <typename U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Error>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& value) : m_data(std::in_place_index<0>, std::forward<U>(value)) {}
    Result(Error error) : m_data(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return m_data.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return checked(); }
    const T& value() const& { return const_cast<Result*>(this)->checked(); }
    T&& value() && { return std::move(checked()); }
    T& operator*() & { return checked(); }
    const T& operator*() const& { return const_cast<Result*>(this)->checked(); }
    T&& operator*() && { return std::move(checked()); }
    T* operator->() { return &checked(); }
    const T* operator->() const { return &const_cast<Result*>(this)->checked(); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(m_data) : static_cast<T>(std::forward<U>(fallback));
    }

    Error& error() & {
        assert(!has_value());
        return std::get<1>(m_data);
    }
    const Error& error() const& {
        assert(!has_value());
        return std::get<1>(m_data);
    }
    Error&& error() && {
        assert(!has_value());
        return std::move(std::get<1>(m_data));
    }

private:
    T& checked() {
        assert(has_value());
        return std::get<0>(m_data);
    }

    std::variant<T, Error> m_data;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : m_error(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return m_error.index() == 0; }
    explicit operator bool() const { return has_value(); }
    void value() const { assert(has_value()); }

    Error& error() & {
        assert(!has_value());
        return std::get<1>(m_error);
    }
    const Error& error() const& {
        assert(!has_value());
        return std::get<1>(m_error);
    }
    Error&& error() && {
        assert(!has_value());
        return std::move(std::get<1>(m_error));
    }

private:
    std::variant<std::monostate, Error> m_error;
};

} // namespace launcher

// `{}` prints the outermost message, `{:#}` the whole chain.
template <>
struct fmt::formatter<launcher::Error> {
    bool alternate = false;

    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        if (it != ctx.end() && *it != '}')
            throw format_error("invalid format for launcher::Error");
        return it;
    }

    template <typename FormatContext>
    auto format(const launcher::Error& error, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? error.full() : error.message());
    }
};
