#pragma once

// What a player reads when a check ends without success: one short sentence
// that says what happened and what to do, decided by the failure's kind, and
// the technical chain as the detail under it. The log keeps the chain as it
// is; these texts are the window's alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/patch_check.h"

namespace launcher {

// The sentence for a failure of `kind`; `value` as ErrorKind describes it
// (the HTTP status, the bytes to free).
std::string failure_sentence(ErrorKind kind, std::uint64_t value);

// The chain for people: its messages, outermost first, joined by ": ",
// with a message that repeats the one before it left out.
std::string failure_detail(const std::vector<std::string>& chain);

// The notice of a cancelled check: what it keeps and the button that goes
// on, "Paused — 167.5 MB of 300.3 MB kept. Press Full Check to continue.",
// or, before anything was downloaded, "Paused. Press Check to continue."
std::string paused_notice(CheckKind kind, std::uint64_t kept_bytes, std::uint64_t total_bytes);

} // namespace launcher
