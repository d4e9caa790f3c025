// The root certificates of the window driver built against the local test site: the public
// bundle that the product embeds, followed by the test CA that the site test writes before it
// starts the driver. Both are read once, at the first request.
#include <fstream>
#include <iterator>
#include <string>

#include "feed/feed.hpp"

namespace velmora {

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string_view builtin_root_certificates() {
  static const std::string roots = read_file(E2E_ROOT_BUNDLE) + "\n" + read_file(E2E_SITE_CA);
  return roots;
}

}  // namespace velmora
