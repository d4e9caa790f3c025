// The skip check: leaves out Jobs whose output exists or whose source is an output itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>
#include "batch/gather.hpp"

#include "tags/tags.hpp"

namespace velmora {

// The tag probe as the batch uses it (probe_source, or a stand-in in tests).
using ProbeFn = std::function<std::expected<SourceInfo, std::string>(
    const std::filesystem::path& source, const std::string& ext)>;

// Tests every Job in parallel on `pool`: a destination that exists (links followed) or a source
// whose tags carry the note marker leaves the Job out and raises `skipped` by one. A source whose
// tags cannot be read stays in. The kept Jobs come back in input order. Reports no failure; does
// not read cancel_flag. Blocks the calling thread until every Job is tested.
std::vector<Job> filter_pending_jobs(std::vector<Job> jobs, std::atomic<std::uint64_t>& skipped,
                                     const ProbeFn& probe, tbb::task_arena& pool);

}  // namespace velmora
