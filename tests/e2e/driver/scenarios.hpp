// The window driver's scenarios, one group per file, and the few steps that groups share.
#pragma once

#include <string>
#include <vector>

#include "steps.hpp"

namespace e2e {

// window.cpp: the window itself, the bridge, the folder dialog, drops, settings kept.
std::vector<Step> window_steps();
std::vector<Step> bridge_steps();
std::vector<Step> dialog_steps();
std::vector<Step> drop_steps();
std::vector<Step> persist_write_steps();
std::vector<Step> persist_read_steps();
// The folder dialog that is shown, or null.
GtkFileChooser* find_chooser();

// xdnd.cpp: real pointer input through the X server.
std::vector<Step> xdnd_steps();
// What the drag source window offers (text/uri-list).
extern std::vector<std::string> source_uris;
// Shows the window that drags are started from and waits until it can be used.
std::vector<Step> show_source_window();
// Press on the source window, move along a line onto (tx, ty), then (if `back`) out again.
std::vector<Step> drag_path(int tx, int ty, bool back);
// A primary click at a point of the page (CSS pixels; scale 1 under Xvfb).
Step click_page(int x, int y);

// batch.cpp: batches of real songs, and names that are not UTF-8.
std::vector<Step> batch_steps();
std::vector<Step> batch_again_steps();
std::vector<Step> latin1_steps();
// Records in the page every text the counter takes, and the payloads of start and end.
Step record_progress();
// A drop through the same path the container's drag signals take.
Step drop(std::vector<std::string> paths);

// navigation.cpp, bench.cpp, cards.cpp
std::vector<Step> navigation_steps();
std::vector<Step> bench_steps(std::string folder);
std::vector<Step> cards_steps();

}  // namespace e2e
