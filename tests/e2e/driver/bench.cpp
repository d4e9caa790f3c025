// The bench scenario: one folder dropped on the window, and what the batch cost: its wall clock
// and the CPU time of the window process, its ffmpeg children, WebKit's processes and the X
// server, from /proc and getrusage (bench/run-benchmark compares it with the headless harness).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "scenarios.hpp"
#include "steps.hpp"

namespace e2e {
namespace {

// One process as /proc/<pid>/stat shows it: parent, command name, and user plus system CPU
// seconds of all its threads (a web process's llvmpipe threads included).
struct ProcStat {
  int ppid = 0;
  std::string name;
  double cpu_s = 0;
};

std::optional<ProcStat> proc_stat(const std::filesystem::path& dir) {
  std::ifstream in(dir / "stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (name) state ppid …": the name may hold spaces and parentheses.
  auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat p;
  p.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string state, skip;
  double utime = 0, stime = 0;
  rest >> state >> p.ppid;
  for (int field = 5; field <= 13; ++field) rest >> skip;  // pgrp … cmajflt
  if (!(rest >> utime >> stime)) return std::nullopt;
  p.cpu_s = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return p;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU seconds at one moment: this process (window and core), its reaped children (the ffmpeg
// runs), WebKit's helper processes below it by process id, and the X server of this display.
struct CpuSnapshot {
  double own = 0, children = 0, display = 0;
  std::map<int, std::pair<std::string, double>> webkit;
};

CpuSnapshot cpu_snapshot() {
  CpuSnapshot s;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  s.own = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  getrusage(RUSAGE_CHILDREN, &usage);
  s.children = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  std::map<int, ProcStat> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto p = proc_stat(entry.path())) all[std::atoi(pid.c_str())] = *p;
  }
  const char* display = std::getenv("DISPLAY");
  for (const auto& [pid, p] : all) {
    // Running ffmpeg children are left out: their time counts once they are reaped.
    bool below = false;
    for (int up = p.ppid, hops = 0; up > 1 && hops < 16 && !below; ++hops) {
      below = up == getpid();
      up = all.contains(up) ? all.at(up).ppid : 0;
    }
    if (below && p.name.starts_with("WebKit")) s.webkit[pid] = {p.name, p.cpu_s};
    if (p.name == "Xvfb" && display != nullptr) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find(std::string(display) + '\0') != std::string::npos) s.display = p.cpu_s;
    }
  }
  return s;
}

}  // namespace

std::vector<Step> bench_steps(std::string folder) {
  static CpuSnapshot before, after;
  static gint64 dropped_ms = 0;
  static Done on_end;
  return {
      record_progress(),
      // The page says when the batch has ended: no polling that would cost the page CPU time.
      [](Done done) {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
        check(webkit_user_content_manager_register_script_message_handler(content, "bench"),
              "a message channel for the end of the batch");
        g_signal_connect(
            content, "script-message-received::bench",
            G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
              after = cpu_snapshot();
              if (on_end) std::exchange(on_end, nullptr)();
            }),
            nullptr);
        done();
      },
      expect_js("note when the batch ends",
                "await __SHELL__.event.listen('end', () => { window.__endedAt = Date.now(); "
                "window.webkit.messageHandlers.bench.postMessage(''); }); return true;",
                "true"),
      [folder](Done done) {
        on_end = done;
        before = cpu_snapshot();
        dropped_ms = g_get_real_time() / 1000;
        drop({folder})([] {});
      },
      [](Done done) {
        js("return [window.__endedAt, window.__seen.ends[0]];", [=](const std::string& result) {
          auto got = nlohmann::json::parse(result, nullptr, false);
          if (got.is_discarded() || !got[0].is_number()) {
            check(false, "the batch's end time (got " + result + ")");
            return done();
          }
          nlohmann::json webkit = nlohmann::json::object();
          for (const auto& [pid, p] : after.webkit) {
            auto was = before.webkit.find(pid);
            double spent = p.second - (was != before.webkit.end() ? was->second.second : 0.0);
            webkit[p.first] = webkit.value(p.first, 0.0) + spent;
          }
          nlohmann::json line = {
              {"wall_s", (got[0].get<double>() - static_cast<double>(dropped_ms)) / 1000.0},
              {"own_cpu_s", after.own - before.own},
              {"children_cpu_s", after.children - before.children},
              {"webkit_cpu_s", webkit},
              {"display_cpu_s", after.display - before.display},
              {"policy", static_cast<int>(webkit_settings_get_hardware_acceleration_policy(
                             webkit_web_view_get_settings(view)))},
              {"end", got[1]},
          };
          std::fprintf(stdout, "%s\n", nlohmann::json{{"bench", line}}.dump().c_str());
          done();
        });
      },
  };
}

}  // namespace e2e
