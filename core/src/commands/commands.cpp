// The command dispatcher: decodes the page's calls, answers info and cancel on the calling thread,
// and runs the process and feed bodies on threads of their own, each answering exactly once.
#include "commands/commands.hpp"

#include <sys/wait.h>

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "ffmpeg/runner.hpp"
#include "pool/pool.hpp"
#include "site/site.hpp"
#include "text/text.hpp"

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION must be defined by the build"
#endif

namespace velmora {

namespace detail {
namespace {
void start_detached(std::function<void()> work) { std::thread(std::move(work)).detach(); }
}  // namespace
ThreadStarter start_thread = start_detached;
}  // namespace detail

namespace {

using json = nlohmann::json;

// The reply belongs to the shell; whatever it does, no exception may leave our threads.
void resolve(const std::shared_ptr<Reply>& reply, const json& value) {
  try {
    reply->resolve(value);
  } catch (...) {
  }
}

void reject(const std::shared_ptr<Reply>& reply, const std::string& error) {
  try {
    reply->reject(error);
  } catch (...) {
  }
}

std::string arg_error(std::string_view member, std::string_view description) {
  return "invalid args `" + std::string(member) +
         "` for command `process`: " + std::string(description);
}

// Paths arrive in their text form (text::path_text); a text outside it names no path.
std::string not_a_path(const std::string& text) {
  return "not the text form of a path: " +
         nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The description of a task that ended abnormally, naming it and quoting the failure.
std::string failed_task(std::string_view name) {
  std::string text = "task `" + std::string(name) + "` failed";
  try {
    throw;
  } catch (const std::exception& e) {
    text += " with message \"" + std::string(e.what()) + "\"";
  } catch (...) {
  }
  return text;
}

// Runs `work` on a thread of its own; `work` must not throw (the wrappers below catch).
// A thread that cannot be started answers the call at once with an error text.
void start_task(std::string_view name, const std::shared_ptr<Reply>& reply,
                std::function<void()> work) {
  try {
    detail::start_thread(std::move(work));
  } catch (const std::exception& e) {
    reject(reply, "task `" + std::string(name) + "` could not be started: " + e.what());
  } catch (...) {
    reject(reply, "task `" + std::string(name) + "` could not be started");
  }
}

}  // namespace

void to_json(json& out, const AppInfo& info) {
  // nlohmann::json objects keep their keys sorted, which is the order the page relies on.
  out = json{{"cores", info.cores},
             {"ffmpeg", info.ffmpeg},
             {"site", info.site},
             {"version", info.version}};
}

std::string version_word(std::string_view version_output) {
  auto words = text::split_words(text::lossy_utf8(version_output));
  if (words.size() < 3) return "?";
  const std::string& word = words[2];
  return word.substr(0, word.find('-'));
}

AppInfo info() {
  FfmpegCommand command = ffmpeg_command();
  command.args.emplace_back("-version");
  auto child = run_child(command);  // exit status not looked at; a start failure yields "?"
  AppInfo result;
  result.cores = worker_count();
  result.ffmpeg = version_word(child ? std::string_view(child->out) : std::string_view());
  result.site = site_url();
  result.version = VELMORA_VERSION;
  return result;
}

std::expected<ProcessArgs, std::string> decode_process_args(const json& args) {
  static const json kNoMembers = json::object();
  const json& object = args.is_object() ? args : kNoMembers;
  ProcessArgs out;
  const char* member = "paths";
  try {
    auto it = object.find(member);
    if (it == object.end()) return std::unexpected(arg_error(member, "missing required key paths"));
    for (const std::string& text : it->get<std::vector<std::string>>()) {
      auto path = text::path_bytes(text);
      if (!path) return std::unexpected(arg_error(member, not_a_path(text)));
      out.paths.push_back(std::move(*path));
    }

    member = "target";
    it = object.find(member);
    if (it != object.end() && !it->is_null()) {
      const auto text = it->get<std::string>();
      out.target = text::path_bytes(text);
      if (!out.target) return std::unexpected(arg_error(member, not_a_path(text)));
    }

    member = "lufs";
    it = object.find(member);
    if (it == object.end()) return std::unexpected(arg_error(member, "missing required key lufs"));
    // The reader would turn a boolean into a number; only JSON numbers are accepted.
    if (!it->is_number())
      throw json::type_error::create(
          302, std::string("type must be number, but is ") + it->type_name(), &*it);
    out.lufs = it->get<double>();

    member = "auto";
    it = object.find(member);
    if (it == object.end()) return std::unexpected(arg_error(member, "missing required key auto"));
    out.automatic = it->get<bool>();
  } catch (const json::exception& e) {
    return std::unexpected(arg_error(member, e.what()));
  }
  return out;
}

void process_command(CommandCall call, const CommandBodies& bodies) {
  auto reply = call.reply;
  start_task("process", reply, [call = std::move(call), run_batch = bodies.run_batch]() noexcept {
    try {
      auto args = decode_process_args(call.args);
      if (!args) return reject(call.reply, args.error());
      run_batch(call.events, *args);
    } catch (...) {
      return reject(call.reply, failed_task("process"));
    }
    resolve(call.reply, nullptr);
  });
}

void feed_command(CommandCall call, const CommandBodies& bodies) {
  auto reply = call.reply;
  start_task("feed", reply, [reply, fetch_feed = bodies.fetch_feed]() noexcept {
    std::expected<json, std::string> document;
    try {
      document = fetch_feed();
    } catch (...) {
      return reject(reply, failed_task("feed"));
    }
    if (document) {
      resolve(reply, *document);
    } else {
      reject(reply, document.error());
    }
  });
}

bool handle_invoke(CommandCall call, const CommandBodies& bodies) {
  // Exact, case-sensitive names; anything else is left to the shell to decline.
  if (call.name == "info") {
    json answer;
    try {
      answer = info();
    } catch (...) {
      // info never fails: an ffmpeg that cannot start or run gives "?" as its version, so only
      // memory exhaustion lands here.
      answer = AppInfo{0, "?", site_url(), VELMORA_VERSION};
    }
    resolve(call.reply, answer);
    return true;
  }
  if (call.name == "cancel") {
    cancel_flag.store(true, std::memory_order_relaxed);
    resolve(call.reply, nullptr);
    return true;
  }
  if (call.name == "process") {
    process_command(std::move(call), bodies);
    return true;
  }
  if (call.name == "feed") {
    feed_command(std::move(call), bodies);
    return true;
  }
  return false;
}

}  // namespace velmora
