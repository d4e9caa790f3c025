// The command dispatcher: the four commands the page can call (info, cancel, process, feed).
// Independent of any window: the application connects it to the shell.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "batch/batch.hpp"
#include "batch/cancel.hpp"  // cancel_flag, defined in the batch library

namespace velmora {

// Answers one command call exactly once, with a JSON value or an error text.
// Callable from any thread; the shell marshals the answer to its main thread.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(const nlohmann::json& value) = 0;
  virtual void reject(const std::string& error) = 0;
};

// One command call as the shell delivers it.
struct CommandCall {
  std::string name;
  nlohmann::json args;           // a JSON object; only `process` reads it
  EventSink events;              // the running application's event emission
  std::shared_ptr<Reply> reply;  // answered exactly once, now or later
};

// The blocking bodies behind `process` and `feed`, injected so the dispatcher is tested alone.
struct CommandBodies {
  std::function<void(const EventSink&, const ProcessArgs&)> run_batch;
  std::function<std::expected<nlohmann::json, std::string>()> fetch_feed;
};

// Called by the shell on its main thread for every command call that is not a plug-in's.
// True when `call.name` is one of the four commands (the call is then answered); false otherwise,
// with nothing run and the call left unanswered for the shell to decline.
bool handle_invoke(CommandCall call, const CommandBodies& bodies);

}  // namespace velmora
