// The window driver's step engine: the driver's state, the checks, scripts run in the page,
// timers, and the steps made of them.
#include "steps.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace e2e {

// Holds the driver's shared state and the step engine that scenarios are built from. js wraps
// WebKit's asynchronous script call and hands each result to a continuation kept on the heap until
// the call returns, as JSON text. wait_for, after_ms, until and expect_pixel retry by scheduling
// themselves again on one-shot GLib timeouts. run chains the steps by giving each one a
// continuation that starts the next. Checks only print and count, so a scenario keeps going after
// a failure and finish turns the count into the exit status. window, view and state start null and
// must be set before any step that uses them runs.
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
  // _Exit skips destructors and atexit handlers, so every stream is flushed here or buffered
  // output would be lost.
  std::fflush(nullptr);
  std::_Exit(failures == 0 ? 0 : 1);
}

void js(const std::string& body, Result next) {
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // The continuation was allocated with new as the callback's user data; taking it into a
        // unique_ptr frees it on both the error and the success path.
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
        // When no JSON text comes back the result reads "undefined", which is not JSON, so
        // expect_js counts it as a failure.
        gchar* json = jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "undefined";
        g_free(json);
        g_object_unref(value);
        (*next)(text);
      },
      new Result(std::move(next)));
}

void wait_for(const std::string& condition, int tries, std::function<void(bool)> next) {
  // The !! makes the page return a boolean, so the text is exactly "true" or "false". A condition
  // that throws gives "ERR:…" and counts as not holding. With tries = 100 the condition is run up
  // to 101 times, about ten seconds plus script time.
  js("return !!(" + condition + ");", [=](const std::string& result) {
    if (result == "true") return next(true);
    if (tries <= 0) return next(false);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 100,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Returning G_SOURCE_REMOVE makes the timer fire once, after which the destroy notify
          // deletes the heap function.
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

// The index never runs past the end, because reaching it calls finish, which does not return. A
// step that never calls its Done stops the run there. A step that calls Done at once recurses
// straight into the next one.
void run(std::vector<Step> steps, std::size_t i) {
  if (i == steps.size()) finish();
  // The step is copied out before the capture moves `steps` into the continuation, which empties
  // this vector.
  Step step = steps[i];
  step([steps = std::move(steps), i] { run(steps, i + 1); });
}

Step expect_js(std::string what, std::string body, std::string expected) {
  return [=](Done done) {
    js(body, [=](const std::string& result) {
      // Compared as JSON values: the page's key order is not the point.
      auto got = nlohmann::json::parse(result, nullptr, false);
      // With exceptions off, text that is not JSON, such as "ERR:…", parses as discarded. A
      // discarded result always fails, even when `expected` is discarded too.
      auto want = nlohmann::json::parse(expected, nullptr, false);
      check(!got.is_discarded() && got == want, what + " (got " + result + ")");
      done();
    });
  };
}

Step expect_eventually(std::string what, std::string condition, int tries) {
  return [=](Done done) {
    wait_for(condition, tries, [=](bool ok) {
      check(ok, what);
      done();
    });
  };
}

Step expect_rejection(std::string what, std::string call, std::string error) {
  // The page returns what was thrown, and `expected` is `error` dumped as a JSON string. A call
  // that resolves returns 'resolved' and fails the check.
  return expect_js(what, "try { await " + call + "; return 'resolved'; } catch (e) { return e; }",
                   nlohmann::json(error).dump());
}

std::pair<int, int> window_size() {
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  return {w, h};
}

GdkPixbuf* take_screenshot(const std::string& path) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window));
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(g, 0, 0, gdk_window_get_width(g), gdk_window_get_height(g));
  // saved is false when the capture failed, so a null image also prints FAIL.
  bool saved = shot != nullptr && gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  check(saved, "screenshot written to " + path);
  return shot;
}

namespace {

// The colour on screen at a point of the page (CSS pixels of the viewport; scale 1 under Xvfb),
// as 0xRRGGBB, or -1 when it cannot be read.
long pixel_at(double x, double y) {
  int wx = 0, wy = 0;
  // Turns view coordinates into window coordinates; when that is impossible, the result is -1.
  if (!gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), static_cast<int>(x),
                                        static_cast<int>(y), &wx, &wy))
    return -1;
  GdkPixbuf* p =
      gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(window)), wx, wy, 1, 1);
  if (p == nullptr) return -1;
  const guchar* c = gdk_pixbuf_get_pixels(p);
  // The 1 x 1 capture's first three bytes are red, green and blue.
  long rgb = (long{c[0]} << 16) | (long{c[1]} << 8) | long{c[2]};
  g_object_unref(p);
  return rgb;
}

bool near_colour(long got, long want) {
  if (got < 0) return false;
  for (int shift : {0, 8, 16}) {
    // Each channel may differ by at most 6: 0x101010 is near 0x0a0a0a (6 apart per channel), while
    // 0x111111 (7 apart) is not.
    if (std::abs(((got >> shift) & 0xff) - ((want >> shift) & 0xff)) > 6) return false;
  }
  return true;
}

}  // namespace

Step expect_pixel(std::string what, std::string point_js, long rgb, int tries) {
  return [=](Done done) {
    js(point_js, [=](const std::string& result) {
      auto point = nlohmann::json::parse(result, nullptr, false);
      long got = -1;
      if (point.is_array() && point.size() == 2 && point[0].is_number() && point[1].is_number())
        got = pixel_at(point[0].get<double>(), point[1].get<double>());
      // Stops once the colour matches or the tries are spent. The default 60 allows 61 readings
      // about 100 ms apart.
      if (near_colour(got, rgb) || tries <= 0) {
        char text[64];
        std::snprintf(text, sizeof text, " (#%06lx, expected #%06lx)", got, rgb);
        check(near_colour(got, rgb), what + text);
        return done();
      }
      // A retry runs point_js again, so an element that moved is located afresh.
      after_ms(100, [=] { expect_pixel(what, point_js, rgb, tries - 1)(done); });
    });
  };
}

Step screenshot(std::string name) {
  return [=](Done done) {
    after_ms(400, [=] {
      std::string path = screenshot_path;
      // For example, "out/shot.png" and name "drop" give "out/shot-drop.png", and "out/shot" gives
      // the same.
      if (path.ends_with(".png")) path.resize(path.size() - 4);
      GdkPixbuf* shot = take_screenshot(path + "-" + name + ".png");
      if (shot != nullptr) g_object_unref(shot);
      done();
    });
  };
}

Step until(std::string what, std::function<bool()> condition, int tries) {
  return [=](Done done) {
    // The condition is tested up to tries + 1 times, 50 ms apart, so the default 200 is about ten
    // seconds.
    if (condition()) return done();
    if (tries <= 0) {
      check(false, what);
      return done();
    }
    after_ms(50, [=] { until(what, condition, tries - 1)(done); });
  };
}

}  // namespace e2e
