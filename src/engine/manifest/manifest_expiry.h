#pragma once

// The end of a signed manifest's life: the time after which a launcher
// carrying the publisher's key refuses it (the manifest's "expires").
//
// A signature stays valid for ever, so without an end a server that was
// taken over could go on serving the last release it saw, holding players
// on it however many releases follow; the serial stops only a way back, not
// a standstill. A publisher that signs an expiry (korvane-manifest
// --expires DAYS) bounds that time, and owes a newly signed manifest before
// it passes.
//
// Times are UTC to the second, in one form only: "2027-02-03T00:00:00Z".
// No I/O and no clock: the caller says what time it is.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/manifest/manifest.h"

namespace launcher {

using ManifestTime = std::chrono::sys_seconds;

// Reads "YYYY-MM-DDTHH:MM:SSZ": a date that exists, from 1970 to 9999,
// hours 00 to 23, minutes and seconds 00 to 59, the capital T and Z. Nothing
// else (no fractions, offsets, lower-case letters or spaces): nothing then.
std::optional<ManifestTime> parse_manifest_time(std::string_view text);

// `time` in the form parse_manifest_time reads; from 1970 to 9999.
std::string format_manifest_time(ManifestTime time);

// Refuses a manifest whose expiry is `now` or earlier: "manifest expired on
// {expires}", of kind ErrorKind::Expired. A manifest without one does not
// expire. The manifest must have passed validate_manifest.
Result<void> check_expiry(const Manifest& manifest, ManifestTime now);

} // namespace launcher
