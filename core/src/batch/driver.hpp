// The batch driver with its collaborators passed in: run_batch() uses the real ones, tests and
// the headless harness their own.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include "batch/batch.hpp"
#include "batch/gather.hpp"
#include "batch/normalise.hpp"

namespace velmora {

struct BatchDeps {
  JobTools tools;
  AacEncoderName* aac = nullptr;    // required: aac_encoder_name() in a real run
  WallClock now;                    // for the watch-folder age rule
  tbb::task_arena* pool = nullptr;  // required: worker_pool() in a real run
};

// The real collaborators: real_job_tools(), aac_encoder_name(), the wall clock, worker_pool().
BatchDeps real_batch_deps();

// Orders the dropped paths, gathers, drops repeats (by source, then by destination). Exposed for
// tests; run on the calling thread.
std::vector<Job> gather_batch(std::vector<std::string> paths,
                              const std::optional<std::string>& target, bool automatic,
                              const WallClock& now);

// run_batch with the given collaborators. Never throws.
void run_batch_with(const EventSink& events, const ProcessArgs& args, const BatchDeps& deps);

}  // namespace velmora
