// The form of a site address: its trailing "/" removed.
#include "site/site.hpp"

namespace velmora {

std::string trim_site_url(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace velmora
