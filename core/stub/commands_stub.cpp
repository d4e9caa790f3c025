// Stand-in for the command dispatcher until the real one is part of the build: answers `info`
// and `cancel`, declines everything else.
#include <thread>

#include "commands/commands.hpp"

namespace velmora {

std::atomic<bool> cancel_flag{false};

bool handle_invoke(CommandCall call, const CommandBodies&) {
  if (call.name == "info") {
    call.reply->resolve({{"cores", std::thread::hardware_concurrency()}, {"ffmpeg", "?"},
                         {"site", "https://velmora.example"}, {"version", "1.2.1"}});
    return true;
  }
  if (call.name == "cancel") {
    cancel_flag.store(true, std::memory_order_relaxed);
    call.reply->resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace velmora
