/*
 * Checks the conversion between a manifest's time text and seconds since 1970 in both directions,
 * then the expiry check that compares such a time with a given moment. A manifest without an
 * expiry is accepted at any moment, and one whose expiry cannot be read is refused like an expired
 * one.
 */
#include "engine/manifest/manifest_expiry.h"

#include <gtest/gtest.h>

namespace launcher {
namespace {

using namespace std::chrono;

// Known answers from `date -u -d @N +%Y-%m-%dT%H:%M:%SZ`.
TEST(ManifestTime, ReadsAndWritesTheOneForm) {
    struct Row {
        const char* text;
        std::int64_t seconds; // since 1970
    };
    // The rows cover the epoch itself, a leap day in a century year and the last second that a
    // four-digit year can write.
    const Row rows[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T12:34:56Z", 951827696},
        {"2027-02-03T00:00:00Z", 1801612800},
        {"9999-12-31T23:59:59Z", 253402300799},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(parse_manifest_time(row.text), ManifestTime(seconds(row.seconds))) << row.text;
        EXPECT_EQ(format_manifest_time(ManifestTime(seconds(row.seconds))), row.text);
    }
}

// The time the check is told, never the clock's: the last second before
// the expiry is the last one it is accepted in.
TEST(ManifestExpiry, RefusesAManifestFromItsExpiryOn) {
    const ManifestTime expiry = *parse_manifest_time("2027-02-03T00:00:00Z");
    struct Row {
        const char* name;
        std::optional<std::string> expires;
        ManifestTime now;
        bool accepted;
    };
    // In the last row the moment is a year early, so only the unreadable text can cause the
    // refusal.
    const Row rows[] = {
        {"absent", std::nullopt, ManifestTime::max(), true},
        {"a year ahead", "2027-02-03T00:00:00Z", expiry - days(365), true},
        {"a second ahead", "2027-02-03T00:00:00Z", expiry - seconds(1), true},
        {"at the second", "2027-02-03T00:00:00Z", expiry, false},
        {"a day past", "2027-02-03T00:00:00Z", expiry + days(1), false},
        {"not validated", "soon", expiry - days(365), false},
    };
    for (const Row& row : rows) {
        Manifest manifest;
        manifest.expires = row.expires;
        auto current = check_expiry(manifest, row.now);
        EXPECT_EQ(bool(current), row.accepted) << row.name;
        if (!current) {
            // The message quotes the expiry text as the manifest gives it, even "soon".
            // Dereferencing expires relies on the row without one being accepted.
            EXPECT_EQ(current.error().full(), fmt::format("manifest expired on {}", *row.expires)) << row.name;
            EXPECT_EQ(current.error().kind(), ErrorKind::Expired) << row.name;
        }
    }
}

} // namespace
} // namespace launcher
