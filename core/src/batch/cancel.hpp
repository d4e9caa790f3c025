// The process-wide cancel request of the batch pipeline.
#pragma once

#include <atomic>

namespace velmora {

// Set by the `cancel` command at any time, cleared by every batch as it starts, read by each Job
// as it starts and once before `end`. Relaxed atomic access suffices everywhere. An inline
// variable: the dispatcher sets it without linking the batch library.
inline std::atomic<bool> cancel_flag{false};

}  // namespace velmora
