// Reading CPU quotas; the counting of CPUs is each system's side.

#include "platform/cpus.h"

#include <charconv>
#include <cstdint>

namespace launcher::platform {

namespace {

// `text` without blanks and line ends around it.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\r\n";
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// A whole decimal number of at least 1 and nothing else.
std::optional<std::uint64_t> positive_number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0)
        return std::nullopt;
    return value;
}

std::optional<unsigned> cpus_of(std::optional<std::uint64_t> quota, std::optional<std::uint64_t> period) {
    if (!quota || !period)
        return std::nullopt;
    const std::uint64_t cpus = *quota / *period + (*quota % *period != 0);
    return static_cast<unsigned>(std::min<std::uint64_t>(cpus, UINT32_MAX));
}

} // namespace

std::optional<unsigned> cpus_of_cpu_max(std::string_view text) {
    text = trimmed(text);
    const auto space = text.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    return cpus_of(positive_number(text.substr(0, space)), positive_number(trimmed(text.substr(space + 1))));
}

std::optional<unsigned> cpus_of_cfs_quota(std::string_view quota, std::string_view period) {
    return cpus_of(positive_number(trimmed(quota)), positive_number(trimmed(period)));
}

} // namespace launcher::platform
