// The webview application shell: one window per configured entry, a web view showing the embedded
// page from the shell's own URI scheme, a command bridge from the page, events to the page,
// permission-checked plug-ins. Knows nothing about the application it carries.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/context.hpp"

namespace shell {

namespace detail {
class EventHub;
class Runtime;
struct CallContext;
}  // namespace detail

// Answers one command call exactly once; later answers are ignored. Thread-safe: the answer is
// carried to the main thread. A resolver dropped without an answer rejects the call.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // `json` is the answer as JSON text; invalid JSON rejects the call instead.
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string error) = 0;
  void resolve(const nlohmann::json& value);
};

// The running application as command handlers see it. Copyable; thread-safe. Events emitted after
// the application has quit are dropped.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::EventHub> hub) : m_hub(std::move(hub)) {}
  // Sends `event` with `payload` to every listener of the page, in the order of emission.
  void emit(std::string_view event, const nlohmann::json& payload) const;

 private:
  std::shared_ptr<detail::EventHub> m_hub;
};

// One command call that is not addressed to a plug-in.
struct Invocation {
  std::string name;
  std::string args;  // JSON text of the argument object
  std::shared_ptr<Resolver> resolver;
  AppHandle app;
  std::string window;  // label of the calling window
};

// Called on the main thread for each such call. Returns false to decline the call (it must then
// leave `resolver` unanswered); the shell rejects it as a command that was not found.
using InvokeHandler = std::function<bool(Invocation)>;

// A plug-in: its calls arrive as "plugin:<name>|<command>" after the permission check.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Main thread. Answers through `call.resolver`, now or later; must not throw.
  virtual void call(detail::CallContext& call) = 0;
};

// The native dialog plug-in ("dialog": message, open, save) with its default options.
std::unique_ptr<Plugin> dialog_plugin();
// The URL-opening plug-in ("opener": open_url, reveal_item_in_dir, open_path) with its defaults.
std::unique_ptr<Plugin> opener_plugin();

// A failure to build the shell.
struct Error {
  std::string kind;     // e.g. "Display"
  std::string message;  // what went wrong
  // The debug form: Kind("message").
  std::string debug_description() const;
};

class Shell;

// Collects plug-ins and the command handler. Main thread only.
class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder&& plugin(std::unique_ptr<Plugin> plugin) &&;
  // Replaces the default handler, which declines every command.
  Builder&& invoke_handler(InvokeHandler handler) &&;
  // Initialises GTK and takes the context. Fails when no display can be opened.
  std::expected<Shell, Error> build(Context context) &&;

 private:
  std::vector<std::unique_ptr<Plugin>> m_plugins;
  InvokeHandler m_handler;
};

// A built shell. Main thread only.
class Shell {
 public:
  ~Shell();
  Shell(Shell&&) noexcept;
  Shell& operator=(Shell&&) noexcept;
  // Runs the event loop; creates the configured windows once it runs and ends the process when the
  // last window has closed (status 0), or when a window cannot be created (status 1, message on
  // standard error). Never returns.
  [[noreturn]] void run() &&;

 private:
  friend class Builder;
  explicit Shell(std::unique_ptr<detail::Runtime> runtime);
  std::unique_ptr<detail::Runtime> m_runtime;
};

}  // namespace shell
