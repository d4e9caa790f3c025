// The worker pool: one oneTBB arena, made on first use, with a slot per logical processor.
#include "pool/pool.hpp"

#include <oneapi/tbb/info.h>

namespace velmora {

tbb::task_arena& worker_pool() {
  // One slot per logical processor available to the process (its affinity mask honoured).
  // Made on first use and never destroyed: batch threads may still use it while the program
  // ends, and the operating system reclaims it then.
  static tbb::task_arena* pool = [] {
    auto* arena = new tbb::task_arena(tbb::info::default_concurrency());
    arena->initialize();
    return arena;
  }();
  return *pool;
}

std::size_t worker_count() { return static_cast<std::size_t>(worker_pool().max_concurrency()); }

}  // namespace velmora
