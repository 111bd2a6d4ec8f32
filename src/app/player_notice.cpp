// The sentences a player reads for a check that did not succeed.

#include "app/player_notice.h"

#include <fmt/format.h>

#include "engine/progress/transfer_rate.h"

namespace launcher {

// Only ServerStatus and NoSpace put `value` into their text; for the other kinds it is ignored.
// The switch has no default, so Other, and a number outside the enumerators, ends at the general
// sentence below it.
std::string failure_sentence(ErrorKind kind, std::uint64_t value) {
    switch (kind) {
    case ErrorKind::Unreachable:
        return "Can't reach the update server. Check your connection and try again; downloaded data is kept.";
    case ErrorKind::ServerStatus:
        return fmt::format("The update server could not provide a file (HTTP {}). Try again later.", value);
    case ErrorKind::NoSpace:
        // Zero means the amount is unknown, so the sentence leaves the figure out rather than ask
        // the player to free nothing.
        if (value == 0)
            return "Not enough disk space: free some space on this drive and try again.";
        return fmt::format("Not enough disk space: free {} on this drive and try again.", format_bytes(value));
    case ErrorKind::Unverified:
        return "This update could not be verified and was not installed.";
    case ErrorKind::FileInUse:
        return "A game file could not be replaced: close the game and try again.";
    case ErrorKind::Expired:
        return "This update has expired and was not installed. Try again later.";
    case ErrorKind::Other:
        break;
    }
    return "The check failed.";
}

std::string failure_detail(const std::vector<std::string>& chain) {
    std::string out;
    // Points into `chain`, which outlives the loop, so no message is copied for the comparison.
    const std::string* previous = nullptr;
    for (const std::string& message : chain) {
        // Only neighbours are compared: "a", "a", "b" gives "a: b", while "a", "b", "a" stays
        // whole. An empty chain gives an empty string.
        if (previous && *previous == message)
            continue;
        if (previous)
            out += ": ";
        out += message;
        previous = &message;
    }
    return out;
}

std::string paused_notice(CheckKind kind, std::uint64_t kept_bytes, std::uint64_t total_bytes) {
    const char* button = kind == CheckKind::Full ? "Full Check" : "Check";
    // Either count at zero drops both figures, so the notice never reads "of 0".
    if (kept_bytes == 0 || total_bytes == 0)
        return fmt::format("Paused. Press {} to continue.", button);
    return fmt::format("Paused \u2014 {} of {} kept. Press {} to continue.", format_bytes(kept_bytes),
                       format_bytes(total_bytes), button);
}

} // namespace launcher
