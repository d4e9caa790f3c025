// Gathering: one dropped path becomes the Jobs of every audio file under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One unit of work of a batch. The destination keeps the source's file name.
struct Job {
  std::filesystem::path source;
  std::filesystem::path destination;
};

// The wall clock in whole seconds since the Unix epoch (0 before it).
using WallClock = std::function<std::int64_t()>;
std::int64_t wall_clock_seconds();

// The folder that takes a batch's outputs when no target folder is given; never walked for sources.
inline constexpr std::string_view kOutputFolderName = "Normalised";

// The part of every temp output's name by which leftovers are recognised.
inline constexpr std::string_view kTempMarker = ".vlm-tmp.";

// The Jobs of one dropped path, in walk order. Deletes leftover temp outputs under the path's
// output root first. With `automatic` (a watch-folder scan) files changed less than 60 seconds
// before `now` are left out. Reports no failure: every error only makes the list shorter.
// Runs on the calling thread; holds at most one folder open at a time.
std::vector<Job> gather_jobs(const std::string& dropped, const std::optional<std::string>& target,
                             bool automatic, const WallClock& now = wall_clock_seconds);

}  // namespace velmora
