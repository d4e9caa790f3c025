// Prints the command the runner prepares, one item a line: program first, then the arguments.
// Copied into laid-out folders by the runner tests, as the runner looks beside its executable.
#include <cstdio>

#include "ffmpeg/runner.hpp"

int main() {
  auto command = velmora::ffmpeg_command();
  std::printf("%s\n", command.program.c_str());
  for (const auto& arg : command.args) std::printf("%s\n", arg.c_str());
  return 0;
}
