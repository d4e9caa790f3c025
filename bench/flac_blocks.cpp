// Cost of the three reads of one FLAC source (skip check, probe, tag transfer) against TagLib's
// own read of the same file, each in a child process: wall time and peak resident memory.
// Usage: flac_blocks SOURCE.flac TEMP_OUTPUT.flac
// The temp output is copied before the transfer, so the same file can be given again.
#include "tags/tags.hpp"

#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/tfilestream.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace {

// Runs `work` in a child; prints the child's CPU time, wall time and the growth of its peak RSS.
void measure(const char* what, const std::function<bool()>& work) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const bool ok = work();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf("%-28s %s  peak RSS +%ld KiB", what, ok ? "ok  " : "FAIL",
                after.ru_maxrss - before.ru_maxrss);
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  rusage child{};
  wait4(pid, &status, 0, &child);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = double(child.ru_utime.tv_sec + child.ru_stime.tv_sec) +
                     double(child.ru_utime.tv_usec + child.ru_stime.tv_usec) / 1e6;
  std::printf("  CPU %.2f s  wall %.2f s\n", cpu, wall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE.flac TEMP_OUTPUT.flac\n", argv[0]);
    return 2;
  }
  const std::filesystem::path source = argv[1], temp = argv[2];
  const auto copy = temp.parent_path() / ("bench-copy." + temp.filename().string());
  measure("TagLib FLAC::File", [&] {
    TagLib::FileStream stream(source.c_str(), true);
    TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance());
    return f.isValid();
  });
  for (const char* read : {"skip check (probe)", "probe"}) {
    measure(read, [&] { return velmora::probe_source(source, "flac").has_value(); });
  }
  measure("tag transfer", [&] {
    std::filesystem::copy_file(temp, copy, std::filesystem::copy_options::overwrite_existing);
    const bool ok =
        velmora::write_tags(source, copy, "flac", velmora::FileType::FLAC, "[VLM -9.5 LUFS]")
            .has_value();
    std::filesystem::remove(copy);
    return ok;
  });
  return 0;
}
