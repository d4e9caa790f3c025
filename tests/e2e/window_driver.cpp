// Drives the real application window under Xvfb: the application starts exactly as the product
// does (the entry is compiled in without its main()), and this driver finds the window through GTK,
// runs scripts in the page and checks what it sees.
//
// window_driver <scenario> [<screenshot.png>]
//   window        size, minimum size, theme, icon, page from the embedded assets, drag region,
//                 screenshot
//   bridge        info round trip shown by the page, refusals, events from other threads in order
//   dialog        the folder dialog: one folder, a list, cancelled
//   drop          a drop through the shell's drop path reaches the page and does not navigate
//   xdnd          real pointer input through the X server (XTest): the header moves the window;
//                 drags from another window, one dropped and one that leaves again
//   persist-write stores settings and quits through the window
//   persist-read  finds the settings again
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "runtime.hpp"

namespace velmora {
[[noreturn]] void start_application();
}

namespace {

using Done = std::function<void()>;
using Step = std::function<void(Done)>;
using Result = std::function<void(const std::string&)>;

std::string scenario;
std::string screenshot_path;
GtkWindow* window = nullptr;
WebKitWebView* view = nullptr;
shell::detail::WindowState* state = nullptr;
int failures = 0;

void check(bool ok, const std::string& what) {
  std::fprintf(ok ? stdout : stderr, "%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  if (!ok) ++failures;
}

[[noreturn]] void finish() {
  std::fprintf(stdout, "%s: %d failure(s)\n", scenario.c_str(), failures);
  std::fflush(nullptr);
  std::_Exit(failures == 0 ? 0 : 1);
}

// Runs `body` as an async function in the page and hands over its JSON result ("ERR:<message>"
// when it throws).
void js(const std::string& body, Result next) {
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Result> next(static_cast<Result*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = std::string("ERR:") + (error != nullptr ? error->message : "?");
          if (error != nullptr) g_error_free(error);
          (*next)(message);
          return;
        }
        gchar* json = jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "undefined";
        g_free(json);
        g_object_unref(value);
        (*next)(text);
      },
      new Result(std::move(next)));
}

// Polls `condition` (a script returning true or false) until it holds or `tries` run out.
void wait_for(const std::string& condition, int tries, std::function<void(bool)> next) {
  js("return !!(" + condition + ");", [=](const std::string& result) {
    if (result == "true") return next(true);
    if (tries <= 0) return next(false);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 100,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>([=] { wait_for(condition, tries - 1, next); }),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  });
}

void after_ms(int ms, Done next) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        (*static_cast<Done*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Done(std::move(next)), [](gpointer data) { delete static_cast<Done*>(data); });
}

void run(std::vector<Step> steps, std::size_t i = 0) {
  if (i == steps.size()) finish();
  Step step = steps[i];
  step([steps = std::move(steps), i] { run(steps, i + 1); });
}

// A step that runs `body` and checks its JSON result against `expected`.
Step expect_js(std::string what, std::string body, std::string expected) {
  return [=](Done done) {
    js(body, [=](const std::string& result) {
      // Compared as JSON values: the page's key order is not the point.
      auto got = nlohmann::json::parse(result, nullptr, false);
      auto want = nlohmann::json::parse(expected, nullptr, false);
      check(!got.is_discarded() && got == want, what + " (got " + result + ")");
      done();
    });
  };
}

Step expect_eventually(std::string what, std::string condition) {
  return [=](Done done) {
    wait_for(condition, 100, [=](bool ok) {
      check(ok, what);
      done();
    });
  };
}

// The page's call rejected with exactly `error`.
Step expect_rejection(std::string what, std::string call, std::string error) {
  return expect_js(what, "try { await " + call + "; return 'resolved'; } catch (e) { return e; }",
                   nlohmann::json(error).dump());
}

std::pair<int, int> window_size() {
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  return {w, h};
}

std::vector<Step> window_steps() {
  return {
      [](Done done) {
        auto [w, h] = window_size();
        check(w == 560 && h == 840,
              "opens at 560 x 840 (" + std::to_string(w) + " x " + std::to_string(h) + ")");
        check(std::string(gtk_window_get_title(window)) == "VELMORA", "title VELMORA");
        check(gtk_window_get_resizable(window), "resizable");
        GdkPixbuf* icon = gtk_window_get_icon(window);
        check(icon != nullptr && gdk_pixbuf_get_width(icon) == 32 &&
                  gdk_pixbuf_get_height(icon) == 32,
              "window icon 32 x 32");
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        check(dark, "dark theme preferred");
        GdkRGBA bg{};
        webkit_web_view_get_background_color(view, &bg);
        check(bg.red == 0 && bg.green == 0 && bg.blue == 0 && bg.alpha == 1,
              "black web view background");
        gtk_window_resize(window, 300, 300);
        after_ms(700, done);
      },
      [](Done done) {
        auto [w, h] = window_size();
        check(w >= 560 && h >= 840,
              "refuses to become smaller (" + std::to_string(w) + " x " + std::to_string(h) + ")");
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
        check(g != nullptr && gdk_window_get_width(g) >= 560 && gdk_window_get_height(g) >= 840,
              "X window not smaller");
        gtk_window_resize(window, 700, 900);
        after_ms(700, done);
      },
      [](Done done) {
        auto [w, h] = window_size();
        check(w == 700 && h == 900,
              "can be made larger (" + std::to_string(w) + " x " + std::to_string(h) + ")");
        gtk_window_resize(window, 560, 840);
        after_ms(500, done);
      },
      expect_js("page served from the shell's scheme", "return location.href;",
                "\"shell://localhost/index.html\""),
      [](Done done) {
        auto logo = state->runtime->context().assets.get("/logo.png");
        expect_js(
            "logo served from the embedded assets",
            "const r = await fetch('logo.png'); return [r.ok, (await r.arrayBuffer()).byteLength];",
            "[true," + std::to_string(logo ? logo->size() : 0) + "]")(done);
      },
      expect_js("unknown asset is not served",
                "try { const r = await fetch('missing.png'); return r.ok; } catch (e) { return "
                "'failed'; }",
                "\"failed\""),
      expect_js("global object offers the five operations",
                "const S = window.__SHELL__; return [typeof S.core.invoke, typeof S.event.listen, "
                "typeof S.webview.getCurrentWebview().onDragDropEvent, typeof S.dialog.open, "
                "typeof S.opener.openUrl];",
                R"(["function","function","function","function","function"])"),
      expect_js("window queries",
                "const S = window.__SHELL__; return [await S.core.invoke('plugin:window|theme'), "
                "await S.core.invoke('plugin:window|title'), await "
                "S.core.invoke('plugin:window|inner_size'), "
                "await S.core.invoke('plugin:app|version')];",
                R"(["dark","VELMORA",{"height":840,"width":560},"1.2.1"])"),
      // The drag region: a press calls start_dragging, a double click internal_toggle_maximize.
      expect_js(
          "drag region calls",
          "const port = window.webkit.messageHandlers.shell; const post = "
          "port.postMessage.bind(port); "
          "const seen = []; port.postMessage = (m) => { seen.push(JSON.parse(m).cmd); return "
          "post(m); }; "
          "const el = document.createElement('div'); el.setAttribute('data-shell-drag-region', "
          "''); "
          "const child = document.createElement('span'); el.append(child); "
          "document.body.append(el); "
          "el.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0, detail: 1})); "
          "child.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0, detail: "
          "1})); "
          "el.dispatchEvent(new MouseEvent('dblclick', {bubbles: true, button: 0, detail: 2})); "
          "el.remove(); port.postMessage = post; "
          "return seen.filter((c) => c.startsWith('plugin:window|'));",
          R"(["plugin:window|start_dragging","plugin:window|internal_toggle_maximize"])"),
      [](Done done) { after_ms(500, done); },
      [](Done done) {
        // The screenshot for review, taken from the X window (decorations included).
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
        GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(g, 0, 0, gdk_window_get_width(g), gdk_window_get_height(g));
        bool saved = shot != nullptr &&
                     gdk_pixbuf_save(shot, screenshot_path.c_str(), "png", nullptr, nullptr);
        check(saved, "screenshot written to " + screenshot_path);
        if (shot != nullptr) {
          // Black behind the page: the pixel in the middle of the lower window edge area.
          int x = gdk_pixbuf_get_width(shot) / 2, y = gdk_pixbuf_get_height(shot) - 60;
          const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                            x * gdk_pixbuf_get_n_channels(shot);
          check(p[0] < 16 && p[1] < 16 && p[2] < 16, "dark page background in the screenshot");
          g_object_unref(shot);
        }
        done();
      },
  };
}

// ---- Folder dialogs ----

GtkFileChooser* find_chooser() {
  GtkFileChooser* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_FILE_CHOOSER(l->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

// Opens the page's folder dialog with `options`, answers it in the dialog (a folder or cancel)
// and checks what the page receives.
std::vector<Step> dialog_round(std::string options, bool multiple, bool accept) {
  std::string folder = std::string(g_get_home_dir()) + "/Musik Ordner";
  g_mkdir_with_parents(folder.c_str(), 0700);
  std::string expected = !accept    ? "null"
                         : multiple ? nlohmann::json::array({folder}).dump()
                                    : nlohmann::json(folder).dump();
  return {
      expect_js("open the folder dialog",
                "window.__picked = 'pending'; __SHELL__.dialog.open(" + options +
                    ").then((r) => { window.__picked = r; }, (e) => { window.__picked = 'error: ' "
                    "+ e; }); return true;",
                "true"),
      [=](Done done) {
        after_ms(500, [=] {
          GtkFileChooser* chooser = find_chooser();
          check(chooser != nullptr, "a file chooser is shown");
          if (chooser == nullptr) return done();
          GtkWindow* dialog = GTK_WINDOW(chooser);
          check(std::string(gtk_window_get_title(dialog)) == "Zielordner wählen", "dialog title");
          check(gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                "folders only");
          check(gtk_file_chooser_get_select_multiple(chooser) == multiple,
                "one or several as asked");
          check(gtk_window_get_modal(dialog) && gtk_window_get_transient_for(dialog) == window,
                "modal to the window");
          if (accept) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
          after_ms(400, [=] {
            gtk_dialog_response(GTK_DIALOG(chooser),
                                accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
            done();
          });
        });
      },
      expect_eventually("the dialog answered", "window.__picked !== 'pending'"),
      expect_js(std::string("the page receives ") +
                    (accept ? multiple ? "a list" : "the folder" : "null"),
                "return window.__picked;", expected),
  };
}

std::vector<Step> bridge_steps() {
  return {
      expect_js("info answers",
                "const i = await __SHELL__.core.invoke('info'); "
                "return [Object.keys(i), i.version, Number.isInteger(i.cores) && i.cores > 0];",
                R"([["cores","ffmpeg","site","version"],"1.2.1",true])"),
      expect_eventually("the page shows the info answer",
                        "document.body.innerText.includes('v1.2.1')"),
      expect_js("ffmpeg beside the executable reports its version",
                "const i = await __SHELL__.core.invoke('info'); return i.ffmpeg !== '?' && "
                "i.ffmpeg.length > 0;",
                "true"),
      expect_rejection("refused plug-in call",
                       "__SHELL__.core.invoke('plugin:window|set_title', {title: 'x'})",
                       "Command plugin:window|set_title not allowed by ACL"),
      expect_rejection("refused open_path",
                       "__SHELL__.core.invoke('plugin:opener|open_path', {path: '/tmp'})",
                       "Command plugin:opener|open_path not allowed by ACL"),
      expect_rejection("URL outside the patterns", "__SHELL__.opener.openUrl('file:///etc/passwd')",
                       "Not allowed to open url file:///etc/passwd"),
      expect_rejection("URL in capitals", "__SHELL__.opener.openUrl('HTTPS://velmora.example/')",
                       "Not allowed to open url HTTPS://velmora.example/"),
      expect_rejection("unknown command", "__SHELL__.core.invoke('nope')",
                       "command nope not found"),
      expect_rejection("letter case counts", "__SHELL__.core.invoke('Info')",
                       "command Info not found"),
      expect_js("cancel answers null", "return await __SHELL__.core.invoke('cancel');", "null"),
      expect_js(
          "listen to a test event",
          "window.__seq = []; window.__unlisten = await __SHELL__.event.listen('seq', "
          "(e) => window.__seq.push([e.event, e.payload.n])); return typeof window.__unlisten;",
          "\"function\""),
      [](Done done) {
        // Events from two other threads: each thread's events arrive in its order.
        shell::AppHandle app = state->runtime->app();
        std::thread a([app] {
          for (int n = 0; n < 300; ++n) app.emit("seq", {{"n", n}});
        });
        std::thread b([app] {
          for (int n = 1000; n < 1300; ++n) app.emit("seq", {{"n", n}});
        });
        a.join();
        b.join();
        done();
      },
      expect_eventually("all 600 events arrived", "window.__seq.length === 600"),
      expect_js("in order per thread",
                "const a = window.__seq.filter((e) => e[1] < 1000).map((e) => e[1]); "
                "const b = window.__seq.filter((e) => e[1] >= 1000).map((e) => e[1]); "
                "const sorted = (l) => l.every((v, i) => i === 0 || l[i - 1] < v); "
                "return [a.length, b.length, sorted(a), sorted(b), window.__seq[0][0]];",
                R"([300,300,true,true,"seq"])"),
      expect_js("page emit reaches its own listener",
                "await __SHELL__.event.emit('seq', {n: 5000}); "
                "await new Promise((r) => setTimeout(r, 300)); return "
                "window.__seq[window.__seq.length - 1][1];",
                "5000"),
      expect_js("unlisten stops delivery",
                "await window.__unlisten(); const n = window.__seq.length; await "
                "__SHELL__.event.emit('seq', {n: 1}); "
                "await new Promise((r) => setTimeout(r, 300)); return window.__seq.length === n;",
                "true"),
  };
}

std::vector<Step> drop_steps() {
  return {
      [](Done done) {
        check(gtk_drag_dest_get_target_list(GTK_WIDGET(view)) == nullptr,
              "the web view has no drop target of its own");
        GtkTargetList* list = gtk_drag_dest_get_target_list(state->container);
        check(list != nullptr && gtk_target_list_find(
                                     list, gdk_atom_intern_static_string("text/uri-list"), nullptr),
              "the container takes text/uri-list");
        done();
      },
      expect_js("subscribe to drag-and-drop reports",
                "window.__drops = []; await __SHELL__.webview.getCurrentWebview().onDragDropEvent("
                "(e) => window.__drops.push(e)); return true;",
                "true"),
      [](Done done) {
        // The same path the container's drag signals take.
        auto paths = shell::detail::uri_list_paths(
            "file:///tmp/Musik/A%20B.flac\r\nfile:///tmp/%C3%84lbum\r\n");
        shell::detail::drag_enter(*state, paths, 120, 200);
        shell::detail::drag_over(*state, 130, 210);
        shell::detail::drag_drop(*state, paths, 130, 210);
        shell::detail::drag_enter(*state, paths, 10, 10);
        shell::detail::drag_leave(*state);
        done();
      },
      expect_eventually("five reports arrived", "window.__drops.length === 5"),
      expect_js(
          "reports carry type, paths and position",
          "return window.__drops.map((e) => [e.event, e.payload]);",
          R"([["shell://drag-enter",{"paths":["/tmp/Musik/A B.flac","/tmp/Älbum"],"position":{"x":120,"y":200},"type":"enter"}],)"
          R"(["shell://drag-over",{"position":{"x":130,"y":210},"type":"over"}],)"
          R"(["shell://drag-drop",{"paths":["/tmp/Musik/A B.flac","/tmp/Älbum"],"position":{"x":130,"y":210},"type":"drop"}],)"
          R"(["shell://drag-enter",{"paths":["/tmp/Musik/A B.flac","/tmp/Älbum"],"position":{"x":10,"y":10},"type":"enter"}],)"
          R"(["shell://drag-leave",{"type":"leave"}]])"),
      [](Done done) { after_ms(500, done); },
      expect_js("the page did not navigate", "return location.href;",
                "\"shell://localhost/index.html\""),
      [](Done done) {
        // Navigation anywhere else is refused, also when the page asks for it.
        webkit_web_view_load_uri(view, "file:///tmp/Musik/A%20B.flac");
        after_ms(800, done);
      },
      [](Done done) {
        const char* uri = webkit_web_view_get_uri(view);
        check(uri != nullptr && std::string(uri) == "shell://localhost/index.html",
              "no navigation to a file");
        done();
      },
  };
}

// ---- Real drags through the X server ----

GtkWidget* source_window = nullptr;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  const gchar* uris[] = {"file:///tmp/Musik/A%20B.flac", "file:///tmp/%C3%84lbum", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

void make_source_window() {
  source_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(source_window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(source_window), 120, 120);
  gtk_window_move(GTK_WINDOW(source_window), 800, 100);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source_window), box);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  gtk_widget_show_all(source_window);
}

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// A step that waits (up to ten seconds) until `condition` holds in the driver itself.
Step until(std::string what, std::function<bool()> condition, int tries = 200) {
  return [=](Done done) {
    if (condition()) return done();
    if (tries <= 0) {
      check(false, what);
      return done();
    }
    after_ms(50, [=] { until(what, condition, tries - 1)(done); });
  };
}

Step pointer_to(int x, int y) {
  return [=](Done done) {
    XTestFakeMotionEvent(xdisplay(), -1, x, y, CurrentTime);
    XFlush(xdisplay());
    after_ms(40, done);
  };
}

Step button(bool press) {
  return [=](Done done) {
    XTestFakeButtonEvent(xdisplay(), 1, press ? True : False, CurrentTime);
    XFlush(xdisplay());
    after_ms(150, done);
  };
}

// Press on the source window, move along a line onto `to`, then (if `back`) out again.
std::vector<Step> drag_path(int tx, int ty, bool back) {
  std::vector<Step> steps{pointer_to(860, 160), button(true)};
  for (int i = 1; i <= 12; ++i)
    steps.push_back(pointer_to(860 + (tx - 860) * i / 12, 160 + (ty - 160) * i / 12));
  if (back) {
    for (int i = 1; i <= 6; ++i)
      steps.push_back(pointer_to(tx + (860 - tx) * i / 6, ty + (160 - ty) * i / 6));
  }
  steps.push_back(button(false));
  steps.push_back([](Done done) { after_ms(600, done); });
  return steps;
}

std::pair<int, int> window_origin() {
  int x = 0, y = 0;
  gdk_window_get_root_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
  return {x, y};
}

std::vector<Step> xdnd_steps() {
  static std::pair<int, int> origin;
  static guint32 press_before = 0;
  std::vector<Step> steps{
      // A press on the page header moves the window (no window manager runs: GTK moves it itself).
      [](Done done) {
        origin = window_origin();
        press_before = state->press_time;
        done();
      },
      pointer_to(150, 30),
      button(true),
      // Moves only once the page's start_dragging call has taken the press (slow machines).
      until("the page started the window drag",
            [] { return state->press_time != press_before && !state->pressed; }),
  };
  for (int i = 1; i <= 10; ++i) steps.push_back(pointer_to(150 + 12 * i, 30 + 9 * i));
  steps.push_back(button(false));
  steps.push_back([](Done done) {
    auto [x, y] = window_origin();
    check(x - origin.first == 120 && y - origin.second == 90,
          "dragging the header moved the window by (120, 90): (" +
              std::to_string(x - origin.first) + ", " + std::to_string(y - origin.second) + ")");
    gtk_window_move(window, origin.first, origin.second);
    after_ms(400, done);
  });
  std::vector<Step> more{
      [](Done done) {
        int event = 0, error = 0, major = 0, minor = 0;
        check(XTestQueryExtension(xdisplay(), &event, &error, &major, &minor), "XTest available");
        make_source_window();
        done();
      },
      until("the drag source window is shown",
            [] {
              GdkWindow* g = gtk_widget_get_window(source_window);
              return g != nullptr && gdk_window_is_viewable(g);
            }),
      [](Done done) { after_ms(300, done); },
      expect_js("subscribe to drag-and-drop reports",
                "window.__drops = []; await __SHELL__.webview.getCurrentWebview().onDragDropEvent("
                "(e) => window.__drops.push(e.payload)); return true;",
                "true"),
  };
  for (auto& s : more) steps.push_back(s);
  for (auto& s : drag_path(280, 420, false)) steps.push_back(s);
  steps.push_back(
      expect_eventually("a drop arrived", "window.__drops.some((d) => d.type === 'drop')"));
  steps.push_back(expect_js(
      "dropped: enter with paths, overs, drop with paths, no leave",
      "const d = window.__drops; const types = [...new Set(d.map((x) => x.type))]; "
      "const enter = d.find((x) => x.type === 'enter'); const drop = d.find((x) => x.type === "
      "'drop'); "
      "return [types, enter.paths, drop.paths, d[0].type, d[d.length - 1].type, "
      "typeof drop.position.x === 'number' && drop.position.x > 100 && drop.position.y > 100];",
      R"([["enter","over","drop"],["/tmp/Musik/A B.flac","/tmp/Älbum"],["/tmp/Musik/A B.flac","/tmp/Älbum"],"enter","drop",true])"));
  steps.push_back(expect_js("the page did not navigate", "return location.href;",
                            "\"shell://localhost/index.html\""));
  steps.push_back(expect_js("clear", "window.__drops = []; return true;", "true"));
  for (auto& s : drag_path(280, 420, true)) steps.push_back(s);
  steps.push_back(
      expect_eventually("a leave arrived", "window.__drops.some((d) => d.type === 'leave')"));
  steps.push_back(
      expect_js("left again: enter with paths, then leave, no drop",
                "const d = window.__drops; return [d[0].type, d[0].paths, d[d.length - 1].type, "
                "d.some((x) => x.type === 'drop'), 'position' in d[d.length - 1]];",
                R"(["enter",["/tmp/Musik/A B.flac","/tmp/Älbum"],"leave",false,false])"));
  steps.push_back(expect_js("still the embedded page", "return location.href;",
                            "\"shell://localhost/index.html\""));
  return steps;
}

std::vector<Step> persist_write_steps() {
  return {
      expect_js("store settings",
                "localStorage.setItem('vlm', JSON.stringify({lufs: -14, marker: 'persist'})); "
                "return localStorage.getItem('vlm');",
                R"("{\"lufs\":-14,\"marker\":\"persist\"}")"),
      [](Done) {
        // Quit as the user does; the process must end by itself with status 0.
        if (failures != 0) finish();
        gtk_window_close(window);
      },
  };
}

std::vector<Step> persist_read_steps() {
  return {
      expect_js("settings survived the restart",
                "const s = JSON.parse(localStorage.getItem('vlm') || '{}'); "
                "return [s.lufs, s.marker];",
                R"([-14,"persist"])"),
  };
}

void start_scenario() {
  std::vector<Step> steps;
  if (scenario == "window")
    steps = window_steps();
  else if (scenario == "bridge")
    steps = bridge_steps();
  else if (scenario == "drop")
    steps = drop_steps();
  else if (scenario == "xdnd")
    steps = xdnd_steps();
  else if (scenario == "dialog") {
    const char* title = "'Zielordner wählen'";
    for (auto [multiple, accept] :
         {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}}) {
      auto round = dialog_round(std::string("{directory: true, multiple: ") +
                                    (multiple ? "true" : "false") + ", title: " + title + "}",
                                multiple, accept);
      steps.insert(steps.end(), round.begin(), round.end());
    }
  } else if (scenario == "persist-write")
    steps = persist_write_steps();
  else if (scenario == "persist-read")
    steps = persist_read_steps();
  else {
    check(false, "unknown scenario " + scenario);
    finish();
  }
  run(std::move(steps));
}

void find_view(GtkWidget* widget, gpointer) {
  if (WEBKIT_IS_WEB_VIEW(widget)) view = WEBKIT_WEB_VIEW(widget);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), find_view, nullptr);
}

gboolean poll_window(gpointer) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && title != nullptr &&
        std::string(title) == "VELMORA")
      window = w;
  }
  g_list_free(toplevels);
  if (window == nullptr) return G_SOURCE_CONTINUE;
  find_view(GTK_WIDGET(window), nullptr);
  if (view == nullptr) return G_SOURCE_CONTINUE;
  GtkWidget* container = gtk_widget_get_parent(GTK_WIDGET(view));
  state = static_cast<shell::detail::WindowState*>(
      g_object_get_data(G_OBJECT(container), "shell-window-state"));
  check(state != nullptr && state->label == "main", "window labelled main");
  wait_for("document.readyState === 'complete' && window.__SHELL__", 150, [](bool ready) {
    check(ready, "page loaded with the global object");
    if (!ready) finish();
    start_scenario();
  });
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_driver <scenario> [<screenshot.png>]\n");
    return 2;
  }
  scenario = argv[1];
  screenshot_path = argc > 2 ? argv[2] : "window.png";
  g_timeout_add(100, poll_window, nullptr);
  g_timeout_add_seconds(
      50,
      [](gpointer) -> gboolean {
        check(false, "timed out");
        finish();
      },
      nullptr);
  velmora::start_application();
}
