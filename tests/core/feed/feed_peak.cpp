// Runs one feed request in a process of its own, for tests that measure its cost:
//   feed_peak URL CA_FILE   prints "ok" or the error text, then the peak resident size in KiB,
//                           then the milliseconds the call took.
#include <sys/resource.h>

#include <chrono>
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
  const auto start = std::chrono::steady_clock::now();
  const auto result = velmora::fetch_feed_from(argv[1], roots.str());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << (result ? std::string("ok") : result.error()) << '\n'
            << usage.ru_maxrss << '\n'
            << took.count() << std::endl;
}
