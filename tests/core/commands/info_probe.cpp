// Prints the `info` answer as JSON. Copied into laid-out folders by the command tests, as the
// runner looks for ffmpeg beside its executable.
#include <cstdio>

#include "commands/commands.hpp"

int main() {
  nlohmann::json answer = velmora::info();
  std::printf("%s\n", answer.dump().c_str());
  return 0;
}
