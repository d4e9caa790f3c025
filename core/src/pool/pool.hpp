// The data-parallel worker pool on which batches run their skip check and per-file work.
#pragma once

#include <cstddef>

#include <oneapi/tbb/task_arena.h>

namespace velmora {

// The process-wide pool, created on first use with one worker per logical processor.
// Thread-safe; the pool lives until the program ends.
tbb::task_arena& worker_pool();

// The number of worker threads of worker_pool() (creates it if needed).
std::size_t worker_count();

}  // namespace velmora
