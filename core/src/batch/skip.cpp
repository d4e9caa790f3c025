// The skip check: Jobs whose output exists or whose source carries the note, left out in parallel.
#include "batch/skip.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "text/text.hpp"

namespace velmora {
namespace {

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whether the Job's work is done already. Never throws: a failing probe keeps the Job, and the
// per-file work reports the failure.
bool already_done(const Job& job, const ProbeFn& probe) noexcept {
  try {
    if (exists_following_links(job.destination)) return true;
    const std::string ext = text::extension(job.source).value_or("");
    const auto info = probe(job.source, ext);
    return info && info->already_processed;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::vector<Job> filter_pending_jobs(std::vector<Job> jobs, std::atomic<std::uint64_t>& skipped,
                                     const ProbeFn& probe, tbb::task_arena& pool) {
  std::vector<char> skip(jobs.size(), 0);
  pool.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, jobs.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          if (already_done(jobs[i], probe)) {
                            skip[i] = 1;
                            skipped.fetch_add(1, std::memory_order_relaxed);
                          }
                        }
                      });
  });
  std::vector<Job> kept;
  kept.reserve(jobs.size() - std::count(skip.begin(), skip.end(), 1));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!skip[i]) kept.push_back(std::move(jobs[i]));
  }
  return kept;
}

}  // namespace velmora
