// The command dispatcher: the four commands the page can call (info, cancel, process, feed).
// Independent of any window: the application connects it to the shell.
//
// Threads. `info` and `cancel` run at once on the calling (main) thread; `info` blocks it until
// the ffmpeg version run has ended. `process` and `feed` are asynchronous: handle_invoke returns
// at once, and each call gets a thread of its own, made on demand and detached (this is the
// "blocking pool"; there is no separate runtime thread, as nothing would run on it). That thread
// decodes the arguments (`process`), runs the blocking body, and only when the body has ended
// answers through the call's Reply. The call is always answered: an argument error, a body that
// throws and a thread that cannot be started each give an error text. No exception leaves
// these functions or the threads they start.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "batch/batch.hpp"
#include "batch/cancel.hpp"  // cancel_flag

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

// The answer of `info`. Written as a JSON object with sorted keys: cores, ffmpeg, site, version.
struct AppInfo {
  std::uint64_t cores = 0;  // worker_count()
  std::string ffmpeg;       // version_word() of `ffmpeg -version`'s standard output
  std::string site;         // site_url()
  std::string version;      // the product version (core/velmora.conf.json)
};
void to_json(nlohmann::json& json, const AppInfo& info);

// Runs ffmpeg_command() + "-version" to its end (exit status ignored, standard error dropped)
// and fills AppInfo; creates the worker pool if needed. Never fails. Blocks until ffmpeg ends.
AppInfo info();

// The third word (split at any Unicode white space) of the lossy-UTF-8 `version_output`, or "?"
// when there are fewer than three; then cut before its first "-". Pure.
std::string version_word(std::string_view version_output);

// Decodes `paths`, `target`, `lufs`, `auto` in this order. The first member missing (other than
// `target`, for which absent and null mean none) or of the wrong JSON type fails with
// "invalid args `<member>` for command `process`: <the JSON reader's description>". Paths come
// in their text form and are mapped back to their bytes (text::path_bytes); a text that is not
// such a form fails its member the same way.
std::expected<ProcessArgs, std::string> decode_process_args(const nlohmann::json& args);

// The asynchronous bodies: each starts its thread and returns; the call is answered there.
// process: null once run_batch has returned, or an error text. feed: the feed document, or
// fetch_feed's error text unchanged.
void process_command(CommandCall call, const CommandBodies& bodies);
void feed_command(CommandCall call, const CommandBodies& bodies);

namespace detail {
// Starts `work` on a new detached thread; throws std::system_error when it cannot. Replaceable
// so that tests can play a failing thread start.
using ThreadStarter = void (*)(std::function<void()> work);
extern ThreadStarter start_thread;
}  // namespace detail

}  // namespace velmora
