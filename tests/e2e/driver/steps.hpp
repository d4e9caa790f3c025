// The window driver's step engine. A scenario is a list of steps; each step acts on the GTK main
// loop (runs a script in the page, waits, moves the pointer, checks) and calls its continuation
// when it is done. Checks print "ok"/"FAIL" lines and are counted; finish() ends the driver with
// status 0 only when none failed. Everything here runs on the GTK main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "runtime.hpp"

namespace e2e {

using Done = std::function<void()>;
using Step = std::function<void(Done)>;
using Result = std::function<void(const std::string&)>;

// The driver's state: its arguments, and the application's window as the driver found it.
extern std::string scenario;         // first argument
extern std::string screenshot_path;  // second argument (the bench scenario's folder)
extern GtkWindow* window;
extern WebKitWebView* view;
extern shell::detail::WindowState* state;
extern int failures;

// Prints the check's outcome and counts a failure.
void check(bool ok, const std::string& what);

// Ends the process with the count of failures: status 0 when there were none.
[[noreturn]] void finish();

// Runs `body` as an async function in the page and hands over its JSON result ("ERR:<message>"
// when it throws).
void js(const std::string& body, Result next);

// Polls `condition` (a script returning true or false) every 100 ms until it holds or `tries`
// run out.
void wait_for(const std::string& condition, int tries, std::function<void(bool)> next);

void after_ms(int ms, Done next);

// Runs the steps from `i` on, one after the other, then finish().
void run(std::vector<Step> steps, std::size_t i = 0);

// A step that runs `body` and checks its JSON result against `expected` (compared as JSON values).
Step expect_js(std::string what, std::string body, std::string expected);

// A step that waits until the page's `condition` holds.
Step expect_eventually(std::string what, std::string condition, int tries = 100);

// The page's call rejected with exactly `error`.
Step expect_rejection(std::string what, std::string call, std::string error);

// A step that waits (up to ten seconds by default) until `condition` holds in the driver itself.
Step until(std::string what, std::function<bool()> condition, int tries = 200);

std::pair<int, int> window_size();

// The screenshot for review, taken from the X window (decorations included) and written to
// `path`; the caller owns the returned image (null when it could not be taken).
GdkPixbuf* take_screenshot(const std::string& path);

// Waits until the screen shows `rgb` at the point that `point_js` names ([x, y]): the screen
// follows the page's DOM with a delay, and a screenshot should show what the DOM says.
Step expect_pixel(std::string what, std::string point_js, long rgb, int tries = 60);

// A screenshot beside the scenario's own, named `<shot>-<name>.png`, after the page settled.
Step screenshot(std::string name);

}  // namespace e2e
