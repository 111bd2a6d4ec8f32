// The worker's sending side, and how each event reads.

#include "engine/progress/progress.h"

#include <fmt/format.h>

namespace launcher {

void ProgressReporter::send(PatchEvent event) {
    // Queued before the repaint is asked for, so a window that wakes at once already finds the
    // event.
    m_sender.send(std::move(event));
    // Calling an empty std::function would throw std::bad_function_call.
    if (m_repaint)
        m_repaint();
}

std::string describe(const PatchEvent& event) {
    struct Describe {
        std::string operator()(const PatchEvent::Connecting&) const { return "Connecting"; }
        std::string operator()(const PatchEvent::Checking& e) const {
            return fmt::format("Checking {}/{}", e.checked, e.total);
        }
        // Leaves out `files`, `reused_bytes` and `retrying`, so unequal events can read the same.
        std::string operator()(const PatchEvent::Updating& e) const {
            return fmt::format("Updating {} {}/{}", e.path, e.done_bytes, e.total_bytes);
        }
        std::string operator()(const PatchEvent::Ready&) const { return "Ready"; }
        // A cancelled run reads "Failed(Cancelled)".
        std::string operator()(const PatchEvent::Failed& e) const { return fmt::format("Failed({})", e.message); }
    };
    // A new alternative in the variant won't compile until Describe has an overload for it.
    return std::visit(Describe{}, event.value);
}

} // namespace launcher
