#pragma once

// The flag that stops a patch run. The window (or the tool's Ctrl-C handler)
// sets it once; the worker looks at it wherever it could wait: between reads
// of a body, while a request waits for its connection or response head, and
// between the buffers of a file being hashed.

#include <atomic>
#include <memory>

namespace launcher {

// Set once to stop a run; shared by the window and one worker.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(std::memory_order_relaxed); }

} // namespace launcher
