// The batch with its real collaborators: kept apart so that tests of the driver link without
// the tag library, the ffmpeg runner and the worker pool.
#include "batch/batch.hpp"
#include "batch/driver.hpp"
#include "pool/pool.hpp"

namespace velmora {

JobTools real_job_tools() {
  return JobTools{
      .probe = [](const std::filesystem::path& s,
                  const std::string& e) { return probe_source(s, e); },
      .command = [] { return ffmpeg_command(); },
      .run = [](const FfmpegCommand& c) { return run_ffmpeg(c); },
      .write_tags = [](const std::filesystem::path& s, const std::filesystem::path& t,
                       const std::string& e, FileType f,
                       const std::string& n) { return write_tags(s, t, e, f, n); },
  };
}

BatchDeps real_batch_deps() {
  return BatchDeps{real_job_tools(), &aac_encoder_name(), wall_clock_seconds, &worker_pool()};
}

void run_batch(const EventSink& events, const ProcessArgs& args) {
  run_batch_with(events, args, real_batch_deps());
}

}  // namespace velmora
