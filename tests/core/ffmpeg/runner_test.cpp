/*
 * Tests how the ffmpeg program is located, how a child is started, what run_child reports (both
 * outputs and the wait status) and how run_ffmpeg turns that into a success or an error text. Most
 * cases run the fake program built with the tests; each argument after the three fixed flags is a
 * step such as "err:", "out:", "exit:", "kill:", "flood:", "sleep:", "stdin" or "fds", and the
 * expectations show what each step does. The start, inheritance and threading cases check that
 * both pipes are drained together and that children started in parallel get only their own
 * descriptors. The last two tests run the real ffmpeg that the build links into bin/.
 */
#include "ffmpeg/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempDir;

// The command starts with the same three flags as ffmpeg_command, so only the steps differ.
// Escapes such as \n reach the fake as two characters; the expected results show it turning them
// into control characters.
FfmpegCommand fake(std::vector<std::string> steps) {
  FfmpegCommand command{FAKE_FFMPEG, {"-nostdin", "-hide_banner", "-y"}};
  command.args.insert(command.args.end(), steps.begin(), steps.end());
  return command;
}

// std::getline drops a final newline without adding an empty line, and it keeps any '\r' inside
// the line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FfmpegCommand, BesideTheTestExecutable) {
  auto command = ffmpeg_command();
  // Every test executable sits in bin/ beside the build's link to ffmpeg.
  EXPECT_EQ(command.program, fs::read_symlink("/proc/self/exe").parent_path() / "ffmpeg");
  EXPECT_EQ(command.args, (std::vector<std::string>{"-nostdin", "-hide_banner", "-y"}));
}

TEST(FfmpegCommand, LocatesBesideElseOneFolderUp) {
  enum class Entry { none, file, folder, link_to_file, dangling_link };
  struct Case {
    const char* name;
    Entry beside;
    bool above;  // an "ffmpeg" file in the folder above
    bool expect_beside;
  } cases[] = {
      {"beside wins over above", Entry::file, true, true},
      {"only above", Entry::none, true, false},
      {"neither: above, untested", Entry::none, false, false},
      {"dangling link beside", Entry::dangling_link, true, false},
      {"link beside", Entry::link_to_file, false, true},
      {"folder beside counts", Entry::folder, false, true},
  };
  // Each case gets a fresh app folder holding the helper, so a file or link left by one case
  // cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path app = dir.path() / "app";
    fs::create_directory(app);
    fs::copy_file(WHERE_FFMPEG, app / "where_ffmpeg");
    if (c.above) fs::copy_file(FAKE_FFMPEG, dir.path() / "ffmpeg");
    switch (c.beside) {
      case Entry::none:
        break;
      case Entry::file:
        fs::copy_file(FAKE_FFMPEG, app / "ffmpeg");
        break;
      case Entry::folder:
        fs::create_directory(app / "ffmpeg");
        break;
      case Entry::link_to_file:
        fs::create_symlink(FAKE_FFMPEG, app / "ffmpeg");
        break;
      case Entry::dangling_link:
        fs::create_symlink(dir.path() / "missing", app / "ffmpeg");
        break;
    }
    // The helper prints the command it resolved, one item per line: the program and then the three
    // flags, which makes four lines.
    auto run = run_child({app / "where_ffmpeg", {}});
    ASSERT_TRUE(run) << run.error();
    auto lines = lines_of(run->out);
    ASSERT_EQ(lines.size(), 4u) << run->out;
    // A folder counts as found and a dangling link does not. When nothing exists beside the
    // helper, the path one folder up is returned as "app/../ffmpeg" without any check that a file
    // is there.
    EXPECT_EQ(lines[0], c.expect_beside ? (app / "ffmpeg").string() : app.string() + "/../ffmpeg");
    EXPECT_EQ(std::vector(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"-nostdin", "-hide_banner", "-y"}));
  }
}

TEST(RunFfmpeg, CannotStart) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  fs::copy_file(FAKE_FFMPEG, dir.path() / "not-executable");
  fs::permissions(dir.path() / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    fs::path program;
    int errnum;
  } cases[] = {
      {dir.path() / "app" / ".." / "ffmpeg", ENOENT},  // neither place holds an ffmpeg
      {dir.path() / "folder", EACCES},
      {dir.path() / "not-executable", EACCES},
  };
  // The ENOENT case goes through an "app" folder that does not exist. exec fails the same way in
  // run_ffmpeg and run_child, so both give the same text: strerror followed by the errno number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto ffmpeg = run_ffmpeg({c.program, {"-version"}});
    ASSERT_FALSE(ffmpeg);
    EXPECT_EQ(ffmpeg.error(), "ffmpeg nicht startbar: " + std::string(strerror(c.errnum)) +
                                  " (os error " + std::to_string(c.errnum) + ")");
    auto child = run_child({c.program, {}});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), ffmpeg.error());
  }
}

TEST(RunFfmpeg, FailureIsTheLastLineOfTheErrorOutput) {
  struct Case {
    std::vector<std::string> steps;
    std::string expected;
  } cases[] = {
      {{"err:first\\nsecond\\n", "exit:1"}, "second"},
      {{"err:first\\r\\nsecond\\r\\n", "exit:1"}, "second"},
      {{"err:first\\nsecond", "exit:2"}, "second"},
      {{"exit:1"}, "ffmpeg Fehler"},
      {{"err:first\\n\\n", "exit:1"}, ""},
      {{"err:first\\r\\n\\r\\n", "exit:1"}, ""},
      {{"err:\\n", "exit:1"}, ""},
      {{"err:only\\r", "exit:1"}, "only\r"},             // a lone carriage return is not a line end
      {{"err:bad \\xff\\n", "exit:255"}, "bad \uFFFD"},  // invalid UTF-8 replaced
      {{"out:banner\\n", "err:Invalid argument\\n", "exit:1"}, "Invalid argument"},
      {{"err:killed\\n", "kill:9"}, "killed"},  // an end by a signal is a failure too
      {{"kill:15"}, "ffmpeg Fehler"},
  };
  // The error is the last line of the error output, where "\n" and "\r\n" both end a line. For
  // example, "first\nsecond\n" gives the lines first and second, so the result is "second".
  // "first\n\n" ends in an empty line, so the result is "". With no error output at all the text
  // is "ffmpeg Fehler".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.front());
    auto result = run_ffmpeg(fake(c.steps));
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), c.expected);
  }
}

// The success case keeps the error output whole, with its line ends. Only the lone byte \xc3,
// which is invalid UTF-8, becomes U+FFFD, and the standard output is dropped.
TEST(RunFfmpeg, SuccessIsTheWholeErrorOutputWithoutStandardOutput) {
  auto result =
      run_ffmpeg(fake({"out:not for the caller\\n", "err:first\\r\\nsecond \\xc3\\n\\n"}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "first\r\nsecond \uFFFD\n\n");
}

TEST(RunChild, ReportsBothOutputsAndTheWaitStatus) {
  auto exited = run_child(fake({"out:o", "err:e", "exit:3"}));
  ASSERT_TRUE(exited) << exited.error();
  EXPECT_EQ(exited->out, "o");
  EXPECT_EQ(exited->err, "e");
  // The status is the raw value from waitpid, so the wait macros decode it.
  ASSERT_TRUE(WIFEXITED(exited->status));
  EXPECT_EQ(WEXITSTATUS(exited->status), 3);

  auto signalled = run_child(fake({"kill:9"}));
  ASSERT_TRUE(signalled) << signalled.error();
  ASSERT_TRUE(WIFSIGNALED(signalled->status));
  EXPECT_EQ(WTERMSIG(signalled->status), SIGKILL);
}

TEST(RunChild, StandardInputIsTheNullDevice) {
  auto result = run_ffmpeg(fake({"stdin"}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "stdin:null");
}

TEST(RunChild, MegabytesOnBothPipesDoNotStall) {
  // The child fills its error output first, then its standard output: reading one pipe to its
  // end before the other would block both sides for ever.
  constexpr std::size_t size = 4 << 20;
  auto result = run_child(fake({"flood:" + std::to_string(size)}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->err, std::string(size, 'e'));
  EXPECT_EQ(result->out, std::string(size, 'o'));
}

std::set<int> inheritable_fds_of_this_process() {
  std::set<int> fds;
  // Only descriptors without FD_CLOEXEC are collected, since those would pass to any child
  // whatever run_child does.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

TEST(RunChild, ChildrenOfParallelRunsInheritNoPipes) {
  // While one child runs (its pipes open in this process), another one starts: it must hold
  // nothing but its own three standard descriptors (and what this process passed on anyway).
  std::thread slow([] { EXPECT_TRUE(run_ffmpeg(fake({"sleep:1500"}))); });
  // The 300 ms head start lets the slow child's pipes be open in this process while the second
  // child starts; that child still runs for about another 1.2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto allowed = inheritable_fds_of_this_process();
  allowed.insert({0, 1, 2});
  auto result = run_ffmpeg(fake({"fds"}));
  slow.join();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->starts_with("fds:")) << *result;
  std::istringstream in(result->substr(4));
  // The fake writes its open descriptors after "fds:", separated by white space.
  for (int fd; in >> fd;) EXPECT_TRUE(allowed.contains(fd)) << "inherited descriptor " << fd;
}

TEST(RunChild, ManyThreadsAtOnce) {
  constexpr int count = 8;
  std::vector<std::string> results(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([i, &results] {
      auto result = run_ffmpeg(fake({"err:child " + std::to_string(i), "flood:100000", "exit:1"}));
      // The flood step writes 'e' bytes with no newline after "child i", so the last error line is
      // the thread's own number followed by 100000 'e'. Getting exactly that shows that no thread
      // received another child's output.
      results[i] = result ? "success?" : result.error();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(results[i], "child " + std::to_string(i) + std::string(100000, 'e'));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The build's ffmpeg (Debian's, linked beside the executables) offers what the batch uses.
TEST(ShippedFfmpeg, OffersTheFiltersAndEncodersTheBatchUses) {
  // Names are matched with spaces on both sides so that a longer name containing one of them does
  // not count as found.
  struct Case {
    const char* list;
    std::vector<std::string> names;
  } cases[] = {
      {"-filters", {" loudnorm ", " volume ", " asoftclip "}},
      {"-encoders",
       {" libmp3lame ", " aac ", " alac ", " flac ", " libopus ", " libvorbis ", " pcm_s16le ",
        " pcm_s24le ", " pcm_s32le ", " pcm_s16be ", " pcm_s24be ", " pcm_s32be "}},
  };
  for (const auto& c : cases) {
    auto command = ffmpeg_command();
    command.args.emplace_back(c.list);
    auto run = run_child(command);
    ASSERT_TRUE(run) << run.error();
    // A list command only counts if ffmpeg exits normally with status 0.
    ASSERT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0);
    for (const auto& name : c.names) EXPECT_NE(run->out.find(name), std::string::npos) << name;
  }
}

TEST(ShippedFfmpeg, MeasuresIntoItsErrorOutput) {
  auto command = ffmpeg_command();
  // A 1 s, 440 Hz sine from lavfi is measured by loudnorm and written to the null muxer. The JSON
  // measurement appears in the error output, which run_ffmpeg returns on success.
  for (const char* arg : {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-vn", "-af",
                          "loudnorm=print_format=json", "-f", "null", "-"})
    command.args.emplace_back(arg);
  auto result = run_ffmpeg(command);
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(result->find("\"input_i\" : \""), std::string::npos) << *result;

  command = ffmpeg_command();
  command.args.emplace_back("-no-such-option");
  // An unknown option makes ffmpeg fail, and only its last error line comes back, so the text
  // holds no newline.
  auto failure = run_ffmpeg(command);
  ASSERT_FALSE(failure);
  EXPECT_FALSE(failure.error().empty());
  EXPECT_EQ(failure.error().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velmora
