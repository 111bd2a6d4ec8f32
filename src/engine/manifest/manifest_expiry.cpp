// Reading, writing and checking a manifest's expiry.

#include "engine/manifest/manifest_expiry.h"

#include <fmt/format.h>

namespace launcher {

namespace {

// The digits text[at, at + count) as a number, or nothing when one is not a
// digit.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Reads text[i] with no bounds check, so the caller must have checked the length first. "2027"
    // builds up as 2, 20, 202, 2027.
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

} // namespace

std::optional<ManifestTime> parse_manifest_time(std::string_view text) {
    // 2027-02-03T00:00:00Z
    // 0123456789012345678 9
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    // The length test above comes first and makes every index used here valid; the separators it
    // checked are not read again.
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                           std::chrono::day(*day)};
    // ok() refuses days the calendar lacks, such as 2027-02-29, as well as month 00 or 13. A leap
    // second written as :60 is refused too.
    if (*year < 1970 || !date.ok() || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second);
}

std::string format_manifest_time(ManifestTime time) {
    // Flooring to the day leaves a remainder from 0 to just under 24 hours, which is what the
    // hour, minute and second fields need.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{time - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

Result<void> check_expiry(const Manifest& manifest, ManifestTime now) {
    if (!manifest.expires)
        return {};
    const auto expires = parse_manifest_time(*manifest.expires);
    // The comparison is strict, so a manifest is refused from the very second it names. An expiry
    // that does not parse falls through to the refusal as well, instead of counting as no expiry.
    if (expires && now < *expires)
        return {};
    return Error::msg(fmt::format("manifest expired on {}", *manifest.expires)).with_kind(ErrorKind::Expired);
}

} // namespace launcher
