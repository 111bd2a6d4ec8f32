// Frame requests from drawing code to the window loop.

#include "ui/repaint.h"

#include <atomic>

namespace launcher::ui {
namespace {

// Atomic only so that a stray call from another thread is not a data race;
// the protocol itself is single-threaded.
std::atomic<bool> g_frame_requested{false};

} // namespace

void request_frame() { g_frame_requested.store(true, std::memory_order_relaxed); }

bool frame_requested() { return g_frame_requested.exchange(false, std::memory_order_relaxed); }

} // namespace launcher::ui
