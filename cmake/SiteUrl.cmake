# The product web site's address, checked where the build takes it: https, then a host (a name,
# an IPv4 address or a bracketed IPv6 address) with an optional port, and no path, query,
# fragment or user. "/" at its end are allowed; site_url() removes them.

# Sets <out> to what is wrong with <url> as the site address, or to "" when nothing is.
function(velmora_site_url_problem url out)
  set(name "[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?")
  set(ipv6 "\\[[0-9A-Fa-f:.]+\\]")
  if(NOT url MATCHES "^https://")
    set(problem "must be an https address")
  elseif(NOT url MATCHES "^https://(${name}|${ipv6})(:[0-9]+)?/*$")
    set(problem "must be https:// and a host (and port) with no path")
  else()
    set(problem "")
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Stops the configuration when <url> is no site address.
function(velmora_require_site_url url)
  velmora_site_url_problem("${url}" problem)
  if(problem)
    message(FATAL_ERROR "VELMORA_SITE_URL ${problem}, not '${url}'")
  endif()
endfunction()
