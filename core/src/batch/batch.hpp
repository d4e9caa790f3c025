// The batch: the body of one `process` call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

// Sends a named event with its payload to the page. Thread-safe; delivery failures are the
// sink's own and never reach the caller. nlohmann::json objects serialise with sorted keys.
using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// The target loudness in LUFS where none is given (the page's default too).
inline constexpr double kDefaultLufs = -9.5;

struct ProcessArgs {
  std::vector<std::string> paths;
  std::optional<std::string> target;
  double lufs = kDefaultLufs;
  bool automatic = false;  // the `auto` member: a watch-folder scan
};

// Gathers, skips, normalises and reports through `events` (start, file…, end). Never fails.
void run_batch(const EventSink& events, const ProcessArgs& args);

}  // namespace velmora
