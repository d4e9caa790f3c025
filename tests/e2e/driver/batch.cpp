// The page at work: batches of real songs dropped on the window (batch, batch-again) and a song
// whose names are Latin-1 bytes, dragged and picked (latin1). Songs are made and their outputs
// checked by songs.py (ffmpeg, ffprobe, mutagen).
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <glib/gstdio.h>
#include <nlohmann/json.hpp>

#include "scenarios.hpp"
#include "steps.hpp"

namespace e2e {

namespace {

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

}  // namespace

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

namespace {

// Waits until `n` batches have ended and the queue is idle again ("Abbrechen" hidden).
Step batches_ended(std::size_t n) {
  return expect_eventually(std::to_string(n) + " batch(es) ended and the queue is idle",
                           "window.__seen.ends.length >= " + std::to_string(n) +
                               " && document.getElementById('cancel').hidden",
                           400);
}

// The rows of the progress list by name: class, icon, name, and the info cell as a pattern match
// ("measure" info for none, the result line for "done", any message for "error").
constexpr const char* kRowsJs =
    "return [...document.querySelectorAll('#list > div')].map((r) => [r.className, "
    "r.children[0].textContent, r.children[1].textContent, r.className === 'done' ? "
    "/^-\\d+\\.\\d → -9\\.5 LUFS \\(\\+\\d+\\.\\d dB\\)$/.test(r.children[2].textContent) : "
    "r.children[2].textContent.length > 0]).sort((a, b) => (a[2] < b[2] ? -1 : 1));";

// The right end of the progress bar: its fill when full, else its track.
constexpr const char* kBarEndJs =
    "const r = document.getElementById('bar').getBoundingClientRect(); "
    "return [r.right - 2, r.top + r.height / 2];";

}  // namespace

std::vector<Step> batch_steps() {
  return {
      helper_step("songs made (mp3, flac, wav, m4a, ogg, one in a sub-folder, one broken)",
                  songs_helper("make", songs_dir())),
      record_progress(),
      drop({songs_dir()}),
      batches_ended(1),
      expect_js("one row per file: six done, the broken one failed", kRowsJs,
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
      expect_pixel("the full bar on screen", kBarEndJs, 0xf5f5f7),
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
      expect_js("the list shows the last batch", kRowsJs, R"([["done","✓","Solo.opus",true]])"),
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
      expect_pixel("the emptied bar on screen", kBarEndJs, 0x1c1c1e),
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

// ---- Names that are not UTF-8 ----

namespace {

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

}  // namespace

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
      expect_js("dropped: the song processed, shown with U+FFFD", kRowsJs, one_done),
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
      expect_js("picked: the song processed again, into the target", kRowsJs, one_done),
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

}  // namespace e2e
