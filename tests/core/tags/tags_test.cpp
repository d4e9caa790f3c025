/*
 * Tests velmora's tag probe and tag writers on real audio files. ffmpeg synthesizes the fixtures,
 * an external Python tool (tagtool.py) edits and dumps their tags, and ffprobe and ffmpeg check
 * that the outputs still decode. TagsTest keeps a per-process fixture folder and a fresh work
 * folder for each test. The tests copy fixtures into that work folder, shape them, then call
 * probe_source, write_tags or the lower-level writers in tags::detail, and compare the dumped JSON
 * with tables of cases. Every external tool runs through run(), which collects a child's stdout
 * and stderr through poll. Many cases also check that the source stays byte-identical and that a
 * second probe of an output finds it already processed, with the note as its comment.
 */
#include "tags/tags.hpp"
#include "tags/tags_detail.hpp"

#include <gtest/gtest.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

// Declared by hand so that posix_spawn can pass this process's environment on to every child.
extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Result of run(). status is the child's exit code, or -1 when spawning failed or the child ended
// without exiting normally, for example when a signal killed it.
struct RunResult {
  int status = -1;
  // Everything the child wrote to stdout and to stderr, gathered separately.
  std::string out, err;
};

// Runs a program with both outputs collected.
RunResult run(const std::vector<std::string>& args) {
  // Both pipes are close-on-exec, so in the child only the dup2 copies on descriptors 1 and 2
  // survive the exec.
  int out_pipe[2], err_pipe[2];
  // If a pipe cannot be made, the default RunResult comes back with status -1.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdin is /dev/null, so a tool that tries to read input sees end of file instead of
  // waiting on the test's stdin.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // argv[0] is taken as a path: posix_spawn does not search PATH, so the VELMORA_TEST_* programs
  // must be given as paths.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write ends. Otherwise read() never returns 0 after the child
  // exits and the drain loop below never ends.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  // Both pipes are drained together. Reading one to the end first could deadlock if the child
  // blocks on a full buffer of the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  // Counts the pipes not yet at end of file; the loop stops when both are closed or when poll
  // fails.
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is accepted too, so a hung-up pipe still gets the read that returns 0 and retires
      // it. A descriptor set to -1 is skipped here and ignored by poll.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, std::size_t(n));
      } else {
        // A read of 0 (end of file) or an error closes that side for good and marks it -1.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // The child is reaped only after both pipes have closed, so no output can be lost.
  waitpid(pid, &status, 0);
  // A child killed by a signal reports -1, the same as a failed spawn, so callers that compare
  // with 0 treat both as failures.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, because
// the stream range is then empty.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates p. The temporary stream flushes and closes at the end of the statement.
void write_bytes(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// An array of [name, value] arrays (a braced list of pairs would become a JSON object).
json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  // Example: pairs({{"TITLE","t"},{"TITLE","u"}}) gives [["TITLE","t"],["TITLE","u"]], keeping
  // order and duplicate names, which a JSON object would not.
  json a = json::array();
  for (const auto& [k, v] : list) a.push_back(json::array({k, v}));
  return a;
}

// The note every writer test stores. It begins with the upper-case "[VLM" form that probes treat
// as the processed marker, and it ends in non-ASCII bytes to exercise UTF-8 round trips.
const std::string kNote = "[VLM -9.5 LUFS] Live take \xC3\xA4";

// Bytes as a JSON text of one character per byte (tagtool.py turns it back with Latin-1).
std::string latin1(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // Each byte becomes the code point of the same value, written in UTF-8.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Bytes from 0x80 up take two bytes. Example: 0xE4 gives 0xC0|(0xE4>>6)=0xC3, then
      // 0x80|(0xE4&0x3F)=0xA4.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// A frame spec for tagtool.py written from its body bytes and header flags.
json raw_frame(const char* id, std::string_view body, int flags = 0, json extra = json::object()) {
  // extra may carry further keys for tagtool.py, such as zlib or truncate. id, body and flags are
  // set last, so they override keys of the same name.
  extra["id"] = id;
  extra["body"] = latin1(body);
  extra["flags"] = flags;
  return extra;
}

// Where an output carries the note by its extension (a WAV output in INFO when its source has an
// INFO list): "id3", "vorbis", "mp4" or "info".
std::string note_place(const std::string& ext, bool source_has_info) {
  // All four Vorbis-comment containers report the note under "vorbis".
  if (ext == "flac" || ext == "ogg" || ext == "opus" || ext == "spx") return "vorbis";
  if (ext == "m4a") return "mp4";
  // A WAV output uses INFO only when its source had an INFO list; every other extension, and a WAV
  // without one, falls to ID3v2.
  if (ext == "wav" && source_has_info) return "info";
  return "id3";
}

// Fixture shared by every suite in this file: it builds fixtures lazily, gives each test its own
// empty folder, and wraps tagtool.py and the ffmpeg tools.
class TagsTest : public ::testing::Test {
 protected:
  // Per-process fixture folder. Each suite creates it in SetUpTestSuite and deletes it in
  // TearDownTestSuite, so the first test of a suite that asks for a fixture builds it again.
  static inline fs::path s_fixtures;

  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    s_fixtures = fs::temp_directory_path() / ("velmora-tags-fixtures-" + std::to_string(getpid()));
    fs::create_directories(s_fixtures);
  }

  // A tiny fixture, made by ffmpeg when a test first asks for it (once per test process).
  static fs::path fixture(const std::string& name) {
    // Extra ffmpeg arguments per fixture name; ffmpeg picks the container from the extension. The
    // tests rely on bare.mp3 carrying no ID3v2 tag and on bare.wav carrying no INFO list.
    static const std::map<std::string, std::vector<std::string>> recipes = {
        {"base.mp3", {}},
        {"bare.mp3", {"-id3v2_version", "0"}},
        {"base.flac", {}},
        {"base.ogg", {"-c:a", "libvorbis"}},
        {"base.opus", {"-c:a", "libopus"}},
        {"base.wav", {}},
        {"bare.wav", {"-fflags", "+bitexact"}},
        {"b24.wav", {"-c:a", "pcm_s24le"}},
        {"base.aiff", {}},
        {"base.m4a", {"-c:a", "aac"}},
        {"alac.m4a", {"-c:a", "alac"}},
        {"base.spx", {"-c:a", "libspeex", "-ar", "16000"}},
        {"base.aac", {"-c:a", "aac", "-f", "adts"}},
    };
    const fs::path path = s_fixtures / name;
    // An existing file is reused, so each recipe runs at most once while the folder lives.
    if (fs::exists(path)) return path;
    // -y lets ffmpeg overwrite, and -f lavfi makes the input a generated source rather than a
    // file.
    std::vector<std::string> args = {VELMORA_TEST_FFMPEG, "-v", "error", "-y", "-f", "lavfi", "-i"};
    if (name == "cover.png") {
      args.insert(args.end(), {"color=red:size=8x8", "-frames:v", "1"});
    } else if (name == "big.png") {
      // Noise, large enough to outgrow the encoder's FLAC padding.
      args.insert(args.end(), {"nullsrc=s=256x256,geq=random(1)*255:random(2)*255:random(3)*255",
                               "-frames:v", "1"});
    } else {
      args.push_back("sine=frequency=440:duration=0.2");
      // at() throws for a name with no recipe, which fails the calling test.
      const auto& extra = recipes.at(name);
      args.insert(args.end(), extra.begin(), extra.end());
    }
    args.push_back(path.string());
    // This is EXPECT, not ASSERT: a failed build is reported, the path is still returned, and the
    // caller then fails on the missing file.
    EXPECT_EQ(run(args).status, 0) << name;
    return path;
  }
  // Removes every fixture and every test's work folder of this process at the end of the suite.
  static void TearDownTestSuite() { fs::remove_all(s_fixtures); }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder is named "<suite>.<test>" under work/, so cases in one test share it but tests do
    // not.
    m_dir = s_fixtures / "work" / (std::string(info->test_suite_name()) + "." + info->name());
    // Leftovers from an earlier run of the same test are wiped, so each test starts with an empty
    // folder.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }

  // A fresh copy of a fixture, named `name` in this test's folder.
  fs::path copy(const std::string& fixture, const std::string& name) {
    const fs::path to = m_dir / name;
    // name may contain subfolders, such as "src/a.flac" or "out/a.vlm-tmp.flac", which are made
    // here.
    fs::create_directories(to.parent_path());
    // Overwriting resets the copy to the pristine fixture for each case in a loop that reuses the
    // same name.
    fs::copy_file(TagsTest::fixture(fixture), to, fs::copy_options::overwrite_existing);
    return to;
  }

  // Sends the whole spec as one JSON argument to "tagtool.py edit". A null or empty spec leaves
  // the encoder's file as it is.
  static void shape(const fs::path& file, const json& spec) {
    if (spec.is_null() || spec.empty()) return;
    const auto r =
        run({VELMORA_TEST_PYTHON, VELMORA_TEST_TAGTOOL, "edit", file.string(), spec.dump()});
    // A failed edit aborts only this helper, and the tool's stderr is shown in the message.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static json dump(const fs::path& file) {
    const auto r = run({VELMORA_TEST_PYTHON, VELMORA_TEST_TAGTOOL, "dump", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // Returns the tool's JSON dump, or a null value when the dump fails; the EXPECT above has
    // already recorded that failure.
    return r.status == 0 ? json::parse(r.out) : json();
  }
  // The file reads cleanly with ffprobe and decodes whole with ffmpeg.
  static void expect_sound(const fs::path& file) {
    // With "-v error", any error-level message from ffprobe lands in err and fails the check, even
    // when the exit code is 0.
    const auto probe = run({VELMORA_TEST_FFPROBE, "-v", "error", "-show_format", file.string()});
    EXPECT_EQ(probe.status, 0) << file;
    EXPECT_EQ(probe.err, "") << file;
    // "-f null -" decodes every frame and discards the result, so damage anywhere in the audio
    // shows up as an error.
    const auto decode =
        run({VELMORA_TEST_FFMPEG, "-v", "error", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0) << file;
    EXPECT_EQ(decode.out + decode.err, "") << file;
  }

  // This test's work folder, set in SetUp; copy() and direct writes put files here.
  fs::path m_dir;
};

// ---------------------------------------------------------------------------------------------
// Source probe

using ProbeTest = TagsTest;

// Pins which text probe_source returns as previous_comment and when it sets already_processed.
// Comment is chosen before description, and blank values fall through. A Vorbis DESCRIPTION counts
// only when upper case, while COMMENT counts in any case. The order of sources runs ID3v2 before
// ID3v1, INFO before ID3v2, a prepended ID3v2 before FLAC's Vorbis comment, and AIFF text chunks
// before ID3v2. Values are trimmed, non-ASCII spaces included. The marker counts only in upper
// case, and in any text, not just the chosen one.
TEST_F(ProbeTest, PreviousCommentAndMarker) {
  struct Case {
    const char* what;
    const char* fixture;
    const char* name;
    // Edit spec for tagtool.py; empty for the untagged case.
    json spec;
    // The expected previous_comment after trimming; empty when nothing qualifies.
    std::string comment;
    bool processed;
  } cases[] = {
      {"comment before description",
       "base.flac",
       "a.flac",
       {{"vorbis", pairs({{"COMMENT", "  Live take  "}, {"DESCRIPTION", "Demo"}})}},
       "Live take",
       false},
      {"blank comment",
       "base.flac",
       "a.flac",
       {{"vorbis", pairs({{"COMMENT", " \t "}, {"DESCRIPTION", "Demo"}})}},
       "Demo",
       false},
      {"only description",
       "base.flac",
       "a.flac",
       {{"vorbis", pairs({{"TITLE", "t"}, {"DESCRIPTION", "Demo"}})}},
       "Demo",
       false},
      {"description not upper case",
       "base.flac",
       "a.flac",
       {{"vorbis", pairs({{"Description", "Demo"}})}},
       "",
       false},
      {"comment in any case",
       "base.flac",
       "a.flac",
       {{"vorbis", pairs({{"comment", "low"}})}},
       "low",
       false},
      {"TXXX DESCRIPTION",
       "bare.mp3",
       "a.mp3",
       {{"id3", {{"TXXX", "DESCRIPTION", "Demo"}}}},
       "Demo",
       false},
      {"COMM with description skipped",
       "bare.mp3",
       "a.mp3",
       {{"id3", {{"COMM", "eng", "iTunNORM", " 000 [VLM"}, {"COMM", "eng", "", "hello"}}}},
       "hello",
       false},
      {"ID3v2 before ID3v1",
       "bare.mp3",
       "a.mp3",
       {{"id3", {{"COMM", "eng", "", "a"}}}, {"id3v1", "b"}},
       "a",
       false},
      {"ID3v1 alone", "bare.mp3", "a.mp3", {{"id3v1", "b"}}, "b", false},
      {"INFO before ID3v2",
       "base.wav",
       "a.wav",
       {{"info", pairs({{"INAM", "n"}, {"ICMT", "x"}})}, {"id3", {{"COMM", "eng", "", "y"}}}},
       "x",
       false},
      {"INFO icmt lower case", "base.wav", "a.wav", {{"info", pairs({{"icmt", "x"}})}}, "x", false},
      {"ID3v2 before Vorbis in FLAC",
       "base.flac",
       "a.flac",
       {{"vorbis", pairs({{"COMMENT", "y"}})}, {"prepend_id3", {{"COMM", "eng", "", "x"}}}},
       "x",
       false},
      {"marker in a later text",
       "bare.mp3",
       "a.mp3",
       {{"id3", {{"COMM", "eng", "", "mastered"}, {"TXXX", "DESCRIPTION", "[VLM -9.5 LUFS]"}}}},
       "mastered",
       true},
      {"marker in lower case",
       "base.flac",
       "a.flac",
       {{"vorbis", pairs({{"COMMENT", "[vlm -9.5 LUFS]"}})}},
       "[vlm -9.5 LUFS]",
       false},
      {"MP4 comment",
       "base.m4a",
       "a.m4a",
       {{"mp4",
         {{"\xC2\xA9"
           "cmt",
           {" [VLM -10 LUFS] x "}}}}},
       "[VLM -10 LUFS] x",
       true},
      {"AIFF annotation before comment",
       "base.aiff",
       "a.aiff",
       {{"aiff_text", {{"anno", {"anno"}}, {"comt", {"comt"}}}}},
       "anno",
       false},
      {"AIFF comment chunk",
       "base.aiff",
       "a.aiff",
       {{"aiff_text", {{"comt", {"", "c2"}}, {"name", "N"}}}},
       "c2",
       false},
      {"AIFF chunks before ID3v2",
       "base.aiff",
       "a.aiff",
       {{"id3", {{"COMM", "eng", "", "id3"}}}, {"aiff_text", {{"anno", {"anno"}}}}},
       "anno",
       false},
      {"Ogg Vorbis",
       "base.ogg",
       "a.ogg",
       {{"vorbis", pairs({{"Comment", "\xE2\x80\x83x\xC2\xA0"}})}},
       "x",
       false},
      {"Opus", "base.opus", "a.opus", {{"vorbis", pairs({{"DESCRIPTION", "d"}})}}, "d", false},
      {"Speex", "base.spx", "a.spx", {{"vorbis", pairs({{"COMMENT", "s"}})}}, "s", false},
      {"WAV with an \"id3 \" chunk",
       "bare.wav",
       "a.wav",
       {{"id3", {{"COMM", "eng", "", "low"}}}, {"lower_chunk", true}},
       "low",
       false},
      {"no tags", "bare.mp3", "a.mp3", {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = copy(c.fixture, c.name);
    shape(file, c.spec);
    const std::string before = bytes_of(file);
    // The extension comes from the case's name without its dot, so "a.flac" gives "flac".
    const auto info = probe_source(file, fs::path(c.name).extension().string().substr(1));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->previous_comment, c.comment);
    EXPECT_EQ(info->already_processed, c.processed);
    // Probing must not change a single byte of the file.
    EXPECT_EQ(bytes_of(file), before);
  }
}

// file_type follows the content, not the extension: WAV, FLAC and ADTS data named .mp3 are still
// reported as their own type. The extension matters for ALAC: the same file is ALAC as "m4a" but
// not as "mp4". Only the 24-bit WAV reports 24, and every other case, lossy formats included,
// reports 16.
TEST_F(ProbeTest, TypeCodecAndBitDepth) {
  struct Case {
    const char* fixture;
    const char* name;
    const char* ext;
    FileType type;
    bool alac;
    int bits;
  } cases[] = {
      {"base.mp3", "Song.mp3", "mp3", FileType::MPEG, false, 16},
      {"b24.wav", "Song.wav", "wav", FileType::WAV, false, 24},
      {"base.aiff", "Song.aiff", "aiff", FileType::AIFF, false, 16},
      {"base.flac", "Song.flac", "flac", FileType::FLAC, false, 16},
      {"base.opus", "Song.ogg", "ogg", FileType::Opus, false, 16},
      {"base.ogg", "Song.ogg", "ogg", FileType::OggVorbis, false, 16},
      {"base.wav", "Song.mp3", "mp3", FileType::WAV, false, 16},
      {"b24.wav", "Song.mp3", "mp3", FileType::WAV, false, 24},
      {"base.flac", "Song.mp3", "mp3", FileType::FLAC, false, 16},
      {"alac.m4a", "Song.m4a", "m4a", FileType::MP4, true, 16},
      {"alac.m4a", "Song.mp4", "mp4", FileType::MP4, false, 16},
      {"base.m4a", "Song.m4a", "m4a", FileType::MP4, false, 16},
      {"base.mp3", "Song.m4a", "m4a", FileType::MPEG, false, 16},  // MP4 read fails: no error
      {"base.spx", "Song.ogg", "ogg", FileType::OggSpeex, false, 16},
      {"base.aac", "Song.aac", "aac", FileType::AAC, false, 16},
      {"base.aac", "Song.mp3", "mp3", FileType::AAC, false, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " as " + c.name);
    const fs::path file = copy(c.fixture, c.name);
    const std::string before = bytes_of(file);
    const auto info = probe_source(file, c.ext);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->file_type, c.type);
    EXPECT_EQ(info->is_alac, c.alac);
    EXPECT_EQ(info->bit_depth, c.bits);
    EXPECT_EQ(bytes_of(file), before);
  }
}

// Every case is probed with "flac" as its extension. The empty .flac fails as FLAC, while the text
// files fail with no format found. A missing file maps to the OS error text with its errno.
TEST_F(ProbeTest, Failures) {
  write_bytes(m_dir / "x.flac", "");
  write_bytes(m_dir / "x.txt", "hello, this is no audio");
  write_bytes(m_dir / "x", "hello, this is no audio");
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"x.flac", "The file could not be read as FLAC"},
      {"missing.mp3", "No such file or directory (os error 2)"},
      {"x.txt", "No format could be determined from the provided file"},
      {"x", "No format could be determined from the provided file"},
  };
  for (const auto& c : cases) {
    const auto info = probe_source(m_dir / c.name, "flac");
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error(), c.message);
  }
}

// 28 copies of 7 fixtures are probed at once from 4 threads, 3 times each, to check that probes of
// distinct files do not disturb each other.
TEST_F(ProbeTest, ParallelProbesOfDistinctFiles) {
  const auto comment_of = [](std::size_t i) {
    std::string c = "c";
    c += std::to_string(i);
    return c;
  };
  std::vector<fs::path> files;
  const char* fixtures[] = {"base.mp3", "base.flac", "base.ogg", "base.opus",
                            "base.wav", "base.aiff", "alac.m4a"};
  // Example: i=13 gives 13%7=6, so alac.m4a is copied as "13.m4a"; i=14 gives base.mp3 as "14.mp3"
  // with comment "c14".
  for (int i = 0; i < 28; ++i) {
    const std::string f = fixtures[i % 7];
    files.push_back(copy(f, std::to_string(i) + "." + fs::path(f).extension().string().substr(1)));
    // Only the MP3 copies (i%7==0) get a comment; a null spec leaves the other copies untouched.
    shape(files.back(), i % 7 == 0 ? json{{"id3", {{"COMM", "eng", "", comment_of(i)}}}} : json());
  }
  // One slot per file, and each slot is written by one thread only, so no lock is needed.
  std::vector<std::string> results(files.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t handles indexes t, t+4, t+8 and so on, so every file belongs to exactly one
      // thread.
      for (std::size_t i = std::size_t(t); i < files.size(); i += 4) {
        for (int rep = 0; rep < 3; ++rep) {
          const auto info =
              probe_source(files[i], fs::path(files[i]).extension().string().substr(1));
          results[i] =
              info ? info->previous_comment + "|" + std::to_string(info->is_alac) : info.error();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string comment = i % 7 == 0 ? comment_of(i) : "";
    // Expected form is "<comment>|<is_alac as 0 or 1>". For example, i=14 expects "c14|0" and i=13
    // expects "|1".
    EXPECT_EQ(results[i], comment + "|" + (i % 7 == 6 ? "1" : "0")) << files[i];
  }
}

// ---------------------------------------------------------------------------------------------
// Sources damaged the way taggers damage them, which TagLib still reads

// What TagLib itself reads from a file: the fields of its comment block ("KEY=value", keys as
// TagLib upper-cases them, sorted) or its RIFF INFO items ("ID=value", sorted).
std::vector<std::string> taglib_reads(const fs::path& file) {
  std::vector<std::string> out;
  // A null comment block adds nothing. Each value of a multi-valued key becomes its own entry,
  // converted to UTF-8.
  const auto xiph = [&](TagLib::Ogg::XiphComment* c) {
    if (!c) return;
    for (const auto& [key, values] : c->fieldListMap())
      for (const auto& v : values) out.push_back((key + "=" + v).to8Bit(true));
  };
  // The extension picks the TagLib class; any other extension yields an empty list.
  const std::string ext = file.extension().string();
  if (ext == ".flac") {
    TagLib::FLAC::File f(file.c_str());
    EXPECT_TRUE(f.isValid()) << file;
    xiph(f.xiphComment());
  } else if (ext == ".ogg") {
    TagLib::Ogg::Vorbis::File f(file.c_str());
    EXPECT_TRUE(f.isValid()) << file;
    xiph(f.tag());
  } else if (ext == ".opus") {
    TagLib::Ogg::Opus::File f(file.c_str());
    EXPECT_TRUE(f.isValid()) << file;
    xiph(f.tag());
  } else if (ext == ".spx") {
    TagLib::Ogg::Speex::File f(file.c_str());
    EXPECT_TRUE(f.isValid()) << file;
    xiph(f.tag());
  } else if (ext == ".wav") {
    TagLib::RIFF::WAV::File f(file.c_str());
    EXPECT_TRUE(f.isValid()) << file;
    // INFO ids are raw byte vectors and are copied as they stand.
    for (const auto& [id, v] : f.InfoTag()->fieldListMap())
      out.push_back(std::string(id.data(), id.size()) + "=" + v.to8Bit(true));
  }
  // Sorting makes the comparison ignore field order, which the ordered "out" table checks
  // separately.
  std::sort(out.begin(), out.end());
  return out;
}

// The same view of a mutagen dump of an output, its comment (the note) left out.
std::vector<std::string> dumped_reads(const json& d) {
  std::vector<std::string> out;
  // Vorbis dumps carry "fields", and WAV dumps carry "info"; both are read if present.
  for (const char* key : {"fields", "info"}) {
    if (!d.contains(key) || !d[key].is_array()) continue;
    for (const auto& f : d[key]) {
      std::string k = f[0];
      // Names are upper-cased to match TagLib's upper-cased Vorbis keys, so "Title" and "TITLE"
      // compare equal.
      std::transform(k.begin(), k.end(), k.begin(),
                     [](unsigned char c) { return std::toupper(c); });
      // The comment entries are left out, because the output replaces the source's comment with
      // the note.
      if (k != "COMMENT" && k != "ICMT") out.push_back(k + "=" + f[1].get<std::string>());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

using DamagedSourceTest = TagsTest;

// Sources damaged in ways TagLib tolerates are probed, then written into a fresh output. The
// output must keep what TagLib reads from the source, keep the vendor, carry the note, decode
// cleanly and be seen as processed. "length" damage loses the last field (ARTIST); "count" damage
// keeps every written field. "huge" leaves only the vendor, so there is no previous comment.
TEST_F(DamagedSourceTest, ReadAsTagLibReadsThemAndTheNoteLands) {
  const json fields = pairs({{"TITLE", "T"}, {"COMMENT", "old"}, {"ARTIST", "A"}});
  struct Case {
    const char* what;
    const char* fixture;
    const char* name;
    json spec;
    std::string comment;  // the probe's previous comment
    bool processed;
    json out;  // the output's fields or INFO items, in their order; null: not looked at
  } cases[] = {
      {"FLAC: the last field runs past the comment block",
       "base.flac",
       "a.flac",
       {{"vorbis", fields}, {"vendor", "src"}, {"damage_vorbis", "length"}},
       "old",
       false,
       pairs({{"TITLE", "T"}, {"COMMENT", kNote}})},
      {"FLAC: one field more counted than written",
       "base.flac",
       "a.flac",
       {{"vorbis", fields}, {"vendor", "src"}, {"damage_vorbis", "count"}},
       "old",
       false,
       pairs({{"TITLE", "T"}, {"ARTIST", "A"}, {"COMMENT", kNote}})},
      {"FLAC: a field count no block of this size holds: the vendor alone",
       "base.flac",
       "a.flac",
       {{"vorbis", fields}, {"vendor", "src"}, {"damage_vorbis", "huge"}},
       "",
       false,
       pairs({{"COMMENT", kNote}})},
      {"Ogg Vorbis: the last field runs past the comment packet",
       "base.ogg",
       "a.ogg",
       {{"vorbis", fields}, {"damage_vorbis", "length"}},
       "old",
       false,
       pairs({{"TITLE", "T"}, {"COMMENT", kNote}})},
      {"Opus: one field more counted than written",
       "base.opus",
       "a.opus",
       {{"vorbis", fields}, {"damage_vorbis", "count"}},
       "old",
       false,
       pairs({{"TITLE", "T"}, {"ARTIST", "A"}, {"COMMENT", kNote}})},
      {"Opus: the last field runs past the comment packet",
       "base.opus",
       "a.opus",
       {{"vorbis", fields}, {"damage_vorbis", "length"}},
       "old",
       false,
       pairs({{"TITLE", "T"}, {"COMMENT", kNote}})},
      {"Speex: the last field runs past the comment packet",
       "base.spx",
       "a.spx",
       {{"vorbis", fields}, {"damage_vorbis", "length"}},
       "old",
       false,
       pairs({{"TITLE", "T"}, {"COMMENT", kNote}})},
      {"FLAC: zero bytes before the stream marker",
       "base.flac",
       "a.flac",
       {{"vorbis", fields}, {"damage_flac_lead", "000000"}},
       "old",
       false,
       pairs({{"TITLE", "T"}, {"ARTIST", "A"}, {"COMMENT", kNote}})},
      {"FLAC: the marker of an output behind zero bytes",
       "base.flac",
       "a.flac",
       {{"vorbis", pairs({{"COMMENT", "[VLM -9.5 LUFS] x"}})}, {"damage_flac_lead", "0000"}},
       "[VLM -9.5 LUFS] x",
       true,
       pairs({{"COMMENT", kNote}})},
      {"FLAC: an ID3v2 tag, padding it does not count, then the stream",
       "base.flac",
       "a.flac",
       {{"vorbis", fields},
        {"prepend_id3", {{"TIT2", "T2"}}},
        {"damage_flac_lead", "00000000000000000000000000000000"}},
       "old",
       false,
       pairs({{"TITLE", "T"}, {"ARTIST", "A"}, {"COMMENT", kNote}})},
      {"WAV: INFO appended behind the RIFF size",
       "base.wav",
       "a.wav",
       {{"info", pairs({{"INAM", "n"}, {"ICMT", "old"}, {"IART", "a"}})},
        {"damage_riff_size", "audio"}},
       "old",
       false,
       pairs({{"INAM", "n"}, {"IART", "a"}, {"ICMT", kNote}})},
      {"WAV: RIFF size 0, the marker in ICMT",
       "base.wav",
       "a.wav",
       {{"info", pairs({{"ICMT", "[VLM -10 LUFS]"}})}, {"damage_riff_size", 0}},
       "[VLM -10 LUFS]",
       true,
       pairs({{"ICMT", kNote}})},
      {"WAV: an odd chunk whose pad byte is not zero, before the INFO list",
       "base.wav",
       "a.wav",
       {{"info", pairs({{"INAM", "n"}, {"ICMT", "old"}})}, {"damage_odd_chunk", "abc"}},
       "old",
       false,
       pairs({{"INAM", "n"}, {"ICMT", kNote}})},
      {"AIFF: an annotation behind the FORM size",
       "base.aiff",
       "a.aiff",
       {{"aiff_text", {{"anno", {"anno"}}}}, {"damage_riff_size", "audio"}},
       "anno",
       false,
       nullptr},
      {"AIFF: FORM size 0, the marker in an ID3 chunk",
       "base.aiff",
       "a.aiff",
       {{"id3", {{"COMM", "eng", "", "[VLM -9.5 LUFS] y"}}}, {"damage_riff_size", 0}},
       "[VLM -9.5 LUFS] y",
       true,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sources live under src/ and outputs under out/, so the source and its output never share a
    // path.
    const fs::path source = copy(c.fixture, std::string("src/") + c.name);
    shape(source, c.spec);
    const std::string ext = fs::path(c.name).extension().string().substr(1);
    const std::string before = bytes_of(source);
    const auto info = probe_source(source, ext);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->previous_comment, c.comment);
    EXPECT_EQ(info->already_processed, c.processed);

    // The output starts as a fresh, undamaged copy of the same fixture; write_tags must carry the
    // tags into it without touching the source.
    const fs::path temp = copy(c.fixture, std::string("out/a.vlm-tmp.") + ext);
    const auto r = write_tags(source, temp, ext, info->file_type, kNote);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(bytes_of(source), before);
    const json d = dump(temp);
    if (!c.out.is_null()) {
      // Vorbis-comment outputs are compared through "fields" and WAV outputs through "info", both
      // in written order.
      EXPECT_EQ(d.contains("fields") ? d["fields"] : d["info"], c.out) << d;
      // Everything TagLib reads from the source is in the output.
      EXPECT_EQ(dumped_reads(d), [&] {
        auto reads = taglib_reads(source);
        // TagLib still reports the source's old comment, which the output replaces with the note,
        // so it is dropped before comparing.
        std::erase_if(reads, [](const std::string& f) {
          return f.starts_with("COMMENT=") || f.starts_with("ICMT=");
        });
        return reads;
      }());
    }
    if (c.spec.contains("vendor")) {
      EXPECT_EQ(d["vendor"], "src");
    }
    if (ext == "wav") {
      // The output's own RIFF size covers the whole file.
      const std::string out = bytes_of(temp);
      // The little-endian 32-bit size at bytes 4 to 7. It counts everything after the 8-byte
      // "RIFF" and size header, so a 1000-byte file must read 992.
      const auto size =
          std::uint32_t(std::uint8_t(out[4])) | std::uint32_t(std::uint8_t(out[5])) << 8 |
          std::uint32_t(std::uint8_t(out[6])) << 16 | std::uint32_t(std::uint8_t(out[7])) << 24;
      EXPECT_EQ(size, out.size() - 8);
    }
    expect_sound(temp);
    // A second probe of the output must find the marker and return the note as its comment.
    const auto again = probe_source(temp, ext);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->already_processed);
    EXPECT_EQ(again->previous_comment, kNote);
  }
}

// FLAC sources of many metadata blocks, read in a child so that its peak resident memory is its
// own: empty padding blocks (which TagLib reads in memory that does not grow with them) are read
// and transferred so too; beyond what encoders write, a file is refused before TagLib (which keeps
// every other block) is asked, and the source is never changed.
TEST_F(DamagedSourceTest, ManyEmptyBlocksInBoundedMemory) {
  // Builds count metadata blocks, each a 4-byte header followed by body zero bytes.
  const auto blocks = [](int count, std::string_view header, std::size_t body = 0) {
    std::string out;
    for (int i = 0; i < count; ++i) out.append(header).append(body, '\0');
    return out;
  };
  // FLAC block headers: type 1 (padding) or 3 (seek table), last-block flag clear, 24-bit length
  // 0.
  const std::string padding("\x01\0\0\0", 4), seektable("\x03\0\0\0", 4);
  // The probe and the write must both fail with this exact text when the block count is over the
  // limit.
  const std::string too_many = "The file could not be read as FLAC: more than 1024 metadata blocks";
  struct Case {
    const char* what;
    std::string blocks;   // put behind STREAMINFO
    std::string refused;  // the message of the probe and the transfer; empty: both succeed
  } cases[] = {
      {"a million empty padding blocks", blocks(1000000, padding), ""},
      // With STREAMINFO and the comment block, 1024 blocks besides padding.
      {"1022 empty seek tables", blocks(1022, seektable), ""},
      {"1023 empty seek tables", blocks(1023, seektable), too_many},
      {"three million empty seek tables", blocks(3000000, seektable), too_many},
      {"three seek tables of the largest size", blocks(3, "\x03\xFF\xFF\xFF", 0xFFFFFF),
       "The file could not be read as FLAC: more than 32 MiB in metadata blocks other than "
       "comments and pictures"},
  };
  // The file keeps STREAMINFO and the comment block, so 1022 extra blocks make 1024 non-padding
  // blocks and pass, while 1023 make 1025 and are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path source = copy("base.flac", "src/many.flac");
    shape(source, {{"vorbis", pairs({{"TITLE", "T"}, {"COMMENT", "old"}})}});
    std::string bytes = bytes_of(source);
    // The case needs a real FLAC stream: the "fLaC" marker first.
    ASSERT_EQ(bytes.compare(0, 4, "fLaC"), 0);
    // Bit 7 of a header's first byte is the last-block flag. If STREAMINFO were last, the inserted
    // blocks would fall after the end of the metadata.
    ASSERT_EQ(bytes[4] & 0x80, 0);  // STREAMINFO is not the last block
    // 4 marker bytes + 4 header bytes + 34 bytes of STREAMINFO body put the inserted blocks at
    // offset 42, right behind STREAMINFO.
    bytes.insert(4 + 4 + 34, c.blocks);
    write_bytes(source, bytes);
    const fs::path temp = copy("base.flac", "out/many.vlm-tmp.flac");
    const std::string temp_before = bytes_of(temp);
    const fs::path results = m_dir / "results";

    // The child runs the probe and the write alone, so its peak resident set measures only them.
    // Its results go to a file, because the child's gtest checks would not reach the parent.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rusage before{}, after{};
      getrusage(RUSAGE_SELF, &before);
      const auto info = probe_source(source, "flac");
      // When the probe refuses, the write is still asked with FLAC as the type, so both refusals
      // are checked.
      const auto written =
          write_tags(source, temp, "flac", info ? info->file_type : FileType::FLAC, kNote);
      getrusage(RUSAGE_SELF, &after);
      write_bytes(results, (info ? "read " + info->previous_comment : info.error()) + "\n" +
                               (written ? "written" : written.error()));
      // ru_maxrss is in kilobytes on Linux, so 24*1024 means 24 MiB. _exit skips the child's exit
      // handlers and gtest teardown.
      _exit(after.ru_maxrss - before.ru_maxrss > 24 * 1024 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 2 from the child means the memory limit was passed.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "peak memory grew by more than 24 MiB";
    if (c.refused.empty()) {
      // Success means the probe read the old comment and the write carried TITLE and the note.
      EXPECT_EQ(bytes_of(results), "read old\nwritten");
      EXPECT_EQ(dump(temp)["fields"], (pairs({{"TITLE", "T"}, {"COMMENT", kNote}})));
      expect_sound(temp);
    } else {
      // When refused, the probe and the write report the same message, and the output is left as
      // it was.
      EXPECT_EQ(bytes_of(results), c.refused + "\n" + c.refused);
      EXPECT_EQ(bytes_of(temp), temp_before);
    }
    // The source keeps its damaged bytes in every case.
    EXPECT_EQ(bytes_of(source), bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// Writers

TEST(LoudnessKey, Table) {
  // tags::is_loudness_key matches any key starting with "REPLAYGAIN_" in any case, plus the two
  // exact names iTunNORM and iTunSMPB in any case. A missing underscore, hyphens, a trailing
  // space, a leading character or an empty key do not match.
  struct Case {
    const char* key;
    bool loud;
  } cases[] = {
      {"REPLAYGAIN_TRACK_GAIN", true},
      {"replaygain_album_peak", true},
      {"ReplayGain_", true},
      {"iTunNORM", true},
      {"ITUNSMPB", true},
      {"replaygain", false},
      {"REPLAYGAIN-TRACK-GAIN", false},
      {"iTunNORM ", false},
      {"iTunPGAP", false},
      {"", false},
      {"xreplaygain_track", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tags::is_loudness_key(c.key), c.loud) << c.key;
}

using VorbisWriterTest = TagsTest;

// Each field table is written into each of the four Vorbis-comment containers. Loudness fields and
// every comment are dropped, and the note is appended last as "COMMENT". A DESCRIPTION survives
// only when the input also had a comment. Field names keep their case.
TEST_F(VorbisWriterTest, FieldsVendorAndPictures) {
  using Fields = std::vector<tags::detail::VorbisField>;
  struct Case {
    const char* what;
    Fields in;
    json out;
  } cases[] = {
      {"loudness and old comment dropped, description kept",
       {{"TITLE", "t"},
        {"Comment", "old"},
        {"DESCRIPTION", "d"},
        {"REPLAYGAIN_TRACK_GAIN", "-3 dB"},
        {"replaygain_track_peak", "0.9"}},
       pairs({{"TITLE", "t"}, {"DESCRIPTION", "d"}, {"COMMENT", kNote}})},
      {"description dropped without a comment",
       {{"TITLE", "t"}, {"DESCRIPTION", "d"}, {"Description", "e"}},
       pairs({{"TITLE", "t"}, {"COMMENT", kNote}})},
      {"names keep their case",
       {{"Artist", "a"}, {"comment", "x"}, {"Description", "e"}},
       pairs({{"Artist", "a"}, {"Description", "e"}, {"COMMENT", kNote}})},
      {"two comments become one",
       {{"COMMENT", "a"}, {"COMMENT", "b"}},
       pairs({{"COMMENT", kNote}})},
      {"empty set", {}, pairs({{"COMMENT", kNote}})},
  };
  const std::string cover = bytes_of(fixture("cover.png"));
  for (const char* target : {"base.flac", "base.ogg", "base.opus", "base.spx"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + ": " + c.what);
      const fs::path temp = copy(
          target, std::string("out.vlm-tmp.") + fs::path(target).extension().string().substr(1));
      // The vendor holds non-ASCII bytes to check that it is written back unchanged as UTF-8; the
      // picture list is empty.
      tags::VorbisComments comments{"My vendor \xC3\xA4", c.in, {}};
      const auto written = tags::write_vorbis_comments(comments, temp, kNote);
      ASSERT_TRUE(written) << written.error();
      // The writer returns true when it wrote tags into the file.
      EXPECT_TRUE(*written);
      const json d = dump(temp);
      EXPECT_EQ(d["vendor"], "My vendor \xC3\xA4");
      EXPECT_EQ(d["fields"], c.out);
      expect_sound(temp);
    }
  }
}

// Picture blocks read from one FLAC are written into another. The large picture outgrows the
// encoder's padding, so the audio frames must move.
TEST_F(VorbisWriterTest, FlacPicturesAndGrowingMetadata) {
  // Take the pictures from a shaped FLAC: a small cover and one large enough to outgrow the
  // encoder's padding, so the audio has to move.
  const fs::path src = copy("base.flac", "src.flac");
  shape(src, {{"pictures",
               {{{"file", fixture("cover.png").string()}, {"type", 3}, {"desc", "front"}},
                {{"file", fixture("big.png").string()}, {"type", 4}}}}});
  // Opens the shaped source for reading through the detail stream used by the FLAC metadata
  // reader.
  auto stream = tags::detail::FdStream::open(src, false);
  ASSERT_TRUE(stream);
  // With FlacKeep::Tags the reader keeps the tag-related blocks, pictures among them, as raw
  // bodies.
  const auto meta = tags::detail::read_flac_metadata(**stream, tags::detail::FlacKeep::Tags);
  ASSERT_TRUE(meta);
  tags::VorbisComments comments{"v", {{"TITLE", "t"}}, {}};
  // Picture bodies go over byte for byte, in file order.
  for (const auto& b : meta->blocks)
    if (b.type == tags::detail::kFlacPicture) comments.pictures.push_back(b.body);
  ASSERT_EQ(comments.pictures.size(), 2u);

  const fs::path temp = copy("base.flac", "out.flac");
  ASSERT_TRUE(tags::write_vorbis_comments(comments, temp, kNote));
  json d = dump(temp);
  EXPECT_EQ(d["fields"], (pairs({{"TITLE", "t"}, {"COMMENT", kNote}})));
  ASSERT_EQ(d["pictures"].size(), 2u);
  EXPECT_EQ(d["pictures"][0]["desc"], "front");
  EXPECT_EQ(d["pictures"][0]["width"], 8);
  // The large picture must arrive whole: its stored size equals the PNG's size.
  EXPECT_EQ(d["pictures"][1]["size"], fs::file_size(fixture("big.png")));
  EXPECT_GT(fs::file_size(fixture("big.png")), 20000u);
  expect_sound(temp);

  // Written again with less: the space is reused, the file keeps its size.
  const auto size = fs::file_size(temp);
  // Removing the large picture shrinks the metadata. An unchanged file size shows the freed room
  // became padding and the audio was not moved back.
  comments.pictures.pop_back();
  ASSERT_TRUE(tags::write_vorbis_comments(comments, temp, kNote));
  EXPECT_EQ(fs::file_size(temp), size);
  d = dump(temp);
  EXPECT_EQ(d["pictures"].size(), 1u);
  expect_sound(temp);
}

TEST_F(VorbisWriterTest, OggCommentSpanningPages) {
  // 150000 bytes exceeds one Ogg page's largest payload of 255*255 = 65025 bytes, so the comment
  // packet spans at least 3 pages.
  const std::string long_value(150000, 'x');
  for (const char* target : {"base.ogg", "base.opus"}) {
    SCOPED_TRACE(target);
    const fs::path temp =
        copy(target, std::string("long.") + fs::path(target).extension().string().substr(1));
    tags::VorbisComments comments{"vendor", {{"LYRICS", long_value}, {"Title", "t"}}, {}};
    ASSERT_TRUE(tags::write_vorbis_comments(comments, temp, kNote));
    const json d = dump(temp);
    EXPECT_EQ(d["fields"], (pairs({{"LYRICS", long_value}, {"Title", "t"}, {"COMMENT", kNote}})));
    expect_sound(temp);
  }
}

using Id3WriterTest = TagsTest;

// Reads the ID3v2 tag of a (shaped) MP3 file with TagLib and hands its frames to
// `write_id3v2_tag`.
std::expected<bool, std::string> write_from(const fs::path& source, const fs::path& temp) {
  // TagLib reads only the tags here (the last argument turns off audio properties).
  TagLib::MPEG::File f(source.c_str(), TagLib::ID3v2::FrameFactory::instance(), false);
  // With no ID3v2 tag in the source the writer gets nullopt; NoSourceTagLeavesTempUntouched shows
  // it then returns false and writes nothing.
  if (!f.hasID3v2Tag()) return tags::write_id3v2_tag(std::nullopt, temp, kNote);
  // The raw source bytes go along with the parsed tag, so frames TagLib cannot render can be
  // carried as written.
  return tags::write_id3v2_tag(tags::detail::copy_id3v2_frames(*f.ID3v2Tag(), bytes_of(source)),
                               temp, kNote);
}

// The first comment without a description receives the note and keeps its language. Loudness COMM
// and TXXX frames are dropped, other plain comments too, and a described comment stays, with the
// note added as a new "XXX" comment. Every output is ID3v2.4. An MP3 output loses its ID3v1 tag,
// and WAV and AIFF outputs get an upper-case "ID3 " chunk.
TEST_F(Id3WriterTest, FramesCopiedAndNotePlaced) {
  struct Case {
    const char* what;
    json frames;
    int version;
    json out;  // [id, desc, lang, text] per frame
  } cases[] = {
      {"loudness frames dropped, note in the first comment",
       {{"TIT2", "Title"},
        {"COMM", "eng", "iTunNORM", "0000"},
        {"TXXX", "REPLAYGAIN_ALBUM_GAIN", "-1 dB"},
        {"TXXX", "CATALOGNUMBER", "C1"},
        {"COMM", "eng", "", "old"},
        {"COMM", "deu", "", "alt"},
        {"RVA2", "track"}},
       4,
       {{"TIT2", nullptr, nullptr, {"Title"}},
        {"TXXX", "CATALOGNUMBER", nullptr, {"C1"}},
        {"COMM", "", "eng", {kNote}},
        {"RVA2", "track", nullptr, nullptr}}},
      {"described comment kept, note appended",
       {{"COMM", "eng", "Songs-DB_Custom1", "x"}, {"TPE1", "A"}},
       4,
       {{"COMM", "Songs-DB_Custom1", "eng", {"x"}},
        {"TPE1", nullptr, nullptr, {"A"}},
        {"COMM", "", "XXX", {kNote}}}},
      {"ID3v2.3 source",
       {{"TIT2", "T"}, {"COMM", "fra", "", "c"}, {"TXXX", "iTunSMPB", "x"}},
       3,
       {{"TIT2", nullptr, nullptr, {"T"}}, {"COMM", "", "fra", {kNote}}}},
  };
  for (const char* target : {"base.mp3", "base.wav", "base.aiff", "base.aac"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + ": " + c.what);
      const fs::path src = copy("bare.mp3", "src.mp3");
      shape(src, {{"id3", c.frames}, {"v", c.version}});
      const fs::path temp =
          copy(target, std::string("out.") + fs::path(target).extension().string().substr(1));
      const auto written = write_from(src, temp);
      ASSERT_TRUE(written) << written.error();
      EXPECT_TRUE(*written);
      const json d = dump(temp);
      ASSERT_TRUE(d["id3"].is_object()) << d;
      EXPECT_EQ(d["id3"]["version"], (json{2, 4, 0}));
      // Each frame is reduced to [id, desc, lang, text], with null where mutagen reports no such
      // field.
      json got = json::array();
      for (const auto& f : d["id3"]["frames"])
        got.push_back(
            {f["id"], f.value("desc", json()), f.value("lang", json()), f.value("text", json())});
      EXPECT_EQ(got, c.out);
      if (std::string(target) == "base.mp3") {
        EXPECT_TRUE(d["id3v1"].is_null());
      }
      if (std::string(target) == "base.wav" || std::string(target) == "base.aiff") {
        // The chunk name is upper case; the encoder's INFO list stays.
        const auto& chunks = d["chunks"];
        EXPECT_NE(std::find(chunks.begin(), chunks.end(), "ID3 "), chunks.end()) << chunks;
      }
      if (std::string(target) == "base.wav") {
        // The WAV encoder's own INFO item is kept beside the new ID3v2 chunk.
        EXPECT_EQ(d["info"], (pairs({{"ISFT", "Lavf59.27.100"}})));
      }
      expect_sound(temp);
    }
  }
}

// With no ID3v2 tag in the source, the writer reports false and the output keeps every byte.
TEST_F(Id3WriterTest, NoSourceTagLeavesTempUntouched) {
  const fs::path temp = copy("base.mp3", "out.mp3");
  const std::string before = bytes_of(temp);
  const auto written = write_from(fixture("bare.mp3"), temp);
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(bytes_of(temp), before);
}

// Each temp path is tried with the ID3v2 writer, the Vorbis writer or both; an empty message means
// that writer is not tried for the path. Write errors start with "Tags schreiben: ", OS errors end
// in "(os error N)", and a fixture copy must stay unchanged.
TEST_F(Id3WriterTest, Failures) {
  const fs::path src = copy("bare.mp3", "src.mp3");
  shape(src, {{"id3", {{"TIT2", "T"}}}});
  write_bytes(m_dir / "text.mp3", "no audio here at all");
  fs::create_directories(m_dir / "dir.mp3");
  struct Case {
    const char* temp;
    std::string id3_message, vorbis_message;
  } cases[] = {
      {"missing.mp3", "Tags schreiben: No such file or directory (os error 2)",
       "Tags schreiben: No such file or directory (os error 2)"},
      {"dir.mp3", "Tags schreiben: Is a directory (os error 21)",
       "Tags schreiben: Is a directory (os error 21)"},
      {"flac", "Tags schreiben: Attempted to write a tag to a format that does not support it", ""},
      {"mp3", "", "Tags schreiben: Attempted to write a tag to a format that does not support it"},
      {"m4a", "Tags schreiben: Attempted to write a tag to a format that does not support it",
       "Tags schreiben: Attempted to write a tag to a format that does not support it"},
      {"text.mp3", "Tags schreiben: No format could be determined from the provided file",
       "Tags schreiben: Attempted to write a tag to a format that does not support it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temp);
    // A name without a dot names a fixture kind. For example, "flac" copies base.flac to t.flac,
    // while "missing.mp3" is a path in the folder that is never created.
    const bool fixture_kind = std::string(c.temp).find('.') == std::string::npos;
    const fs::path temp = fixture_kind
                              ? copy("base." + std::string(c.temp), std::string("t.") + c.temp)
                              : m_dir / c.temp;
    const std::string before = fixture_kind ? bytes_of(temp) : "";
    if (!c.id3_message.empty()) {
      const auto r = write_from(src, temp);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.id3_message);
    }
    if (!c.vorbis_message.empty()) {
      const auto r = tags::write_vorbis_comments({"v", {{"A", "b"}}, {}}, temp, kNote);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.vorbis_message);
    }
    if (fixture_kind) {
      EXPECT_EQ(bytes_of(temp), before);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Tag transfer

using TransferTest = TagsTest;

// Covers each branch of write_tags by source type and extension. Every case runs its own check,
// and then the common ones: the note sits where note_place says, the output decodes, and a second
// probe finds it processed. When the source has no tags of its own, the encoder's tags in the
// output are kept and the note is added to them.
TEST_F(TransferTest, Branches) {
  const std::string cover = fixture("cover.png").string();
  struct Case {
    const char* what;
    const char* source_fixture;
    const char* source_name;
    json spec;
    const char* temp_fixture;
    std::function<void(const json&)> check;
  };
  // Frames as [id, desc, lang, text]; the result is empty when the output has no ID3v2 tag.
  const auto frames = [](const json& d) {
    json got = json::array();
    if (d["id3"].is_object())
      for (const auto& f : d["id3"]["frames"])
        got.push_back(
            {f["id"], f.value("desc", json()), f.value("lang", json()), f.value("text", json())});
    return got;
  };
  // The note as a new COMM with no description and language "XXX", written when the source offers
  // no comment to reuse.
  const json note_comm = {"COMM", "", "XXX", {kNote}};
  const std::vector<Case> cases = {
      {"MP3 without ID3v2: the last step keeps the encoder's frames",
       "bare.mp3",
       "a.mp3",
       {},
       "base.mp3",
       [&](const json& d) {
         // bare.mp3 brings no ID3v2, so the output keeps the TSSE frame base.mp3 was encoded with
         // and gains the note.
         EXPECT_EQ(frames(d), (json{{"TSSE", nullptr, nullptr, {"Lavf59.27.100"}}, note_comm}));
         EXPECT_TRUE(d["id3v1"].is_null());
       }},
      {"MP3 with ID3v2 and ID3v1",
       "bare.mp3",
       "a.mp3",
       {{"id3", {{"TIT2", "T"}, {"COMM", "eng", "iTunNORM", "1"}, {"COMM", "eng", "", "old"}}},
        {"id3v1", "v1"}},
       "base.mp3",
       [&](const json& d) {
         EXPECT_EQ(frames(d),
                   (json{{"TIT2", nullptr, nullptr, {"T"}}, {"COMM", "", "eng", {kNote}}}));
         EXPECT_TRUE(d["id3v1"].is_null());
       }},
      {"M4A with an empty item list",
       "base.m4a",
       "a.m4a",
       {{"mp4_delete", true}},
       "base.m4a",
       [&](const json& d) {
         // An empty source item list leaves just the comment item holding the note.
         EXPECT_EQ(d["mp4"], json::array({json::array({"\xC2\xA9"
                                                       "cmt",
                                                       {kNote}})}));
       }},
      {"M4A without an item list: the last step keeps the encoder's atoms",
       "base.m4a",
       "a.m4a",
       {{"mp4_no_udta", true}},
       "base.m4a",
       [&](const json& d) {
         // A source without an item list keeps the encoder's tool item in the output, with the
         // note after it.
         EXPECT_EQ(d["mp4"], json::array({json::array({"\xC2\xA9too", {"Lavf59.27.100"}}),
                                          json::array({"\xC2\xA9"
                                                       "cmt",
                                                       {kNote}})}));
       }},
      {"M4A items: comments and loudness atoms dropped, note last",
       "alac.m4a",
       "a.m4a",
       {{"mp4",
         {{"\xC2\xA9"
           "cmt",
           {"a", "b"}},
          {"\xC2\xA9nam", {"Title"}},
          {"----:com.apple.iTunes:iTuNnOrM", {"0000"}},
          {"----:org.example:replaygain_track_gain", {"-2 dB"}},
          {"----:com.apple.iTunes:CATALOG", {"C1"}},
          {"covr", {cover}},
          {"aART", {"AA"}},
          {"xid ", {"x-id"}},
          {"\xC2\xA9mvn", {"Movement"}}}},
        {"mp4_dup",
         "\xC2\xA9"
         "cmt"}},
       "alac.m4a",
       [&](const json& d) {
         // The duplicated comment items collapse into one, holding the note, at the end. Loudness
         // freeform items are dropped whatever their case, every other item survives, and the
         // codec stays ALAC.
         ASSERT_TRUE(d["mp4"].is_array());
         json keys = json::array();
         for (const auto& it : d["mp4"]) keys.push_back(it[0]);
         EXPECT_EQ(d["mp4"].back(), (json{"\xC2\xA9"
                                          "cmt",
                                          {kNote}}));
         EXPECT_EQ(std::count(keys.begin(), keys.end(),
                              "\xC2\xA9"
                              "cmt"),
                   1);
         for (const char* k : {"\xC2\xA9nam", "----:com.apple.iTunes:CATALOG", "covr", "aART",
                               "\xC2\xA9too", "xid ", "\xC2\xA9mvn"})
           EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
         for (const char* k :
              {"----:com.apple.iTunes:iTuNnOrM", "----:org.example:replaygain_track_gain"})
           EXPECT_EQ(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
         EXPECT_EQ(d["codec"], "alac");
       }},
      {"WAV INFO in order, lower-case icmt replaced, no ID3v2",
       "base.wav",
       "a.wav",
       {{"info", pairs({{"INAM", "Name"}, {"icmt", "old"}, {"IART", "Art"}})}},
       "base.wav",
       [&](const json& d) {
         // INFO keeps its order, the lower-case icmt goes, and ICMT with the note is appended; no
         // ID3v2 tag is added.
         EXPECT_EQ(d["info"], (pairs({{"INAM", "Name"}, {"IART", "Art"}, {"ICMT", kNote}})));
         EXPECT_TRUE(d["id3"].is_null());
       }},
      {"WAV with an empty INFO list and no ID3v2: the last step",
       "base.wav",
       "a.wav",
       {{"info", json::array()}},
       "base.wav",
       [&](const json& d) {
         // An empty INFO list in the source puts the note into ID3v2, while the encoder's ISFT
         // item stays.
         EXPECT_EQ(frames(d), (json{note_comm}));
         EXPECT_EQ(d["info"], (pairs({{"ISFT", "Lavf59.27.100"}})));
       }},
      {"WAV with INFO and ID3v2",
       "base.wav",
       "a.wav",
       {{"info", pairs({{"ICMT", "c"}})}, {"id3", {{"TIT2", "T"}, {"COMM", "eng", "", "c"}}}},
       "base.wav",
       [&](const json& d) {
         // With both INFO and ID3v2 in the source, each carries the note.
         EXPECT_EQ(d["info"], (pairs({{"ICMT", kNote}})));
         EXPECT_EQ(frames(d),
                   (json{{"TIT2", nullptr, nullptr, {"T"}}, {"COMM", "", "eng", {kNote}}}));
       }},
      {"AIFF with text chunks only: chunks not copied, note as ID3v2",
       "base.aiff",
       "a.aif",
       {{"aiff_text", {{"anno", {"anno"}}, {"comt", {"c"}}}}},
       "base.aiff",
       [&](const json& d) {
         // AIFF text chunks are not copied; the note goes into a new ID3v2 tag.
         EXPECT_EQ(frames(d), (json{note_comm}));
         for (const auto& ch : d["chunks"]) EXPECT_TRUE(ch != "ANNO" && ch != "COMT") << ch;
       }},
      {"AIFF with ID3v2",
       "base.aiff",
       "a.aiff",
       {{"id3", {{"TPE1", "A"}}}},
       "base.aiff",
       [&](const json& d) {
         EXPECT_EQ(frames(d), (json{{"TPE1", nullptr, nullptr, {"A"}}, note_comm}));
       }},
      {"FLAC without comment block but with a cover",
       "base.flac",
       "a.flac",
       {{"pictures", {{{"file", cover}, {"desc", "front"}}}}, {"flac_drop_comments", true}},
       "base.flac",
       [&](const json& d) {
         // Without a source comment block the vendor is empty, but the picture is still carried
         // with all its fields.
         EXPECT_EQ(d["vendor"], "");
         EXPECT_EQ(d["fields"], (pairs({{"COMMENT", kNote}})));
         ASSERT_EQ(d["pictures"].size(), 1u);
         EXPECT_EQ(d["pictures"][0], (json{{"type", 3},
                                           {"mime", "image/png"},
                                           {"desc", "front"},
                                           {"width", 8},
                                           {"height", 8},
                                           {"depth", 24},
                                           {"colors", 0},
                                           {"size", fs::file_size(cover)}}));
       }},
      {"FLAC fields, vendor, two icons",
       "base.flac",
       "a.flac",
       {{"vorbis", pairs({{"TITLE", "T"}, {"REPLAYGAIN_TRACK_GAIN", "1"}, {"DESCRIPTION", "D"}})},
        {"vendor", "src vendor"},
        {"pictures",
         {{{"file", cover}, {"type", 1}, {"desc", "i1"}},
          {{"file", cover}, {"type", 1}, {"desc", "i2"}},
          {{"file", cover}, {"type", 3}}}}},
       "base.flac",
       [&](const json& d) {
         // Of the two type 1 pictures only the later ("i2") remains, followed by the type 3 one.
         EXPECT_EQ(d["vendor"], "src vendor");
         EXPECT_EQ(d["fields"], (pairs({{"TITLE", "T"}, {"COMMENT", kNote}})));
         ASSERT_EQ(d["pictures"].size(), 2u);
         EXPECT_EQ(d["pictures"][0]["desc"], "i2");
         EXPECT_EQ(d["pictures"][1]["type"], 3);
       }},
      {"Ogg Vorbis",
       "base.ogg",
       "a.ogg",
       {{"vorbis", pairs({{"Title", "T"}, {"COMMENT", "c"}})}, {"vendor", "ven"}},
       "base.ogg",
       [&](const json& d) {
         EXPECT_EQ(d["vendor"], "ven");
         EXPECT_EQ(d["fields"], (pairs({{"Title", "T"}, {"COMMENT", kNote}})));
       }},
      {"Opus in an .ogg file takes the Opus branch",
       "base.opus",
       "a.ogg",
       {{"vorbis", pairs({{"ARTIST", "A"}})}},
       "base.opus",
       [&](const json& d) {
         // The branch follows the content: Opus data named .ogg is written as Opus.
         EXPECT_EQ(d["fields"], (pairs({{"ARTIST", "A"}, {"COMMENT", kNote}})));
       }},
      {"Speex in an .ogg file takes the Speex branch",
       "base.spx",
       "a.ogg",
       {{"vorbis", pairs({{"ARTIST", "A"}})}},
       "base.spx",
       [&](const json& d) {
         EXPECT_EQ(d["fields"], (pairs({{"ARTIST", "A"}, {"COMMENT", kNote}})));
       }},
      // RVA2, TDRL and TMOO are frames ID3v2.3 does not define; a source may carry them anyway
      // and they must survive into the 2.4 output.
      {"MP3 with an ID3v2.3 tag",
       "bare.mp3",
       "a.mp3",
       {{"id3",
         {{"TIT2", "T"},
          {"TXXX", "replaygain_track_gain", "1"},
          {"COMM", "eng", "", "c"},
          {"RVA2", "track"},
          {"TDRL", "2001"},
          {"TMOO", "Ruhig"}}},
        {"v", 3}},
       "base.mp3",
       [&](const json& d) {
         // Frames keep their source order, the REPLAYGAIN TXXX is dropped, and frames outside
         // ID3v2.3 survive into the 2.4 output.
         EXPECT_EQ(frames(d), (json{{"TIT2", nullptr, nullptr, {"T"}},
                                    {"COMM", "", "eng", {kNote}},
                                    {"RVA2", "track", nullptr, nullptr},
                                    {"TDRL", nullptr, nullptr, {"2001"}},
                                    {"TMOO", nullptr, nullptr, {"Ruhig"}}}));
         EXPECT_EQ(d["id3"]["version"], (json{2, 4, 0}));
       }},
      {"WAV without INFO list, with an \"id3 \" chunk",
       "bare.wav",
       "a.wav",
       {{"id3", {{"TIT2", "T"}}}, {"lower_chunk", true}},
       "bare.wav",
       [&](const json& d) {
         // The lower-case "id3 " chunk is read, and no INFO list is created for the output.
         EXPECT_EQ(frames(d), (json{{"TIT2", nullptr, nullptr, {"T"}}, note_comm}));
         EXPECT_TRUE(d["info"].is_null());
       }},
      {"ADTS content named .mp3",
       "base.aac",
       "a.mp3",
       {},
       "base.mp3",
       [&](const json& d) { EXPECT_EQ(frames(d).back(), note_comm); }},
      {"WAV content named .mp3",
       "base.wav",
       "a.mp3",
       {{"info", pairs({{"ICMT", "c"}})}},
       "base.mp3",
       [&](const json& d) { EXPECT_EQ(frames(d).back(), note_comm); }},
      {"FLAC content named .mp3",
       "base.flac",
       "a.mp3",
       {},
       "base.mp3",
       [&](const json& d) { EXPECT_EQ(frames(d).back(), note_comm); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path source = copy(c.source_fixture, std::string("src/") + c.source_name);
    shape(source, c.spec);
    const std::string ext = fs::path(c.source_name).extension().string().substr(1);
    // The output starts as the encoder-made fixture of the output kind, named "a.vlm-tmp.<ext>"
    // under out/.
    const fs::path temp = copy(c.temp_fixture, std::string("out/a.vlm-tmp.") + ext);
    const std::string before = bytes_of(source);
    const auto info = probe_source(source, ext);
    ASSERT_TRUE(info) << info.error();
    // Only a WAV source whose dump shows a non-empty INFO list makes INFO the note's place. For
    // example, the empty-INFO case gives false, so the note is looked for in ID3v2.
    const bool source_has_info = ext == "wav" && !dump(source)["info"].empty();
    const auto r = write_tags(source, temp, ext, info->file_type, kNote);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(bytes_of(source), before);
    const json d = dump(temp);
    c.check(d);
    // Done: mutagen reads the note where the output's format keeps its comment.
    EXPECT_EQ(d["notes"][note_place(ext, source_has_info)], json{kNote}) << d;
    expect_sound(temp);
    // The output is recognised as processed, with the note as its comment.
    const auto again = probe_source(temp, ext);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->already_processed);
    // The same bytes as kNote, spelled out.
    EXPECT_EQ(again->previous_comment, "[VLM -9.5 LUFS] Live take \xC3\xA4");
  }
}

// Frames that taggers get wrong in small ways: the note always lands in a comment mutagen reads
// (UTF-8 where the source's encoding byte is undefined); what TagLib cannot render faithfully is
// carried byte for byte or left out, never re-rendered as something else.
TEST_F(TransferTest, MalformedId3v2Frames) {
  using namespace std::string_literals;
  // Rows are [id, desc, lang, text, encoding]; the encoding column is filled only for COMM.
  const json title = {"TIT2", nullptr, nullptr, {"T"}, nullptr};
  // The note taking over the source's eng comment, written with encoding 3.
  const json note_eng = {"COMM", "", "eng", {kNote}, 3};
  // The note as a new comment with language "XXX", used when no source comment could be reused.
  const json note_new = {"COMM", "", "XXX", {kNote}, 3};
  struct Case {
    const char* what;
    const char* fixture;
    json frames;  // as tagtool.py writes them, in order
    int version;
    json out;  // [id, desc, lang, text, encoding] of every frame mutagen reads
    std::vector<std::pair<std::string, std::string>> carried;  // [id, body] as written
    std::string source_comment;
  };
  // In ID3v2.4 flags, 0x0040 marks grouping, 0x0008 compression, 0x0004 encryption and 0x0001 a
  // data length indicator; in ID3v2.3, 0x0080 marks compression and 0x0040 encryption. Comments
  // with an undefined encoding byte still yield an empty previous comment. Compressed frames are
  // unpacked and read. Encrypted, grouped or cut-short frames are left out. Other frames with
  // encoding 0x05 are carried as raw bytes.
  const std::vector<Case> cases = {
      {"comment encoding 0x05",
       "bare.mp3",
       {{"TIT2", "T"},
        raw_frame("COMM",
                  "\x05"
                  "eng\0old"s)},
       4,
       {title, note_eng},
       {},
       ""},
      {"comment encoding 0x14",
       "bare.mp3",
       {raw_frame("COMM",
                  "\x14"
                  "eng\0old"s),
        {"TIT2", "T"}},
       4,
       {note_eng, title},
       {},
       ""},
      {"comment encoding 0x04",
       "bare.mp3",
       {raw_frame("COMM",
                  "\x04"
                  "eng\0\0o\0l\0d\0"s)},
       4,
       {note_eng},
       {},
       ""},
      {"comment encoding 0x05 in an ID3v2.3 tag",
       "bare.mp3",
       {raw_frame("COMM",
                  "\x05"
                  "eng\0old"s),
        {"TIT2", "T"}},
       3,
       {note_eng, title},
       {},
       ""},
      {"comment encoding 0x05 in a WAV",
       "bare.wav",
       {raw_frame("COMM",
                  "\x05"
                  "eng\0old"s)},
       4,
       {note_eng},
       {},
       ""},
      {"comment encoding 0x05 in an AIFF",
       "base.aiff",
       {raw_frame("COMM",
                  "\x05"
                  "eng\0old"s)},
       4,
       {note_eng},
       {},
       ""},
      {"encrypted comment left out",
       "bare.mp3",
       {{"TIT2", "T"},
        raw_frame("COMM",
                  "\x80\x03"
                  "eng\0secret"s,
                  0x0004)},
       4,
       {title, note_new},
       {},
       ""},
      {"encrypted comment in an ID3v2.3 tag left out",
       "bare.mp3",
       {raw_frame("COMM",
                  "\x80\x00"
                  "eng\0secret"s,
                  0x0040),
        {"TIT2", "T"}},
       3,
       {title, note_new},
       {},
       ""},
      {"compressed frames unpacked",
       "bare.mp3",
       {raw_frame("TIT2", "\x03T", 0x0009, {{"zlib", true}}), raw_frame("COMM",
                                                                        "\x03"
                                                                        "deu\0Live"s,
                                                                        0x0009, {{"zlib", true}})},
       4,
       {title, {"COMM", "", "deu", {kNote}, 3}},
       {},
       "Live"},
      {"compressed frame in an ID3v2.3 tag unpacked",
       "bare.mp3",
       {raw_frame("TIT2", "\x00T"s, 0x0080, {{"zlib", true}})},
       3,
       {title, note_new},
       {},
       ""},
      {"compressed frame cut short left out",
       "bare.mp3",
       {raw_frame("TPE1", std::string(1, '\x03').append(300, 'a'), 0x0009,
                  {{"zlib", true}, {"truncate", true}}),
        {"TIT2", "T"}},
       4,
       {title, note_new},
       {},
       ""},
      {"grouped frame left out",
       "bare.mp3",
       {raw_frame("TPE1",
                  "\x07\x03"
                  "Artist",
                  0x0040),
        {"TIT2", "T"}},
       4,
       {title, note_new},
       {},
       ""},
      {"text frame with encoding 0x05 carried as written",
       "bare.mp3",
       {raw_frame("TIT2", "\x05Title"), raw_frame("TXXX", "\x05Key\0v"s), {"TPE1", "A"}},
       4,
       {{"TPE1", nullptr, nullptr, {"A"}, nullptr}, note_new},
       {{"TIT2", "\x05Title"}, {"TXXX", "\x05Key\0v"s}},
       ""},
      {"described comment with encoding 0x05 carried as written",
       "bare.mp3",
       {raw_frame("COMM",
                  "\x05"
                  "engSongs-DB\0x"s),
        {"COMM", "eng", "", "c"}},
       4,
       {note_eng},
       {{"COMM",
         "\x05"
         "engSongs-DB\0x"s}},
       "c"},
      {"text frame with encoding 0x05 in an ID3v2.3 tag carried as written",
       "bare.mp3",
       {raw_frame("TIT2", "\x05Title\xE4")},
       3,
       {note_new},
       {{"TIT2", "\x05Title\xE4"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ext = fs::path(c.fixture).extension().string().substr(1);
    const fs::path source = copy(c.fixture, "src/a." + ext);
    shape(source, {{"id3", c.frames}, {"v", c.version}});
    const fs::path temp =
        copy(c.fixture == std::string("bare.mp3") ? "base.mp3" : c.fixture, "out/a.vlm-tmp." + ext);
    const auto info = probe_source(source, ext);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->previous_comment, c.source_comment);
    const auto r = write_tags(source, temp, ext, info->file_type, kNote);
    ASSERT_TRUE(r) << r.error();

    const json d = dump(temp);
    ASSERT_TRUE(d["id3"].is_object()) << d;
    json got = json::array();
    for (const auto& f : d["id3"]["frames"]) {
      if (f["id"] == "TSSE") continue;  // the encoder's
      // The encoding is compared only for comments, where the note must be in UTF-8.
      got.push_back({f["id"], f.value("desc", json()), f.value("lang", json()),
                     f.value("text", json()), f["id"] == "COMM" ? f["encoding"] : json()});
    }
    EXPECT_EQ(got, c.out);
    // What mutagen cannot read stands as written, flags cleared; nothing else was added.
    const json& raw = d["id3"]["raw"];
    for (const auto& [id, body] : c.carried)
      EXPECT_NE(std::find(raw.begin(), raw.end(), json{id, 0, latin1(body)}), raw.end())
          << id << " " << d;
    // raw has one entry per frame in the output, so its size equals the readable frames plus the
    // carried ones only when nothing else was added.
    EXPECT_EQ(raw.size(), d["id3"]["frames"].size() + c.carried.size()) << d;
    // Nothing of an encrypted frame's body may reach the output tag.
    EXPECT_EQ(d["id3"].dump().find("secret"), std::string::npos);
    expect_sound(temp);
    const auto again = probe_source(temp, ext);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->already_processed);
    EXPECT_EQ(again->previous_comment, kNote);
  }
}

// The read-back after writing: a writer that reports success but leaves the note out, garbles
// it or puts it in another place than the format's own comment fails the output.
TEST_F(TransferTest, ReadBackFailsAWriterFault) {
  const std::string missing = "Tags schreiben: Vermerk fehlt in der Ausgabe";
  // Replaces the first occurrence of from; a missing pattern fails the case.
  const auto replace = [](std::string from, std::string to) {
    return [from, to](std::string& bytes) {
      const auto at = bytes.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      bytes.replace(at, from.size(), to);
    };
  };
  struct Case {
    const char* what;
    const char* fixture;
    const char* name;
    json spec;
    std::function<void(std::string&)> fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"MP3: note garbled", "bare.mp3", "a.mp3", {}, replace("[VLM", "[XLM"), missing},
      {"MP3: note frame with an undefined encoding",
       "bare.mp3",
       "a.mp3",
       {{"id3", {{"COMM", "eng", "", "c"}}}},
       // Behind the frame header, the encoding byte: UTF-8 (3) becomes 5, as the writer once
       // left it.
       [](std::string& bytes) {
         // The first COMM is the note frame, because base.mp3 brings only a TSSE frame besides it.
         const auto at = bytes.find("COMM");
         ASSERT_NE(at, std::string::npos);
         // An ID3v2 frame header is 10 bytes (id 4, size 4, flags 2), so at+10 is the encoding
         // byte.
         ASSERT_EQ(bytes[at + 10], '\x03');
         bytes[at + 10] = '\x05';
       },
       missing},
      {"MP3: nothing written", "bare.mp3", "a.mp3", {}, nullptr, missing},
      {"WAV: INFO comment renamed, the note still in ID3v2",
       "base.wav",
       "a.wav",
       {{"info", pairs({{"INAM", "n"}})}, {"id3", {{"TIT2", "T"}}}},
       replace("ICMT", "ICMX"),
       missing},
      {"AIFF: note garbled", "base.aiff", "a.aiff", {}, replace("[VLM", "[VLX"), missing},
      {"FLAC: note garbled", "base.flac", "a.flac", {}, replace("[VLM", "[XLM"), missing},
      {"Ogg Vorbis: note garbled", "base.ogg", "a.ogg", {}, replace("[VLM", "[XLM"), missing},
      {"Opus: note garbled", "base.opus", "a.opus", {}, replace("[VLM", "[XLM"), missing},
      {"M4A: note garbled",
       "base.m4a",
       "a.m4a",
       {{"mp4", {{"\xC2\xA9nam", {"N"}}}}},
       replace("[VLM", "[XLM"),
       missing},
      {"M4A: output damaged beyond reading",
       "base.m4a",
       "a.m4a",
       {},
       replace("moov", "mooX"),
       "Tags schreiben: The file could not be read as MP4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ext = fs::path(c.name).extension().string().substr(1);
    const fs::path source = copy(c.fixture, std::string("src/") + c.name);
    shape(source, c.spec);
    const fs::path temp =
        copy(c.fixture == std::string("bare.mp3") ? "base.mp3" : c.fixture, "out/" + ext);
    const auto info = probe_source(source, ext);
    ASSERT_TRUE(info) << info.error();
    const fs::path written = m_dir / ("written." + ext);
    // The transfer writes into a copy, so temp remains the untouched encoder output that the fault
    // is applied to or checked as is.
    fs::copy_file(temp, written, fs::copy_options::overwrite_existing);
    const auto kind = tags::detail::transfer_tags(source, written, ext, info->file_type, kNote);
    ASSERT_TRUE(kind) << kind.error();
    // The writer's real output must pass, which shows that only the fault makes the next check
    // fail.
    EXPECT_TRUE(tags::detail::check_note(written, *kind, kNote));
    // The fault: the output as the writer should have left it, then changed; or, without a
    // fault function, the encoder's output untouched.
    if (c.fault) {
      std::string bytes = bytes_of(written);
      c.fault(bytes);
      // The damaged bytes replace temp, which the failing check_note below reads.
      write_bytes(temp, bytes);
    }
    const auto r = tags::detail::check_note(temp, *kind, kNote);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

// An M4A output keeps the order of its source's items; the note comes last.
TEST_F(TransferTest, M4aItemsKeepTheSourceOrder) {
  // The source items are written in the order mp4_order gives, and the output must keep that
  // order. The comment and iTunNORM items are dropped, and the note goes last. The tool item
  // listed in mp4_order is the one the encoder wrote into base.m4a.
  const std::string cover = fixture("cover.png").string();
  const json items = {{"\xC2\xA9nam", {"N"}},
                      {"\xC2\xA9"
                       "ART",
                       {"A"}},
                      {"aART", {"AA"}},
                      {"----:com.apple.iTunes:CATALOG", {"C1"}},
                      {"----:com.apple.iTunes:iTunNORM", {"0"}},
                      {"covr", {cover}},
                      {"xid ", {"x-id"}},
                      {"\xC2\xA9"
                       "cmt",
                       {"old"}}};
  struct Case {
    const char* what;
    json order;  // the source's atoms, as tagtool.py puts them
    json out;    // the output's
  } cases[] = {
      {"reversed",
       {"xid ", "covr",
        "\xC2\xA9"
        "cmt",
        "----:com.apple.iTunes:iTunNORM", "----:com.apple.iTunes:CATALOG", "aART",
        "\xC2\xA9"
        "ART",
        "\xC2\xA9nam", "\xC2\xA9too"},
       {"xid ", "covr", "----:com.apple.iTunes:CATALOG", "aART",
        "\xC2\xA9"
        "ART",
        "\xC2\xA9nam", "\xC2\xA9too",
        "\xC2\xA9"
        "cmt"}},
      {"interleaved",
       {"aART", "\xC2\xA9too", "----:com.apple.iTunes:CATALOG", "\xC2\xA9nam", "covr",
        "----:com.apple.iTunes:iTunNORM", "xid ",
        "\xC2\xA9"
        "cmt",
        "\xC2\xA9"
        "ART"},
       {"aART", "\xC2\xA9too", "----:com.apple.iTunes:CATALOG", "\xC2\xA9nam", "covr", "xid ",
        "\xC2\xA9"
        "ART",
        "\xC2\xA9"
        "cmt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path source = copy("base.m4a", "src/a.m4a");
    shape(source, {{"mp4", items}, {"mp4_order", c.order}});
    const json before = dump(source);
    json source_keys = json::array();
    for (const auto& it : before["mp4"]) source_keys.push_back(it[0]);
    // Guards the premise: tagtool.py really wrote the items in the requested order.
    ASSERT_EQ(source_keys, c.order);
    const fs::path temp = copy("base.m4a", "out/a.vlm-tmp.m4a");
    ASSERT_TRUE(write_tags(source, temp, "m4a", FileType::MP4, kNote));
    const json d = dump(temp);
    json keys = json::array();
    for (const auto& it : d["mp4"]) keys.push_back(it[0]);
    EXPECT_EQ(keys, c.out);
    // The last item's value is exactly the note.
    EXPECT_EQ(d["mp4"].back()[1], json{kNote});
    expect_sound(temp);
  }
}

// Failures on the source side (a missing file, an unreadable MP4) return the bare message.
// Failures on the output side start with "Tags schreiben: ". Neither the source nor a regular
// output file may change.
TEST_F(TransferTest, Failures) {
  const fs::path mp3 = copy("bare.mp3", "src/a.mp3");
  shape(mp3, {{"id3", {{"TIT2", "T"}}}});
  const fs::path m4a = copy("base.m4a", "src/a.m4a");
  const fs::path flac = copy("base.flac", "src/a.flac");
  write_bytes(m_dir / "src/text.m4a", "not an mp4 file at all");
  fs::create_directories(m_dir / "out/dir.tmp");
  struct Case {
    fs::path source;
    const char* ext;
    FileType type;
    fs::path temp;
    std::string message;
  } cases[] = {
      {m_dir / "src/gone.mp3", "mp3", FileType::MPEG, fixture("base.mp3"),
       "No such file or directory (os error 2)"},
      {m_dir / "src/gone.m4a", "m4a", FileType::MP4, fixture("base.m4a"),
       "No such file or directory (os error 2)"},
      {m_dir / "src/text.m4a", "m4a", FileType::MP4, fixture("base.m4a"),
       "The file could not be read as MP4"},
      {mp3, "mp3", FileType::MPEG, m_dir / "out/dir.tmp",
       "Tags schreiben: Is a directory (os error 21)"},
      {m4a, "m4a", FileType::MP4, m_dir / "out/dir.tmp",
       "Tags schreiben: Is a directory (os error 21)"},
      {flac, "flac", FileType::FLAC, m_dir / "out/gone.flac",
       "Tags schreiben: No such file or directory (os error 2)"},
      {mp3, "mp3", FileType::MPEG, m_dir / "out/gone.mp3",
       "Tags schreiben: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string() + " -> " + c.temp.string());
    const std::string before = fs::exists(c.source) ? bytes_of(c.source) : "";
    // The output is read before and after only when it is a regular file, because a directory or a
    // missing path has no bytes to compare.
    const std::string temp_before = fs::is_regular_file(c.temp) ? bytes_of(c.temp) : "";
    const auto r = write_tags(c.source, c.temp, c.ext, c.type, kNote);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    if (fs::exists(c.source)) {
      EXPECT_EQ(bytes_of(c.source), before);
    }
    if (fs::is_regular_file(c.temp)) {
      EXPECT_EQ(bytes_of(c.temp), temp_before);
    }
  }
}

}  // namespace
}  // namespace velmora
