// Locates the ffmpeg executable shipped beside ours and runs it as a child process.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

// A program to start by its path (no search along PATH) and its arguments.
struct FfmpegCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

// The located executable with "-nostdin", "-hide_banner", "-y"; the caller appends its own
// arguments. Located anew on every call: <exe folder>/ffmpeg when anything exists there
// (links followed), else <exe folder>/../ffmpeg untested. Thread-safe; cannot fail.
FfmpegCommand ffmpeg_command();

// Both outputs of a finished child, and whether it could be started and waited for.
struct ChildOutput {
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  int status = 0;   // wait status
};

// Runs `command` to its end with standard input from the null device, both pipes read together.
// Fails with "ffmpeg nicht startbar: <system text> (os error N)" when the child cannot be started
// or waited for. Blocks the calling thread; thread-safe.
std::expected<ChildOutput, std::string> run_child(const FfmpegCommand& command);

// Runs `command`: on exit code 0 the child's standard error as lossy UTF-8; otherwise the last line
// of it ("ffmpeg Fehler" when it is empty) or the start failure above. Standard output is dropped.
std::expected<std::string, std::string> run_ffmpeg(const FfmpegCommand& command);

}  // namespace velmora
