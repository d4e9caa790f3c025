// Internals of the shell: the runtime that owns windows, plug-ins and listeners, and the event
// hub that carries events from any thread to the main thread. Not part of the portable interface.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/acl.hpp"
#include "shell/shell.hpp"

namespace shell::detail {

class Runtime;

// One open window with its web view. Main thread only.
struct WindowState {
  Runtime* runtime = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  GtkWidget* container = nullptr;  // the overlay that holds the web view; takes file drops
  WebKitWebView* view = nullptr;
  bool fullscreen = false;
  bool minimized = false;
  // The last primary-button press on the web view, for moving the window from the page.
  double press_root_x = 0, press_root_y = 0;
  guint32 press_time = GDK_CURRENT_TIME;
  bool pressed = false;
  // The paths of the drag that is over the window, once its data has arrived.
  bool drag_inside = false;
  bool drag_data_requested = false;
  bool drop_pending = false;
  std::optional<std::vector<std::string>> drag_paths;
  double drag_x = 0, drag_y = 0;
};

// One plug-in call after the permission check. Main thread only.
struct CallContext {
  Runtime& runtime;
  WindowState* window;  // the calling window; null only in tests
  std::string plugin;
  std::string command;
  nlohmann::json args;
  std::shared_ptr<Resolver> resolver;
  Permitted permitted;
};

// Events from any thread to the main thread, in the order of emission. Thread-safe.
class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // Queues one event; `target` limits it to the window of that label. Dropped once closed.
  void emit(std::string event, std::string payload_json, std::optional<std::string> target = {});
  // Main thread: binds the hub to its runtime (null detaches it; later events are dropped).
  void attach(Runtime* runtime);

 private:
  struct Item {
    std::string event;
    std::string payload;
    std::optional<std::string> target;
  };
  static gboolean drain(gpointer self);
  std::mutex m_mutex;
  std::deque<Item> m_queue;
  bool m_scheduled = false;
  Runtime* m_runtime = nullptr;  // read and written on the main thread only
  bool m_open = true;
};

// A registered event listener of a page.
struct Listener {
  std::uint64_t id = 0;
  std::string event;
  std::string window;
  std::uint64_t handler = 0;  // the page's callback number
};

class Runtime {
 public:
  // Holds the core plug-ins followed by `plugins`. Touches no GTK object.
  Runtime(Context context, std::vector<std::unique_ptr<Plugin>> plugins, InvokeHandler handler);
  ~Runtime();

  const Context& context() const { return m_context; }
  AppHandle app() const { return AppHandle(m_hub); }
  EventHub& hub() { return *m_hub; }

  // Routes one call from a page: plug-in calls through the permission tables to their plug-in,
  // every other name to the invoke handler. Main thread; answers through `resolver`.
  void dispatch(WindowState* window, const Caller& caller, std::string name, nlohmann::json args,
                std::shared_ptr<Resolver> resolver);

  // Listeners (main thread).
  std::uint64_t listen(std::string event, std::string window, std::uint64_t handler);
  void unlisten(std::uint64_t id);
  void forget_listeners(const std::string& window);
  // Delivers one event to the listeners (of `target`'s window only, when given). Main thread.
  void deliver(const std::string& event, const std::string& payload_json,
               const std::optional<std::string>& target);

  // Windows (main thread).
  std::vector<std::unique_ptr<WindowState>>& windows() { return m_windows; }
  WindowState* window(const std::string& label);
  // Creates every configured window marked for creation; false with a message on failure.
  std::expected<void, std::string> create_windows();

 private:
  Context m_context;
  std::vector<std::unique_ptr<Plugin>> m_plugins;
  InvokeHandler m_handler;
  std::shared_ptr<EventHub> m_hub;
  std::vector<std::unique_ptr<WindowState>> m_windows;
  std::vector<Listener> m_listeners;
  std::uint64_t m_next_listener = 1;
};

// Backend pieces (gtk_window.cpp, webkit_view.cpp).
std::expected<std::unique_ptr<WindowState>, std::string> create_window(Runtime& runtime,
                                                                       const WindowConfig& config);
void evaluate_script(WindowState& window, const std::string& script);
void attach_web_view(Runtime& runtime, WindowState& window, const WindowConfig& config);

// The shell's own drop path: a text/uri-list drag over the window's container. Main thread.
// Each reports to the page as "shell://drag-enter|over|drop|leave", the paths in their text form
// (velmora::text::path_text); never navigates.
void drag_enter(WindowState& window, const std::vector<std::string>& paths, double x, double y);
void drag_over(WindowState& window, double x, double y);
void drag_drop(WindowState& window, const std::vector<std::string>& paths, double x, double y);
void drag_leave(WindowState& window);
// Turns a text/uri-list into local paths (file:// URIs only; others are skipped).
std::vector<std::string> uri_list_paths(const std::string& uri_list);

// The core plug-ins built into the shell (app, event, image, menu, path, resources, tray, webview,
// window).
std::vector<std::unique_ptr<Plugin>> core_plugins();

}  // namespace shell::detail
