// The core plug-ins built into the shell: app, event, image, menu, path, resources, tray, webview,
// window. Queries are answered from GTK directly; commands without a Linux equivalent are answered
// with an error text that names them.
#include <filesystem>

#include "plugin.hpp"

namespace shell::detail {

namespace {

using nlohmann::json;

// Reported by app|shell_version.
constexpr const char* kShellVersion = "1.0.0";

// Empty for a call that comes from no window; passed to runtime.listen along with the handler.
std::string label_of(const CallContext& call) {
  return call.window != nullptr ? call.window->label : std::string();
}

// The window a window/webview command addresses: the one named by "label", else the caller's.
WindowState* target_window(CallContext& call) {
  // When "label" is present, its lookup result is returned even if it is null; callers treat null
  // as "not found" and do not fall back to the caller's window.
  if (auto label = text_arg(call.args, "label")) return call.runtime.window(*label);
  return call.window;
}

// ---- app ----

std::unique_ptr<Plugin> app_plugin() {
  // Answers come from the loaded configuration. bundle_type is always null and
  // supports_multiple_windows is always true.
  return std::make_unique<FunctionPlugin>(
      "app",
      std::map<std::string, Command>{
          {"version",
           [](CallContext& c) { c.resolver->resolve(json(c.runtime.context().config.version)); }},
          {"name",
           [](CallContext& c) {
             c.resolver->resolve(json(c.runtime.context().config.product_name));
           }},
          {"shell_version", [](CallContext& c) { c.resolver->resolve(json(kShellVersion)); }},
          {"identifier",
           [](CallContext& c) {
             c.resolver->resolve(json(c.runtime.context().config.identifier));
           }},
          // Not running from a bundle format the shell can tell.
          {"bundle_type", [](CallContext& c) { c.resolver->resolve(json(nullptr)); }},
          {"supports_multiple_windows", [](CallContext& c) { c.resolver->resolve(json(true)); }},
      });
}

// ---- event ----

bool valid_event_name(const std::string& name) {
  // Names must be non-empty and use only ASCII letters, digits, '-', '/', ':' and '_'. For
  // example, "app:ready" passes and "app ready" fails.
  if (name.empty()) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '/' || ch == ':' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// On a bad name the call is rejected here, so callers only return on nullopt and must not answer
// again.
std::optional<std::string> event_arg(CallContext& call) {
  auto event = text_arg(call.args, "event");
  if (!event || !valid_event_name(*event)) {
    call.resolver->reject("invalid event name");
    return std::nullopt;
  }
  return event;
}

std::string payload_of(const json& args) {
  // A missing payload serializes to "null".
  json payload = args.is_object() && args.contains("payload") ? args["payload"] : json(nullptr);
  // Compact output (indent -1). Invalid UTF-8 inside strings is replaced rather than thrown.
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::unique_ptr<Plugin> event_plugin() {
  return std::make_unique<FunctionPlugin>(
      "event", std::map<std::string, Command>{
                   {"listen",
                    [](CallContext& c) {
                      auto event = event_arg(c);
                      if (!event) return;
                      auto handler = id_arg(c.args, "handler");
                      if (!handler) {
                        c.resolver->reject("listen needs a handler number");
                        return;
                      }
                      // The returned id is the eventId that unlisten later accepts.
                      std::uint64_t id = c.runtime.listen(*event, label_of(c), *handler);
                      c.resolver->resolve(json(id));
                    }},
                   {"unlisten",
                    [](CallContext& c) {
                      // Resolves null even when no usable eventId is given.
                      if (auto id = id_arg(c.args, "eventId")) c.runtime.unlisten(*id);
                      c.resolver->resolve(json(nullptr));
                    }},
                   {"emit",
                    [](CallContext& c) {
                      auto event = event_arg(c);
                      if (!event) return;
                      c.runtime.hub().emit(*event, payload_of(c.args));
                      c.resolver->resolve(json(nullptr));
                    }},
                   {"emit_to",
                    [](CallContext& c) {
                      auto event = event_arg(c);
                      if (!event) return;
                      // The target: a label, or {kind, label}; kind "Any" reaches every window.
                      std::optional<std::string> target;
                      // "main" targets "main"; {kind: "X", label: "main"} targets "main". {kind:
                      // "Any"}, a missing target or any other type sends no target. An object
                      // without a label targets the empty label.
                      const json& t = c.args.is_object() && c.args.contains("target")
                                          ? c.args["target"]
                                          : json(nullptr);
                      if (t.is_string()) {
                        target = t.get<std::string>();
                      } else if (t.is_object() && t.value("kind", std::string()) != "Any") {
                        target = t.value("label", std::string());
                      }
                      c.runtime.hub().emit(*event, payload_of(c.args), target);
                      c.resolver->resolve(json(nullptr));
                    }},
               });
}

// ---- image and resources ----

// Images the page created, by resource number. Main thread only.
struct ImageTable {
  // Each pixbuf holds one reference, released by resources|close or by the destructor.
  std::map<std::uint32_t, GdkPixbuf*> images;
  // Ids start at 1 and only increase, so a closed id is not handed out again.
  std::uint32_t next = 1;
  ~ImageTable() {
    for (auto& [id, pixbuf] : images) g_object_unref(pixbuf);
  }
  std::uint32_t add(GdkPixbuf* pixbuf) {
    std::uint32_t id = next++;
    images[id] = pixbuf;
    return id;
  }
  // A missing rid or an unknown id yields null.
  GdkPixbuf* get(const json& args) {
    auto rid = id_arg(args, "rid");
    if (!rid) return nullptr;
    auto it = images.find(static_cast<std::uint32_t>(*rid));
    return it == images.end() ? nullptr : it->second;
  }
};

// One table for the process, created on first use. The image and resources plug-ins share it, so
// close can free what image created.
ImageTable& image_table() {
  static ImageTable table;
  return table;
}

// Integers keep their low 8 bits (256 gives 0, -1 gives 255), other elements become 0, and a
// non-array gives no bytes.
std::string bytes_of(const json& value) {
  std::string out;
  if (!value.is_array()) return out;
  for (const auto& b : value)
    out.push_back(static_cast<char>(b.is_number_integer() ? b.get<std::int64_t>() & 0xff : 0));
  return out;
}

// Takes ownership of both pixbuf and error. Every stored image gets an alpha channel, so rgba can
// always read 4 bytes per pixel; the new pixbuf replaces the original, which is released.
void resolve_pixbuf(CallContext& c, GdkPixbuf* pixbuf, GError* error) {
  if (pixbuf == nullptr) {
    c.resolver->reject(error != nullptr ? error->message : "cannot read image");
    if (error != nullptr) g_error_free(error);
    return;
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  c.resolver->resolve(json(image_table().add(rgba)));
}

std::unique_ptr<Plugin> image_plugin() {
  return std::make_unique<FunctionPlugin>(
      "image",
      std::map<std::string, Command>{
          {"new",
           [](CallContext& c) {
             std::string rgba = bytes_of(c.args.value("rgba", json::array()));
             int w = c.args.value("width", 0), h = c.args.value("height", 0);
             // Requires exactly width*height*4 bytes: a 2×3 image needs 24 values.
             if (w <= 0 || h <= 0 || rgba.size() != static_cast<std::size_t>(w) * h * 4) {
               c.resolver->reject("image data does not match its size");
               return;
             }
             // g_bytes_new copies the bytes and the pixbuf holds its own reference, so the local
             // reference can be dropped right away.
             GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
             GdkPixbuf* pixbuf =
                 gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4);
             g_bytes_unref(bytes);
             resolve_pixbuf(c, pixbuf, nullptr);
           }},
          {"from_bytes",
           [](CallContext& c) {
             std::string data = bytes_of(c.args.value("bytes", json::array()));
             GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
             GError* error = nullptr;
             GdkPixbuf* pixbuf = nullptr;
             // If write fails, the loader is still closed, ignoring that close's error, because
             // error already holds the first one.
             if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()),
                                         data.size(), &error) &&
                 gdk_pixbuf_loader_close(loader, &error)) {
               pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
               // The loader owns its pixbuf; this extra reference keeps it alive past
               // g_object_unref(loader).
               if (pixbuf != nullptr) g_object_ref(pixbuf);
             } else {
               gdk_pixbuf_loader_close(loader, nullptr);
             }
             g_object_unref(loader);
             resolve_pixbuf(c, pixbuf, error);
           }},
          {"from_path",
           [](CallContext& c) {
             auto path = text_arg(c.args, "path");
             GError* error = nullptr;
             // Without a path, both pixbuf and error stay null, so the call is rejected with
             // "cannot read image".
             resolve_pixbuf(c, path ? gdk_pixbuf_new_from_file(path->c_str(), &error) : nullptr,
                            error);
           }},
          {"rgba",
           [](CallContext& c) {
             GdkPixbuf* p = image_table().get(c.args);
             if (p == nullptr) return c.resolver->reject("unknown image");
             int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p),
                 stride = gdk_pixbuf_get_rowstride(p);
             const guint8* pixels = gdk_pixbuf_read_pixels(p);
             json out = json::array();
             // Copies only width*4 bytes of each row and skips the stride padding. For example,
             // width 3 with stride 16 copies 12 of the 16 bytes, giving flat row-major RGBA.
             for (int y = 0; y < h; ++y) {
               for (int x = 0; x < w * 4; ++x) out.push_back(pixels[y * stride + x]);
             }
             c.resolver->resolve(out);
           }},
          {"size",
           [](CallContext& c) {
             GdkPixbuf* p = image_table().get(c.args);
             if (p == nullptr) return c.resolver->reject("unknown image");
             c.resolver->resolve(
                 json{{"width", gdk_pixbuf_get_width(p)}, {"height", gdk_pixbuf_get_height(p)}});
           }},
      });
}

std::unique_ptr<Plugin> resources_plugin() {
  return std::make_unique<FunctionPlugin>(
      "resources", std::map<std::string, Command>{
                       {"close",
                        [](CallContext& c) {
                          // A missing or unknown rid still resolves null.
                          auto& table = image_table();
                          if (GdkPixbuf* p = table.get(c.args); p != nullptr) {
                            // id_arg cannot be empty here, because get already found an entry with
                            // it.
                            table.images.erase(static_cast<std::uint32_t>(*id_arg(c.args, "rid")));
                            g_object_unref(p);
                          }
                          c.resolver->resolve(json(nullptr));
                        }},
                   });
}

// ---- path ----

namespace fs = std::filesystem;

// The base directories of path|resolve_directory, by the numbers the page's path API sends.
// Executable (19) and Font (20) have no folder here.
enum class BaseDirectory : int {
  kAudio = 1,
  kCache = 2,
  kConfig = 3,
  kData = 4,
  kLocalData = 5,
  kDocument = 6,
  kDownload = 7,
  kPicture = 8,
  kPublic = 9,
  kVideo = 10,
  kResource = 11,
  kTemp = 12,
  kAppConfig = 13,
  kAppData = 14,
  kAppLocalData = 15,
  kAppCache = 16,
  kAppLog = 17,
  kDesktop = 18,
  kExecutable = 19,
  kFont = 20,
  kHome = 21,
  kRuntime = 22,
  kTemplate = 23,
};

// Ids outside the switch (such as 0, 19, 20 and anything above 23) give nullopt, and so does an
// XDG user folder that is not set.
std::optional<std::string> base_directory(int id, const Context& context) {
  auto user = [](GUserDirectory d) -> std::optional<std::string> {
    const char* dir = g_get_user_special_dir(d);
    return dir != nullptr ? std::optional<std::string>(dir) : std::nullopt;
  };
  const std::string& app = context.config.identifier;
  switch (static_cast<BaseDirectory>(id)) {
    case BaseDirectory::kAudio:
      return user(G_USER_DIRECTORY_MUSIC);
    case BaseDirectory::kCache:
      return std::string(g_get_user_cache_dir());
    case BaseDirectory::kConfig:
      return std::string(g_get_user_config_dir());
    // Data and LocalData share one folder, as do AppData and AppLocalData below.
    case BaseDirectory::kData:
    case BaseDirectory::kLocalData:
      return std::string(g_get_user_data_dir());
    case BaseDirectory::kDocument:
      return user(G_USER_DIRECTORY_DOCUMENTS);
    case BaseDirectory::kDownload:
      return user(G_USER_DIRECTORY_DOWNLOAD);
    case BaseDirectory::kPicture:
      return user(G_USER_DIRECTORY_PICTURES);
    case BaseDirectory::kPublic:
      return user(G_USER_DIRECTORY_PUBLIC_SHARE);
    case BaseDirectory::kVideo:
      return user(G_USER_DIRECTORY_VIDEOS);
    case BaseDirectory::kResource: {
      std::error_code ec;
      // Resource is the folder holding the running executable.
      auto exe = fs::read_symlink("/proc/self/exe", ec);
      return ec ? std::nullopt : std::optional<std::string>(exe.parent_path().string());
    }
    case BaseDirectory::kTemp:
      return std::string(g_get_tmp_dir());
    case BaseDirectory::kAppConfig:
      // App folders append the configured identifier, giving <config>/<identifier>.
      return (fs::path(g_get_user_config_dir()) / app).string();
    case BaseDirectory::kAppData:
    case BaseDirectory::kAppLocalData:
      return (fs::path(g_get_user_data_dir()) / app).string();
    case BaseDirectory::kAppCache:
      return (fs::path(g_get_user_cache_dir()) / app).string();
    case BaseDirectory::kAppLog:
      // Logs sit under the data folder: <data>/<identifier>/logs.
      return (fs::path(g_get_user_data_dir()) / app / "logs").string();
    case BaseDirectory::kDesktop:
      return user(G_USER_DIRECTORY_DESKTOP);
    case BaseDirectory::kHome:
      return std::string(g_get_home_dir());
    case BaseDirectory::kRuntime:
      return std::string(g_get_user_runtime_dir());
    case BaseDirectory::kTemplate:
      return user(G_USER_DIRECTORY_TEMPLATES);
    default:
      return std::nullopt;
  }
}

// Works lexically, without touching the filesystem. It drops a trailing slash except on root and
// turns an empty result into ".". For example, "a/b/../c/" becomes "a/c", and "a/.." becomes ".".
std::string lexically_normal(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::unique_ptr<Plugin> path_plugin() {
  // Rejects the call when "path" is missing, so each command just returns on nullopt.
  auto path_arg = [](CallContext& c) -> std::optional<std::string> {
    auto p = text_arg(c.args, "path");
    if (!p) c.resolver->reject("missing path");
    return p;
  };
  // Non-string entries are skipped silently.
  auto paths_arg = [](CallContext& c) {
    std::vector<std::string> out;
    for (const auto& p : c.args.value("paths", json::array())) {
      if (p.is_string()) out.push_back(p.get<std::string>());
    }
    return out;
  };
  return std::make_unique<FunctionPlugin>(
      "path",
      std::map<std::string, Command>{
          {"basename",
           [=](CallContext& c) {
             auto p = path_arg(c);
             if (!p) return;
             // "/a/b/" has an empty filename, so the parent's name "b" is used instead. ext is
             // removed only when it is shorter than the name: "a.txt" with ".txt" gives "a", but
             // ".txt" stays ".txt".
             std::string name = fs::path(*p).filename().string();
             if (name.empty()) name = fs::path(*p).parent_path().filename().string();
             if (auto ext = text_arg(c.args, "ext");
                 ext && name.size() > ext->size() && name.ends_with(*ext)) {
               name.resize(name.size() - ext->size());
             }
             c.resolver->resolve(json(name));
           }},
          {"dirname",
           [=](CallContext& c) {
             auto p = path_arg(c);
             if (!p) return;
             auto parent = fs::path(*p).parent_path();
             // A bare name such as "file.txt" has no parent and is rejected.
             if (parent.empty()) return c.resolver->reject("path has no parent");
             c.resolver->resolve(json(parent.string()));
           }},
          {"extname",
           [=](CallContext& c) {
             auto p = path_arg(c);
             if (!p) return;
             std::string ext = fs::path(*p).extension().string();
             // Sent without the dot: "a.tar.gz" gives "gz". ".bashrc" has no extension, so it is
             // rejected.
             if (ext.empty()) return c.resolver->reject("path has no extension");
             c.resolver->resolve(json(ext.substr(1)));
           }},
          {"is_absolute",
           [=](CallContext& c) {
             auto p = path_arg(c);
             if (p) c.resolver->resolve(json(fs::path(*p).is_absolute()));
           }},
          {"join",
           [=](CallContext& c) {
             fs::path out;
             // An absolute element restarts the path: ["a", "/b", "c"] joins to "/b/c".
             for (const auto& p : paths_arg(c)) out /= p;
             c.resolver->resolve(json(lexically_normal(out.string())));
           }},
          {"normalize",
           [=](CallContext& c) {
             auto p = path_arg(c);
             if (p) c.resolver->resolve(json(p->empty() ? std::string(".") : lexically_normal(*p)));
           }},
          {"resolve",
           [=](CallContext& c) {
             std::error_code ec;
             // Starts from the working directory, or empty when it cannot be read, so relative
             // inputs become absolute. Symlinks are not resolved.
             fs::path out = fs::current_path(ec);
             for (const auto& p : paths_arg(c)) out /= p;
             c.resolver->resolve(json(lexically_normal(out.string())));
           }},
          {"resolve_directory",
           [](CallContext& c) {
             // A missing directory id reads as 0 and is rejected as unknown. A non-empty path is
             // appended without normalizing.
             int id = c.args.value("directory", 0);
             auto base = base_directory(id, c.runtime.context());
             if (!base) return c.resolver->reject("unknown path");
             std::string out = *base;
             if (auto p = text_arg(c.args, "path"); p && !p->empty())
               out = (fs::path(out) / *p).string();
             c.resolver->resolve(json(out));
           }},
      });
}

// ---- webview ----

std::unique_ptr<Plugin> webview_plugin() {
  return std::make_unique<FunctionPlugin>(
      "webview",
      std::map<std::string, Command>{
          {"get_all_webviews",
           [](CallContext& c) {
             json out = json::array();
             for (auto& w : c.runtime.windows())
               out.push_back({{"label", w->label}, {"windowLabel", w->label}});
             c.resolver->resolve(out);
           }},
          {"webview_position",
           [](CallContext& c) {
             WindowState* w = target_window(c);
             if (w == nullptr || w->view == nullptr) return c.resolver->reject("webview not found");
             // Offset inside the toplevel, converted to device pixels: (0, 30) at scale 2 gives
             // (0, 60).
             int x = 0, y = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
             gtk_widget_translate_coordinates(
                 GTK_WIDGET(w->view), gtk_widget_get_toplevel(GTK_WIDGET(w->view)), 0, 0, &x, &y);
             c.resolver->resolve(json{{"x", x * scale}, {"y", y * scale}});
           }},
          {"webview_size",
           [](CallContext& c) {
             WindowState* w = target_window(c);
             if (w == nullptr || w->view == nullptr) return c.resolver->reject("webview not found");
             int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->view));
             c.resolver->resolve(
                 json{{"width", gtk_widget_get_allocated_width(GTK_WIDGET(w->view)) * scale},
                      {"height", gtk_widget_get_allocated_height(GTK_WIDGET(w->view)) * scale}});
           }},
      });
}

// ---- window ----

json monitor_json(GdkMonitor* monitor) {
  // Every size and position is logical geometry multiplied by the monitor's scale, giving device
  // pixels.
  if (monitor == nullptr) return nullptr;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return {{"name", model != nullptr ? json(model) : json(nullptr)},
          {"size", {{"width", geometry.width * scale}, {"height", geometry.height * scale}}},
          {"position", {{"x", geometry.x * scale}, {"y", geometry.y * scale}}},
          {"workArea",
           {{"position", {{"x", work.x * scale}, {"y", work.y * scale}}},
            {"size", {{"width", work.width * scale}, {"height", work.height * scale}}}}},
          {"scaleFactor", scale}};
}

// A window query: answered from the addressed window, or refused when it is gone.
Command query(std::function<json(WindowState&)> answer) {
  // Gives every query the same window lookup and "window not found" rejection; answer runs only
  // with a live GTK window.
  return [answer = std::move(answer)](CallContext& c) {
    WindowState* w = target_window(c);
    if (w == nullptr || w->window == nullptr) return c.resolver->reject("window not found");
    c.resolver->resolve(answer(*w));
  };
}

int scale_of(WindowState& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }

GdkWindowState gdk_state(WindowState& w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
  // An unrealized window reports no state flags, so those queries answer false.
  return g != nullptr ? gdk_window_get_state(g) : static_cast<GdkWindowState>(0);
}

// Frame extents include the decorations, unlike inner_position and inner_size. Before the window
// is realized, the answer is zeros.
json frame(WindowState& w, bool position) {
  GdkRectangle r{0, 0, 0, 0};
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window)); g != nullptr)
    gdk_window_get_frame_extents(g, &r);
  int s = scale_of(w);
  return position ? json{{"x", r.x * s}, {"y", r.y * s}}
                  : json{{"width", r.width * s}, {"height", r.height * s}};
}

std::unique_ptr<Plugin> window_plugin() {
  std::map<std::string, Command> commands{
      {"available_monitors", query([](WindowState& w) {
         json out = json::array();
         GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
         for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
           out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
         return out;
       })},
      {"current_monitor", query([](WindowState& w) {
         GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
         return g != nullptr
                    ? monitor_json(gdk_display_get_monitor_at_window(gdk_window_get_display(g), g))
                    : json(nullptr);
       })},
      {"primary_monitor", query([](WindowState& w) {
         return monitor_json(
             gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w.window))));
       })},
      {"monitor_from_point",
       [](CallContext& c) {
         WindowState* w = target_window(c);
         if (w == nullptr || w->window == nullptr) return c.resolver->reject("window not found");
         int s = scale_of(*w);
         // Input is in device pixels and is divided by the window's scale and truncated: (2001,
         // 400) at scale 2 looks up (1000, 200).
         double x = c.args.value("x", 0.0), y = c.args.value("y", 0.0);
         c.resolver->resolve(monitor_json(
             gdk_display_get_monitor_at_point(gtk_widget_get_display(GTK_WIDGET(w->window)),
                                              static_cast<int>(x / s), static_cast<int>(y / s))));
       }},
      {"cursor_position", query([](WindowState& w) {
         GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
         GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
         int x = 0, y = 0, s = scale_of(w);
         if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
         return json{{"x", x * s}, {"y", y * s}};
       })},
      {"get_all_windows",
       [](CallContext& c) {
         json out = json::array();
         for (auto& w : c.runtime.windows()) out.push_back(w->label);
         c.resolver->resolve(out);
       }},
      {"inner_position", query([](WindowState& w) {
         int x = 0, y = 0, s = scale_of(w);
         if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window)); g != nullptr)
           gdk_window_get_origin(g, &x, &y);
         return json{{"x", x * s}, {"y", y * s}};
       })},
      {"inner_size", query([](WindowState& w) {
         int width = 0, height = 0, s = scale_of(w);
         gtk_window_get_size(w.window, &width, &height);
         return json{{"width", width * s}, {"height", height * s}};
       })},
      {"outer_position", query([](WindowState& w) { return frame(w, true); })},
      {"outer_size", query([](WindowState& w) { return frame(w, false); })},
      {"is_always_on_top",
       query([](WindowState& w) { return json((gdk_state(w) & GDK_WINDOW_STATE_ABOVE) != 0); })},
      {"is_closable",
       query([](WindowState& w) { return json(gtk_window_get_deletable(w.window) != FALSE); })},
      {"is_decorated",
       query([](WindowState& w) { return json(gtk_window_get_decorated(w.window) != FALSE); })},
      {"is_enabled", query([](WindowState& w) {
         return json(gtk_widget_get_sensitive(GTK_WIDGET(w.window)) != FALSE);
       })},
      {"is_focused",
       query([](WindowState& w) { return json(gtk_window_is_active(w.window) != FALSE); })},
      {"is_fullscreen", query([](WindowState& w) { return json(w.fullscreen); })},
      {"is_maximizable",
       query([](WindowState& w) { return json(gtk_window_get_resizable(w.window) != FALSE); })},
      {"is_maximized",
       query([](WindowState& w) { return json(gtk_window_is_maximized(w.window) != FALSE); })},
      {"is_minimizable", query([](WindowState&) { return json(true); })},
      {"is_minimized", query([](WindowState& w) { return json(w.minimized); })},
      {"is_resizable",
       query([](WindowState& w) { return json(gtk_window_get_resizable(w.window) != FALSE); })},
      {"is_visible", query([](WindowState& w) {
         return json(gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE);
       })},
      {"scale_factor", query([](WindowState& w) { return json(scale_of(w)); })},
      {"theme", query([](WindowState& w) {
         gboolean dark = FALSE;
         // Reads GTK's prefer-dark setting for the window's screen.
         g_object_get(gtk_widget_get_settings(GTK_WIDGET(w.window)),
                      "gtk-application-prefer-dark-theme", &dark, nullptr);
         return json(dark ? "dark" : "light");
       })},
      {"title", query([](WindowState& w) {
         const char* title = gtk_window_get_title(w.window);
         return json(title != nullptr ? title : "");
       })},
      {"start_dragging",
       [](CallContext& c) {
         WindowState* w = target_window(c);
         if (w == nullptr || w->window == nullptr) return c.resolver->reject("window not found");
         // Starts the drag from the recorded press position and time. pressed is cleared
         // afterwards, so the press is used once and a later call starts from the current pointer.
         int x = static_cast<int>(w->press_root_x), y = static_cast<int>(w->press_root_y);
         guint32 time = w->press_time;
         if (!w->pressed) {
           // No press is held on the page: start from where the pointer is now.
           GdkDevice* pointer = gdk_seat_get_pointer(
               gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w->window))));
           if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
           time = GDK_CURRENT_TIME;
         }
         gtk_window_begin_move_drag(w->window, GDK_BUTTON_PRIMARY, x, y, time);
         w->pressed = false;
         c.resolver->resolve(json(nullptr));
       }},
      {"internal_toggle_maximize",
       [](CallContext& c) {
         WindowState* w = target_window(c);
         if (w == nullptr || w->window == nullptr) return c.resolver->reject("window not found");
         // A non-resizable window ignores the toggle, but the call still resolves.
         if (gtk_window_get_resizable(w->window)) {
           if (gtk_window_is_maximized(w->window)) {
             gtk_window_unmaximize(w->window);
           } else {
             gtk_window_maximize(w->window);
           }
         }
         c.resolver->resolve(json(nullptr));
       }},
  };
  return std::make_unique<FunctionPlugin>("window", std::move(commands));
}

}  // namespace

// menu and tray are registered with empty command maps.
std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(app_plugin());
  plugins.push_back(event_plugin());
  plugins.push_back(image_plugin());
  plugins.push_back(std::make_unique<FunctionPlugin>("menu", std::map<std::string, Command>{}));
  plugins.push_back(path_plugin());
  plugins.push_back(resources_plugin());
  plugins.push_back(std::make_unique<FunctionPlugin>("tray", std::map<std::string, Command>{}));
  plugins.push_back(webview_plugin());
  plugins.push_back(window_plugin());
  return plugins;
}

}  // namespace shell::detail
