// The window scenarios: the window itself, the bridge, the folder dialog, drops through the
// shell's drop path, and settings kept across a restart.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <glib/gstdio.h>
#include <nlohmann/json.hpp>

#include "scenarios.hpp"
#include "steps.hpp"

namespace e2e {

// Builds the window scenarios as step lists for run. window_steps checks the GTK window, the web
// view's settings, its size limits, asset serving and the page's bridge object. bridge_steps
// covers commands, refused calls and events sent from two threads. dialog_steps answers real file
// chooser dialogs that it finds among the toplevels. drop_steps calls the shell's drag functions
// directly and compares the reports the page gets. The persist steps store settings and close the
// window; a later run reads them back. Steps reach the page through js-based expectations and GTK
// through the globals window, view and state.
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
        // Asks for 300 x 300, below the opening size. The 700 ms gives the window time to settle
        // before the next step measures it.
        gtk_window_resize(window, 300, 300);
        after_ms(700, done);
      },
      [](Done done) {
        auto [w, h] = window_size();
        check(w >= 560 && h >= 840,
              "refuses to become smaller (" + std::to_string(w) + " x " + std::to_string(h) + ")");
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
        // The X window is checked as well, since gtk_window_get_size reports only GTK's own idea
        // of the size.
        check(g != nullptr && gdk_window_get_width(g) >= 560 && gdk_window_get_height(g) >= 840,
              "X window not smaller");
        gtk_window_resize(window, 700, 900);
        after_ms(700, done);
      },
      [](Done done) {
        auto [w, h] = window_size();
        check(w == 700 && h == 900,
              "can be made larger (" + std::to_string(w) + " x " + std::to_string(h) + ")");
        // Restores 560 x 840, because the window queries below expect inner_size to report exactly
        // that.
        gtk_window_resize(window, 560, 840);
        after_ms(500, done);
      },
      expect_js("page served from the shell's scheme", "return location.href;",
                "\"shell://localhost/index.html\""),
      [](Done done) {
        // The expected byte count comes from the runtime's embedded assets (0 when absent), so the
        // check follows whatever the build embeds.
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
        // The capture includes the decorations, so the sampled point is measured from the image's
        // own size: for a 560 x 840 image it is (280, 780).
        GdkPixbuf* shot = take_screenshot(screenshot_path);
        if (shot != nullptr) {
          // Black behind the page: the pixel in the middle of the lower window edge area.
          int x = gdk_pixbuf_get_width(shot) / 2, y = gdk_pixbuf_get_height(shot) - 60;
          const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                            x * gdk_pixbuf_get_n_channels(shot);
          // Each channel must be below 16 to count as dark.
          check(p[0] < 16 && p[1] < 16 && p[2] < 16, "dark page background in the screenshot");
          g_object_unref(shot);
        }
        done();
      },
  };
}

// ---- Folder dialogs ----

// The folder dialog that is shown, or null.
GtkFileChooser* find_chooser() {
  GtkFileChooser* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  // When several visible choosers exist, the last one in the list wins.
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_FILE_CHOOSER(l->data);
    }
  }
  // Only the list nodes are freed; the windows stay.
  g_list_free(toplevels);
  return found;
}

namespace {

// Opens the page's folder dialog with `options`, answers it in the dialog (a folder or cancel)
// and checks what the page receives.
std::vector<Step> dialog_round(std::string options, bool multiple, bool accept) {
  std::string folder = std::string(g_get_home_dir()) + "/Musik Ordner";
  g_mkdir_with_parents(folder.c_str(), 0700);
  // Cancel expects null, several folders expect a one-element array, and one folder expects the
  // folder as a JSON string.
  std::string expected = !accept    ? "null"
                         : multiple ? nlohmann::json::array({folder}).dump()
                                    : nlohmann::json(folder).dump();
  // The first step does not await the dialog. If it did, its result would arrive only after the
  // dialog closed, but the next step is the one that answers the dialog, so the answer is parked
  // in window.__picked instead.
  return {
      expect_js("open the folder dialog",
                "window.__picked = 'pending'; __SHELL__.dialog.open(" + options +
                    ").then((r) => { window.__picked = r; }, (e) => { window.__picked = 'error: ' "
                    "+ e; }); return true;",
                "true"),
      [=](Done done) {
        // 500 ms gives the dialog time to appear before the toplevels are searched.
        after_ms(500, [=] {
          GtkFileChooser* chooser = find_chooser();
          check(chooser != nullptr, "a file chooser is shown");
          // Without a chooser nothing is answered, so the later wait for the answer fails too.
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
          // A short pause before the response lets the chooser take the folder that was just set.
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

}  // namespace

// Three rounds: one folder, a list, cancelled.
std::vector<Step> dialog_steps() {
  std::vector<Step> steps;
  // Quoted as a JavaScript string literal, because it is pasted into the options object text.
  const char* title = "'Zielordner wählen'";
  for (auto [multiple, accept] :
       {std::pair{false, true}, std::pair{true, true}, std::pair{false, false}}) {
    auto round = dialog_round(std::string("{directory: true, multiple: ") +
                                  (multiple ? "true" : "false") + ", title: " + title + "}",
                              multiple, accept);
    // The rounds are appended in order: one folder accepted, a list accepted, then cancelled.
    steps.insert(steps.end(), round.begin(), round.end());
  }
  return steps;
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
        // Each thread captures its own copy of the handle. Numbers 0–299 and 1000–1299 keep the
        // two sources apart for the ordering check.
        std::thread a([app] {
          for (int n = 0; n < 300; ++n) app.emit("seq", {{"n", n}});
        });
        std::thread b([app] {
          for (int n = 1000; n < 1300; ++n) app.emit("seq", {{"n", n}});
        });
        // Both threads are joined before done, so all 600 events have been emitted before the page
        // is polled.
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
        // Drops are meant to reach the container, so the view must not claim them first.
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
        // Five calls, five reports: enter, over, drop, then a second enter and a leave. Per the
        // expected reports, over and leave carry no paths.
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
        // 800 ms gives a refused load time to settle before the URI is read back.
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

std::vector<Step> persist_write_steps() {
  return {
      expect_js("store settings",
                "localStorage.setItem('vlm', JSON.stringify({lufs: -14, marker: 'persist'})); "
                "return localStorage.getItem('vlm');",
                R"("{\"lufs\":-14,\"marker\":\"persist\"}")"),
      [](Done) {
        // Quit as the user does; the process must end by itself with status 0.
        if (failures != 0) finish();
        // This step never calls its Done, so run does not continue. When an earlier check failed,
        // finish above has already exited with status 1 instead of closing.
        gtk_window_close(window);
      },
  };
}

// Reads back what persist_write_steps stored. With nothing stored, '{}' yields [null, null], which
// fails the check.
std::vector<Step> persist_read_steps() {
  return {
      expect_js("settings survived the restart",
                "const s = JSON.parse(localStorage.getItem('vlm') || '{}'); "
                "return [s.lufs, s.marker];",
                R"([-14,"persist"])"),
  };
}

}  // namespace e2e
