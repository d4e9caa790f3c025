// Headless batch harness (a test tool, not part of the product): runs one batch over the given
// paths with the real collaborators and prints every event as one JSON line on standard output:
//   {"event":"file","payload":{...}}
// Usage: batch_harness [--target DIR] [--lufs X] [--auto] [--stats] PATH...
// With --stats, standard error gets one line {"run":[program, args...]} per ffmpeg run and a
// last line {"stats":{...}}: the core's own time per file (the Job's time minus the time spent in
// its ffmpeg runs; and the worker thread's CPU time for the Job, which other load does not
// stretch), the time from the call to `end`, and the peak resident set size. With --stats
// the one-time AAC encoder detection runs before the batch, so that no Job's own time holds the
// wait for it.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "batch/driver.hpp"
#include "pool/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// CPU time of the calling thread, ms: the core's own work, whatever other load the machine has
// (the ffmpeg children are processes of their own).
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Per worker thread: when its current Job began (wall clock and thread CPU time) and how long it
// has waited for ffmpeg since.
thread_local Clock::time_point job_began;
thread_local double job_cpu_began = 0;
thread_local double child_ms = 0;
std::atomic<double> all_child_ms{0};

// One JSON line. Event texts are UTF-8 (paths in their text form); anything else would be
// written with U+FFFD.
std::string json_line(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int usage() {
  std::cerr << "usage: batch_harness [--target DIR] [--lufs X] [--auto] [--stats] PATH...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velmora::ProcessArgs args;
  args.lufs = velmora::kDefaultLufs;
  bool stats = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--target" && i + 1 < argc) {
      args.target = argv[++i];
    } else if (a == "--lufs" && i + 1 < argc) {
      args.lufs = std::strtod(argv[++i], nullptr);
    } else if (a == "--auto") {
      args.automatic = true;
    } else if (a == "--stats") {
      stats = true;
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      args.paths.push_back(a);
    }
  }

  std::mutex mutex;
  std::vector<double> core_ms, core_cpu_ms;
  Clock::time_point called;
  double end_ms = 0;
  const velmora::EventSink sink = [&](const std::string& event, const nlohmann::json& payload) {
    if (stats && event == "file") {
      const std::string status = payload["status"];
      if (status == "measure") {
        job_began = Clock::now();
        job_cpu_began = thread_cpu_ms();
        child_ms = 0;
      } else {
        const double own = ms_since(job_began) - child_ms;
        const double own_cpu = thread_cpu_ms() - job_cpu_began;
        std::lock_guard lock(mutex);
        core_ms.push_back(own);
        core_cpu_ms.push_back(own_cpu);
      }
    }
    const std::string line = json_line({{"event", event}, {"payload", payload}});
    std::lock_guard lock(mutex);
    if (event == "end") end_ms = ms_since(called);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };

  velmora::BatchDeps deps = velmora::real_batch_deps();
  if (stats) {
    auto run = deps.tools.run;
    deps.tools.run = [run](const velmora::FfmpegCommand& command) {
      const auto began = Clock::now();
      auto result = run(command);
      const double took = ms_since(began);
      child_ms += took;
      all_child_ms.fetch_add(took);
      nlohmann::json argv = nlohmann::json::array({command.program.native()});
      for (const auto& a : command.args) argv.push_back(a);
      const std::string line = json_line({{"run", argv}});
      std::fwrite(line.data(), 1, line.size(), stderr);
      return result;
    };
    deps.aac->get([&] { return velmora::detect_aac_encoder(deps.tools); });
  }
  called = Clock::now();
  velmora::run_batch_with(sink, args, deps);

  if (stats) {
    std::sort(core_ms.begin(), core_ms.end());
    std::sort(core_cpu_ms.begin(), core_cpu_ms.end());
    const auto quantile = [](const std::vector<double>& v, double q) {
      return v.empty() ? 0.0 : v[static_cast<std::size_t>(q * (v.size() - 1))];
    };
    const auto at = [&](double q) { return quantile(core_ms, q); };
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const nlohmann::json line = {
        {"files", core_ms.size()},
        {"core_ms_median", at(0.5)},
        {"core_ms_p90", at(0.9)},
        {"core_cpu_ms_median", quantile(core_cpu_ms, 0.5)},
        {"core_cpu_ms_p90", quantile(core_cpu_ms, 0.9)},
        {"end_ms", end_ms},
        {"ffmpeg_ms_total", all_child_ms.load()},
        {"peak_rss_kib", usage.ru_maxrss},
        {"own_cpu_s",
         static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6},
        {"workers", velmora::worker_count()},
    };
    std::cerr << nlohmann::json{{"stats", line}}.dump() << "\n";
  }
  return 0;
}
