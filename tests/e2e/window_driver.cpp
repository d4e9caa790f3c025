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
//   batch         songs of several formats and a broken file dropped as a folder: the progress
//                 list, the counter and the outputs
//   batch-again   the same folder again (skipped) with a single song queued behind it, then
//                 nothing new at all; the outputs stay untouched
//   bench <folder> drops the folder and reports, as one JSON line, the batch's wall clock and the
//                 CPU time of the window process, its ffmpeg children, WebKit's processes and the
//                 X server (bench/run-benchmark compares it with the headless harness)
//   cards         (driver built against the local test site) update, advertisement and notice
//                 cards from the site's feed; closing, the option off and on
//   navigation    the page can neither navigate to nor frame a remote http or https page, nor open
//                 a window (window.open, target=_blank); pages of a local server that the page
//                 does reach show that the refusal is the shell's, not the network's; the shell's
//                 scheme serves only its own host
//   latin1        a folder and a song whose names are Latin-1 bytes, not UTF-8: dragged through
//                 the X server, then picked in the folder dialogs with a Latin-1 target folder;
//                 both batches process the song and write its output under the exact bytes
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <glib/gstdio.h>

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

Step expect_eventually(std::string what, std::string condition, int tries = 100) {
  return [=](Done done) {
    wait_for(condition, tries, [=](bool ok) {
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

// The screenshot for review, taken from the X window (decorations included) and written to
// `path`; the caller owns the returned image (null when it could not be taken).
GdkPixbuf* take_screenshot(const std::string& path) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(g, 0, 0, gdk_window_get_width(g), gdk_window_get_height(g));
  bool saved = shot != nullptr && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  check(saved, "screenshot written to " + path);
  return shot;
}

// The colour on screen at a point of the page (CSS pixels of the viewport; scale 1 under Xvfb),
// as 0xRRGGBB, or -1 when it cannot be read.
long pixel_at(double x, double y) {
  int wx = 0, wy = 0;
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), static_cast<int>(x),
                                        static_cast<int>(y), &wx, &wy))
    return -1;
  GdkPixbuf* p =
      gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(window)), wx, wy, 1, 1);
  if (p == nullptr) return -1;
  const guchar* c = gdk_pixbuf_get_pixels(p);
  long rgb = (long{c[0]} << 16) | (long{c[1]} << 8) | long{c[2]};
  g_object_unref(p);
  return rgb;
}

bool near_colour(long got, long want) {
  if (got < 0) return false;
  for (int shift : {0, 8, 16}) {
    if (std::abs(((got >> shift) & 0xff) - ((want >> shift) & 0xff)) > 6) return false;
  }
  return true;
}

// Waits until the screen shows `rgb` at the point that `point_js` names ([x, y]): the screen
// follows the page's DOM with a delay, and a screenshot should show what the DOM says.
Step expect_pixel(std::string what, std::string point_js, long rgb, int tries = 60) {
  return [=](Done done) {
    js(point_js, [=](const std::string& result) {
      auto point = nlohmann::json::parse(result, nullptr, false);
      long got = -1;
      if (point.is_array() && point.size() == 2 && point[0].is_number() && point[1].is_number())
        got = pixel_at(point[0].get<double>(), point[1].get<double>());
      if (near_colour(got, rgb) || tries <= 0) {
        char text[64];
        std::snprintf(text, sizeof text, " (#%06lx, expected #%06lx)", got, rgb);
        check(near_colour(got, rgb), what + text);
        return done();
      }
      after_ms(100, [=] { expect_pixel(what, point_js, rgb, tries - 1)(done); });
    });
  };
}

// A screenshot beside the scenario's own, named `<shot>-<name>.png`, after the page settled.
Step screenshot(std::string name) {
  return [=](Done done) {
    after_ms(400, [=] {
      std::string path = screenshot_path;
      if (path.ends_with(".png")) path.resize(path.size() - 4);
      GdkPixbuf* shot = take_screenshot(path + "-" + name + ".png");
      if (shot != nullptr) g_object_unref(shot);
      done();
    });
  };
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
        check(webkit_settings_get_hardware_acceleration_policy(
                  webkit_web_view_get_settings(view)) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
              "the page is painted without GL compositing");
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
                R"(["dark","VELMORA",{"height":840,"width":560},")" VELMORA_TEST_VERSION R"("])"),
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
        GdkPixbuf* shot = take_screenshot(screenshot_path);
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
                R"([["cores","ffmpeg","site","version"],")" VELMORA_TEST_VERSION R"(",true])"),
      expect_eventually("the page shows the info answer",
                        "document.body.innerText.includes('v" VELMORA_TEST_VERSION "')"),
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
            "file:///tmp/Musik/A%20B.flac\r\nfile:///tmp/%C3%84lbum\r\nfile:///tmp/M%FCsik\r\n");
        shell::detail::drag_enter(*state, paths, 120, 200);
        shell::detail::drag_over(*state, 130, 210);
        shell::detail::drag_drop(*state, paths, 130, 210);
        shell::detail::drag_enter(*state, paths, 10, 10);
        shell::detail::drag_leave(*state);
        done();
      },
      expect_eventually("five reports arrived", "window.__drops.length === 5"),
      // A name in Latin-1 bytes reaches the page in its text form: 0xFC as U+0000 "fc".
      expect_js(
          "reports carry type, paths and position",
          "return window.__drops.map((e) => [e.event, e.payload]);",
          R"([["shell://drag-enter",{"paths":["/tmp/Musik/A B.flac","/tmp/Älbum","/tmp/M\u0000fcsik"],"position":{"x":120,"y":200},"type":"enter"}],)"
          R"(["shell://drag-over",{"position":{"x":130,"y":210},"type":"over"}],)"
          R"(["shell://drag-drop",{"paths":["/tmp/Musik/A B.flac","/tmp/Älbum","/tmp/M\u0000fcsik"],"position":{"x":130,"y":210},"type":"drop"}],)"
          R"(["shell://drag-enter",{"paths":["/tmp/Musik/A B.flac","/tmp/Älbum","/tmp/M\u0000fcsik"],"position":{"x":10,"y":10},"type":"enter"}],)"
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

// What the drag source offers.
std::vector<std::string> source_uris = {"file:///tmp/Musik/A%20B.flac", "file:///tmp/%C3%84lbum"};

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::vector<gchar*> uris;
  for (const auto& u : source_uris) uris.push_back(const_cast<gchar*>(u.c_str()));
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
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

// Shows the window that drags are started from and waits until it can be used.
std::vector<Step> show_source_window() {
  return {
      [](Done done) {
        make_source_window();
        done();
      },
      until("the drag source window is shown",
            [] {
              GdkWindow* g = gtk_widget_get_window(source_window);
              return g != nullptr && gdk_window_is_viewable(g);
            }),
      [](Done done) { after_ms(300, done); },
  };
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
  steps.push_back([](Done done) {
    int event = 0, error = 0, major = 0, minor = 0;
    check(XTestQueryExtension(xdisplay(), &event, &error, &major, &minor), "XTest available");
    done();
  });
  for (auto& s : show_source_window()) steps.push_back(s);
  std::vector<Step> more{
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

// ---- The page at work: batches of real songs and the notice cards of a local site ----

// Runs a helper program (an argument vector, no shell) and tells whether it ended with status 0.
// Its standard output goes to `out` when given, else to the test log like its error output.
bool run_helper(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<gchar*> argv;
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar* child_out = nullptr;
  gchar* child_err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &child_out,
                    &child_err, &status, &error)) {
    std::fprintf(stderr, "cannot run %s: %s\n", args[0].c_str(), error->message);
    g_error_free(error);
    return false;
  }
  if (out != nullptr)
    *out = child_out;
  else
    std::fputs(child_out, stdout);
  std::fputs(child_err, stderr);
  g_free(child_out);
  g_free(child_err);
  return g_spawn_check_wait_status(status, nullptr);
}

std::string music_dir() { return std::string(g_get_home_dir()) + "/Musik"; }
std::string songs_dir() { return music_dir() + "/Songs"; }
std::string single_song() { return music_dir() + "/Einzeln/Solo.opus"; }

std::vector<std::string> songs_helper(std::string command, std::string dir) {
  return {E2E_PYTHON, E2E_SONGS, std::move(command), std::move(dir), E2E_FFMPEG, E2E_FFPROBE};
}

Step helper_step(std::string what, std::vector<std::string> args) {
  return [=](Done done) {
    check(run_helper(args), what);
    done();
  };
}

// Records in the page every text the counter takes (also several within one task), and the
// payloads of start and end.
Step record_progress() {
  return expect_js("record the counter and the batch events",
                   "const count = document.getElementById('count'); "
                   "window.__seen = {counts: [], starts: [], ends: []}; "
                   "new MutationObserver((records) => { for (const r of records) for (const n of "
                   "r.addedNodes) __seen.counts.push(n.textContent); }).observe(count, {childList: "
                   "true}); "
                   "await __SHELL__.event.listen('start', (e) => __seen.starts.push(e.payload)); "
                   "await __SHELL__.event.listen('end', (e) => __seen.ends.push(e.payload)); "
                   "return [count.textContent, document.querySelectorAll('#list > div').length];",
                   R"(["Bereit",0])");
}

// A drop through the same path the container's drag signals take.
Step drop(std::vector<std::string> paths) {
  return [=](Done done) {
    shell::detail::drag_enter(*state, paths, 200, 300);
    shell::detail::drag_over(*state, 210, 310);
    shell::detail::drag_drop(*state, paths, 210, 310);
    done();
  };
}

// Waits until `n` batches have ended and the queue is idle again ("Abbrechen" hidden).
Step batches_ended(std::size_t n) {
  return expect_eventually(std::to_string(n) + " batch(es) ended and the queue is idle",
                           "window.__seen.ends.length >= " + std::to_string(n) +
                               " && document.getElementById('cancel').hidden",
                           400);
}

// The rows of the progress list by name: class, icon, name, and the info cell as a pattern match
// ("measure" info for none, the result line for "done", any message for "error").
const char* rows_js =
    "return [...document.querySelectorAll('#list > div')].map((r) => [r.className, "
    "r.children[0].textContent, r.children[1].textContent, r.className === 'done' ? "
    "/^-\\d+\\.\\d → -9\\.5 LUFS \\(\\+\\d+\\.\\d dB\\)$/.test(r.children[2].textContent) : "
    "r.children[2].textContent.length > 0]).sort((a, b) => (a[2] < b[2] ? -1 : 1));";

// The right end of the progress bar: its fill when full, else its track.
const char* bar_end_js =
    "const r = document.getElementById('bar').getBoundingClientRect(); "
    "return [r.right - 2, r.top + r.height / 2];";

std::vector<Step> batch_steps() {
  return {
      helper_step("songs made (mp3, flac, wav, m4a, ogg, one in a sub-folder, one broken)",
                  songs_helper("make", songs_dir())),
      record_progress(),
      drop({songs_dir()}),
      batches_ended(1),
      expect_js("one row per file: six done, the broken one failed", rows_js,
                R"([["done","✓","01 Morgen.mp3",true],["done","✓","02 Mittag.flac",true],)"
                R"(["done","✓","03 Abend.wav",true],["done","✓","04 Nacht.m4a",true],)"
                R"(["done","✓","05 Dämmerung.ogg",true],["done","✓","06 Zugabe.flac",true],)"
                R"(["error","✕","bad.wav",true]])"),
      expect_js("the summary in the counter, the bar full",
                "return [document.getElementById('count').textContent, "
                "document.querySelector('#bar > div').style.width];",
                R"(["✓ 6 verarbeitet · 0 übersprungen · 1 Fehler","100%"])"),
      expect_js("the counter went 0 / 7 … 7 / 7, then the summary",
                "const c = window.__seen.counts; return [c.length, c[0], c[7], c[8]];",
                R"([9,"0 / 7","7 / 7","✓ 6 verarbeitet · 0 übersprungen · 1 Fehler"])"),
      expect_js("the batch's start and end", "return [window.__seen.starts, window.__seen.ends];",
                R"([[{"auto":false,"skipped":0,"total":7}],)"
                R"([{"cancelled":false,"done":6,"errors":1,"skipped":0}]])"),
      expect_pixel("the full bar on screen", bar_end_js, 0xf5f5f7),
      screenshot("done"),
      helper_step("the outputs in Normalised: codec, tags, note, loudness",
                  songs_helper("check", songs_dir())),
  };
}

std::vector<Step> batch_again_steps() {
  static std::string before;
  std::string outputs = songs_dir() + "/Normalised";
  return {
      [outputs](Done done) {
        check(run_helper(songs_helper("snapshot", outputs), &before), "outputs of the first run");
        done();
      },
      record_progress(),
      // The folder again, and at once a single song: it waits for the running batch.
      drop({songs_dir()}),
      drop({single_song()}),
      batches_ended(2),
      expect_js("the folder: six skipped, the broken file failed again; then the single song",
                "return [window.__seen.starts, window.__seen.ends];",
                R"([[{"auto":false,"skipped":6,"total":1},{"auto":false,"skipped":0,"total":1}],)"
                R"([{"cancelled":false,"done":0,"errors":1,"skipped":6},)"
                R"({"cancelled":false,"done":1,"errors":0,"skipped":0}]])"),
      expect_js("one batch after the other", "return window.__seen.counts;",
                R"(["0 / 1","1 / 1","✓ 0 verarbeitet · 6 übersprungen · 1 Fehler",)"
                R"("0 / 1","1 / 1","✓ 1 verarbeitet · 0 übersprungen · 0 Fehler"])"),
      expect_js("the list shows the last batch", rows_js, R"([["done","✓","Solo.opus",true]])"),
      screenshot("queued"),
      [](Done done) {
        check(g_remove((songs_dir() + "/bad.wav").c_str()) == 0, "broken file removed");
        done();
      },
      drop({songs_dir()}),
      batches_ended(3),
      expect_js("nothing new: the start text, then the summary with all skipped",
                "return [window.__seen.counts.slice(6), window.__seen.starts[2], "
                "document.querySelectorAll('#list > div').length, "
                "document.querySelector('#bar > div').style.width];",
                R"x([["Nichts Neues (6 bereits verarbeitet)",)x"
                R"x("✓ 0 verarbeitet · 6 übersprungen · 0 Fehler"],)x"
                R"x({"auto":false,"skipped":6,"total":0},0,"0px"])x"),
      expect_pixel("the emptied bar on screen", bar_end_js, 0x1c1c1e),
      screenshot("nothing-new"),
      [outputs](Done done) {
        std::string after;
        check(run_helper(songs_helper("snapshot", outputs), &after) && after == before,
              "the outputs were left untouched");
        done();
      },
      helper_step("the single song's output beside it",
                  songs_helper("check-single", music_dir() + "/Einzeln")),
  };
}

// ---- Navigation, frames and windows ----

// The "remote" pages: an http server on 127.0.0.1 that records every request path, and a port
// that only counts connections (where an https request would go).
std::vector<std::string> served;
int https_connections = 0;

void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
  served.emplace_back(path);
  static const char body[] = "<!doctype html><title>remote</title><p>remote page</p>";
  soup_message_headers_append(soup_server_message_get_response_headers(message),
                              "Access-Control-Allow-Origin", "*");
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, body, sizeof body - 1);
}

// Starts both on 127.0.0.1; gives the http and the https base address.
std::pair<std::string, std::string> start_remote() {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, nullptr, serve, nullptr, nullptr);
  GError* error = nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
  bool listening =
      soup_server_listen(server, any_port, static_cast<SoupServerListenOptions>(0), &error);
  check(listening, "local http server listens");
  GSList* uris = soup_server_get_uris(server);
  int http_port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  GSocketService* counter = g_socket_service_new();
  GSocketAddress* bound = nullptr;
  check(g_socket_listener_add_address(G_SOCKET_LISTENER(counter), any_port, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr),
        "connection counter listens");
  int https_port =
      bound != nullptr ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound)) : 0;
  g_signal_connect(counter, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer) {
                     ++https_connections;
                     return FALSE;
                   }),
                   nullptr);
  g_socket_service_start(counter);
  if (bound != nullptr) g_object_unref(bound);
  g_object_unref(any_port);
  g_object_unref(loopback);
  if (error != nullptr) g_error_free(error);
  return {"http://127.0.0.1:" + std::to_string(http_port),
          "https://127.0.0.1:" + std::to_string(https_port)};
}

// The navigation decisions the web view asked the shell for, as "navigation <uri>" or
// "new-window <uri>": seen at the start of each emission, before any handler decides.
std::vector<std::string> decisions;

gboolean on_decision(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (n < 3) return TRUE;
  auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  decisions.push_back(std::string(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                                      ? "new-window "
                                      : "navigation ") +
                      (uri != nullptr ? uri : ""));
  return TRUE;
}

// Toplevel windows that are shown (the file dialogs' and the application's).
int shown_windows() {
  int n = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
  }
  g_list_free(toplevels);
  return n;
}

// A primary click through the X server at a point of the page (CSS pixels; scale 1 under Xvfb).
Step click_page(int x, int y) {
  return [=](Done done) {
    int wx = 0, wy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), x, y, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &ox, &oy);
    pointer_to(ox + wx, oy + wy)([=] { button(true)([=] { button(false)(done); }); });
  };
}

std::vector<Step> navigation_steps() {
  static std::string http, https;
  static int windows_before = 0;
  std::tie(http, https) = start_remote();
  const std::string page = "\"shell://localhost/index.html\"";
  // The page's ways out, each to its own path on both servers.
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"navigates", "location.href = B + '/nav';"},
      {"frames",
       "const f = document.createElement('iframe'); f.src = B + '/frame'; "
       "document.body.append(f);"},
      {"opens a window", "window.__opened = window.open(B + '/popup');"},
      {"follows a target=_blank link",
       "const a = document.createElement('a'); a.href = B + '/blank'; a.target = '_blank'; "
       "document.body.append(a); a.click();"},
      {"opens a window without an opener", "window.open(B + '/noopener', '_blank', 'noopener');"},
  };
  std::vector<Step> steps{
      [](Done done) {
        windows_before = shown_windows();
        g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                   on_decision, nullptr, nullptr);
        done();
      },
      // Both servers are reachable from the page: what follows is refused by the shell.
      [](Done done) {
        expect_js("the page reaches the http server",
                  "const r = await fetch('" + http +
                      "/reach'); return [r.ok, (await r.text())"
                      ".includes('remote page')];",
                  "[true,true]")(done);
      },
      [](Done done) {
        expect_js("the page reaches the https port (its TLS then fails)",
                  "try { await fetch('" + https +
                      "/reach'); return 'answered'; } catch (e) { "
                      "return 'failed'; }",
                  "\"failed\"")(done);
      },
      until("the https port saw the connection", [] { return https_connections > 0; }),
      // A failed TLS handshake may be tried again; let it settle before counting starts.
      [](Done done) { after_ms(1500, done); },
      [](Done done) {
        check(served == std::vector<std::string>{"/reach"}, "the http server saw only /reach");
        served.clear();
        https_connections = 0;
        done();
      },
  };
  // Each attempt runs from a click on a button of the page, made through the X server, so that
  // the page acts on a user's gesture as it would in use (no popup blocking in the way).
  steps.push_back(expect_js(
      "a button to click",
      "const b = document.createElement('button'); b.id = 'attempt'; b.textContent = 'Los'; "
      "b.style.cssText = 'position:fixed;left:100px;top:300px;width:200px;height:60px;"
      "z-index:99'; b.onclick = () => window.__attempt(); document.body.append(b); return true;",
      "true"));
  for (const auto& [what, script] : attempts) {
    for (bool secure : {false, true}) {
      const std::string name = std::string(secure ? "https: " : "http: ") + "the page " + what;
      const std::string base = secure ? https : http;
      steps.push_back(expect_js(
          name + ": armed",
          "window.__attempt = () => { const B = '" + base + "'; " + script + " }; return true;",
          "true"));
      steps.push_back(click_page(200, 330));
      steps.push_back([](Done done) { after_ms(700, done); });
      steps.push_back(expect_js(name + ": still the embedded page", "return location.href;", page));
      const bool link = what.find("link") != std::string::npos;
      steps.push_back([=](Done done) {
        check(served.empty(), name + ": no request reached the http server");
        // While the policy decides on a link click, WebKit may open a connection ahead (no
        // request follows a refusal); every other way out opens none.
        if (!link)
          check(https_connections == 0, name + ": no connection reached the https port (" +
                                            std::to_string(https_connections) + ")");
        served.clear();
        https_connections = 0;
        done();
      });
    }
  }
  std::vector<Step> rest{
      [](Done done) {
        // The native load of a remote address is refused the same way.
        webkit_web_view_load_uri(view, (http + "/load").c_str());
        after_ms(700, done);
      },
      [=](Done done) {
        const char* uri = webkit_web_view_get_uri(view);
        check(uri != nullptr && "\"" + std::string(uri) + "\"" == page, "no load of a remote page");
        check(served.empty(),
              "no request reached the http server (" + std::to_string(served.size()) + ")");
        check(shown_windows() == windows_before, "no window was opened");
        // Navigations, frames and links were put to the shell's policy (nothing else stopped
        // them first), which refused them. window.open asks for no decision: WebKit would ask
        // the shell for a new web view, which it never makes.
        std::vector<std::string> expected;
        for (const char* what : {"navigation /nav", "navigation /frame", "new-window /blank"}) {
          const std::string_view w(what);
          const auto space = w.find(' ');
          for (const std::string& base : {http, https})
            expected.push_back(std::string(w.substr(0, space + 1)) + base +
                               std::string(w.substr(space + 1)));
        }
        expected.push_back("navigation " + http + "/load");
        std::string seen;
        for (const auto& d : decisions) seen += "\n  " + d;
        check(decisions == expected, "every navigation was put to the shell's policy:" + seen);
        done();
      },
      expect_js("the frames stayed empty and window.open gave nothing",
                "return [[...document.querySelectorAll('iframe')].map((f) => "
                "f.contentWindow.location.href), window.__opened];",
                R"([["about:blank","about:blank"],null])"),
      // The scheme serves its own host only; pictures are loads that no navigation rule covers.
      expect_js("the shell's scheme serves localhost only",
                "const load = (u) => new Promise((r) => { const i = new Image(); "
                "i.onload = () => r('loaded'); i.onerror = () => r('refused'); i.src = u; }); "
                "const hosts = ['localhost', 'otherhost', 'localhost.example', '127.0.0.1', "
                "'localhost:8080']; const out = {}; "
                "for (const h of hosts) out[h] = await load('shell://' + h + '/logo.png'); "
                "return out;",
                R"({"localhost":"loaded","otherhost":"refused","localhost.example":"refused",)"
                R"("127.0.0.1":"refused","localhost:8080":"refused"})"),
      expect_js("the page is the embedded one still", "return location.href;", page),
  };
  for (auto& s : rest) steps.push_back(s);
  return steps;
}

// ---- Names that are not UTF-8 ----

// Folder names in Latin-1 bytes, below the private home folder.
std::string latin1_dir() { return std::string(g_get_home_dir()) + "/Archiv/M\xFCsik"; }
std::string latin1_target() { return std::string(g_get_home_dir()) + "/Ziel \xE4"; }

// The check of the song's output in `out`.
std::vector<std::string> check_latin1(std::string out) {
  return {E2E_PYTHON,     E2E_SONGS,  "check-latin1", latin1_dir(),
          std::move(out), E2E_FFMPEG, E2E_FFPROBE};
}

// Answers the folder dialog that the page has opened with `folder` once it shows.
Step answer_chooser(std::string title, std::string folder) {
  return [=](Done done) {
    until("the folder dialog shows", [] { return find_chooser() != nullptr; })([=] {
      GtkFileChooser* chooser = find_chooser();
      if (chooser == nullptr) return done();
      check(std::string(gtk_window_get_title(GTK_WINDOW(chooser))) == title, "dialog " + title);
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      after_ms(400, [=] {
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        done();
      });
    });
  };
}

std::vector<Step> latin1_steps() {
  const std::string dir = latin1_dir();
  // The song's path as the page sees it in the file events: each byte 0xFC as U+0000 "fc".
  const std::string fc("\0fc", 3);
  const std::string song_form =
      nlohmann::json(std::string(g_get_home_dir()) + "/Archiv/M" + fc + "sik/Lied " + fc + ".mp3")
          .dump();
  const std::string one_done = R"([["done","✓","Lied �.mp3",true]])";
  const std::string summary = R"("✓ 1 verarbeitet · 0 übersprungen · 0 Fehler")";
  char* uri = g_filename_to_uri(dir.c_str(), nullptr, nullptr);
  source_uris = {uri != nullptr ? uri : ""};
  g_free(uri);
  std::vector<Step> steps{
      helper_step("a Latin-1 song in a Latin-1 folder", songs_helper("make-latin1", dir)),
      helper_step("the target folder made", {"/bin/mkdir", "-p", latin1_target()}),
      record_progress(),
      expect_js("record the file events' paths",
                "window.__paths = new Set(); await __SHELL__.event.listen('file', (e) => "
                "__paths.add(e.payload.path)); return true;",
                "true"),
  };
  for (auto& s : show_source_window()) steps.push_back(s);
  // The folder dragged from another window onto the page, through the X server.
  for (auto& s : drag_path(280, 420, false)) steps.push_back(s);
  std::vector<Step> rest{
      batches_ended(1),
      expect_js("dropped: the song processed, shown with U+FFFD", rows_js, one_done),
      expect_js("the summary", "return document.getElementById('count').textContent;", summary),
      expect_js("the file events carry the song's path whole",
                "return [...__paths].length === 1 && __paths.has(" + song_form + ");", "true"),
      helper_step("the output in the folder's Normalised, under its own bytes",
                  check_latin1(dir + "/Normalised")),
      // The folder dialogs: a Latin-1 target folder, then the Latin-1 folder as the source.
      expect_js("change the target", "document.getElementById('targetChange').click(); return 1;",
                "1"),
      answer_chooser("Zielordner wählen", latin1_target()),
      expect_eventually("the target row shows the folder with U+FFFD",
                        "document.getElementById('target').textContent.endsWith('/Ziel �')"),
      expect_js("pick the source",
                "__paths.clear(); document.getElementById('pick').click(); "
                "return 1;",
                "1"),
      answer_chooser("Ordner wählen", dir),
      batches_ended(2),
      expect_js("picked: the song processed again, into the target", rows_js, one_done),
      expect_js("the summary", "return document.getElementById('count').textContent;", summary),
      expect_js("the file events carry the song's path whole",
                "return [...__paths].length === 1 && __paths.has(" + song_form + ");", "true"),
      screenshot("latin1"),
      helper_step("the output in the target folder, under its own bytes",
                  check_latin1(latin1_target() + "/M\xFCsik")),
  };
  for (auto& s : rest) steps.push_back(s);
  return steps;
}

// ---- The batch benchmark: one folder through the window, with the CPU time it cost ----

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

// The notice cards from the local test site (the driver built against it).
std::vector<Step> cards_steps() {
#ifndef E2E_SITE_URL
  check(false, "the cards scenario needs the driver built against the test site");
  return {};
#else
  const char* cards_js =
      "return [...document.querySelectorAll('#notice > .card')].map((c) => { "
      "const q = (s) => c.querySelector(s)?.textContent ?? null; "
      "return [['update', 'ad', 'msg'].find((k) => c.classList.contains(k)), q('.tag span'), "
      "q('.title'), q('.text'), [...c.querySelectorAll('.acts button')].map((b) => "
      "b.textContent), q('.sponsor'), c.classList.contains('on')]; });";
  // The middle of the visible card's left frame.
  const char* card_edge_js =
      "const r = document.querySelector('#notice > .card.on').getBoundingClientRect(); "
      "return [r.left, r.top + r.height / 2];";
  const std::string update =
      R"(["update","UPDATE VERFÜGBAR","Version 9.9.9","Leiser rechnen, lauter hören.",)"
      R"(["Jetzt laden","Was ist neu?"],null,true])";
  const std::string ad =
      R"(["ad","ANZEIGE","Studiokopfhörer","Hört, was ihr mastert.",["Ansehen"],)"
      R"("Werbung von Klangwerk",false])";
  return {
      expect_js("the test build's site address",
                "return (await __SHELL__.core.invoke('info')).site;",
                nlohmann::json(E2E_SITE_URL).dump()),
      expect_eventually("cards from the site's feed",
                        "document.querySelectorAll('#notice > .card').length === 3", 200),
      expect_js(
          "update card first, then the advertisement, then the notice", cards_js,
          "[" + update + "," + ad +
              R"(,["msg","HINWEIS","Wartung am Samstag","Die Seite ist kurz nicht erreichbar.",)"
              R"(["Mehr erfahren"],null,false]])"),
      expect_js("the area is shown with three dots",
                "const n = document.getElementById('notice'); return [getComputedStyle(n).display "
                "!== 'none', n.querySelector('.card.on').getBoundingClientRect().height > 40, "
                "n.querySelectorAll('.dots span').length];",
                "[true,true,3]"),
      expect_pixel("the update card's green frame on screen", card_edge_js, 0x30d158),
      screenshot("update"),
      expect_js("a dot shows the notice",
                "document.querySelectorAll('#notice .dots span')[2].click(); "
                "return document.querySelector('#notice .card.on .title').textContent;",
                "\"Wartung am Samstag\""),
      expect_pixel("the notice's grey frame on screen", card_edge_js, 0x1c1c1e),
      screenshot("notice"),
      expect_js("closing the notice keeps it away",
                "document.querySelector('#notice .card.msg .x').click(); "
                "return [document.querySelectorAll('#notice > .card').length, "
                "JSON.parse(localStorage.getItem('vlm')).dismissed];",
                R"([2,["e2e-wartung"]])"),
      expect_js("turning the option off clears the area",
                "document.getElementById('check').click(); "
                "const n = document.getElementById('notice'); "
                "return [n.children.length, getComputedStyle(n).display, "
                "JSON.parse(localStorage.getItem('vlm')).check];",
                R"([0,"none",false])"),
      expect_js("turning it on fetches again",
                "document.getElementById('check').click(); return "
                "JSON.parse(localStorage.getItem('vlm')).check;",
                "true"),
      expect_eventually("the cards are back",
                        "document.querySelectorAll('#notice > .card').length === 2", 200),
      expect_js("update and advertisement, the closed notice stays away", cards_js,
                "[" + update + "," + ad + "]"),
  };
#endif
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
  else if (scenario == "batch")
    steps = batch_steps();
  else if (scenario == "batch-again")
    steps = batch_again_steps();
  else if (scenario == "cards")
    steps = cards_steps();
  else if (scenario == "latin1")
    steps = latin1_steps();
  else if (scenario == "navigation")
    steps = navigation_steps();
  else if (scenario == "bench")
    steps = bench_steps(screenshot_path);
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
    std::fprintf(stderr,
                 "usage: window_driver <scenario> [<screenshot.png>]\n"
                 "       window_driver bench <folder>\n");
    return 2;
  }
  scenario = argv[1];
  screenshot_path = argc > 2 ? argv[2] : "window.png";
  g_timeout_add(100, poll_window, nullptr);
  // Batches of real songs get longer on slow machines.
  g_timeout_add_seconds(
      scenario == "bench"                                     ? 900
      : scenario.starts_with("batch") || scenario == "latin1" ? 100
                                                              : 50,
      [](gpointer) -> gboolean {
        check(false, "timed out");
        finish();
      },
      nullptr);
  velmora::start_application();
}
