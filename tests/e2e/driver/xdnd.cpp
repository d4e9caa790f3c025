// Real pointer input through the X server (XTest): the pointer and its button, a window that
// drags are started from, and the xdnd scenario (the header moves the window; drags from another
// window, one dropped and one that leaves again).
#include <string>
#include <vector>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "scenarios.hpp"
#include "steps.hpp"

namespace e2e {

namespace {

GtkWidget* source_window = nullptr;

}  // namespace

// What the drag source offers.
std::vector<std::string> source_uris = {"file:///tmp/Musik/A%20B.flac", "file:///tmp/%C3%84lbum"};

namespace {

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

}  // namespace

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

namespace {

std::pair<int, int> window_origin() {
  int x = 0, y = 0;
  gdk_window_get_root_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
  return {x, y};
}

}  // namespace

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

// A primary click through the X server at a point of the page (CSS pixels; scale 1 under Xvfb).
Step click_page(int x, int y) {
  return [=](Done done) {
    int wx = 0, wy = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), x, y, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &ox, &oy);
    pointer_to(ox + wx, oy + wy)([=] { button(true)([=] { button(false)(done); }); });
  };
}

}  // namespace e2e
