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
//
// The step engine is steps.hpp; each group of scenarios has its file here (scenarios.hpp).
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "scenarios.hpp"
#include "steps.hpp"

namespace velmora {
[[noreturn]] void start_application();
}

namespace e2e {
namespace {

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
  else if (scenario == "dialog")
    steps = dialog_steps();
  else if (scenario == "persist-write")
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
}  // namespace e2e

int main(int argc, char** argv) {
  using namespace e2e;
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
