// The product web site's base address, fixed at build time (CMake cache variable VELMORA_SITE_URL).
// The value is a library of its own that each executable links explicitly (CMakeLists.txt here).
#pragma once

#include <string>

namespace velmora {

// The configured https base address with every "/" at its end removed; callers append paths
// that begin with "/". A new text on every call; cannot fail; thread-safe.
std::string site_url();

// `url` without any "/" at its end ("x///" → "x"). Pure.
std::string trim_site_url(std::string url);

}  // namespace velmora
