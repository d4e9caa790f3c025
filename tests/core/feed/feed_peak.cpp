// Runs one feed request and reports this process's peak memory, for tests that measure it:
//   feed_peak URL CA_FILE   prints "ok" or the error text, then the peak resident size in KiB.
#include <sys/resource.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "feed/feed.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: feed_peak URL CA_FILE\n";
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream roots;
  roots << in.rdbuf();
  const auto result = velmora::fetch_feed_from(argv[1], roots.str());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << (result ? std::string("ok") : result.error()) << '\n' << usage.ru_maxrss << '\n';
}
