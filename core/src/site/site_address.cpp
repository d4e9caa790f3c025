// The value of site_url(): the address this library was built with (VELMORA_SITE_URL).
#include "site/site.hpp"

#ifndef VELMORA_SITE_URL
#error "VELMORA_SITE_URL must be defined by the build"
#endif

namespace velmora {

std::string site_url() { return trim_site_url(VELMORA_SITE_URL); }

}  // namespace velmora
