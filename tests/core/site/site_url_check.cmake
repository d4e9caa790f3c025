# The build's check of the site address:  cmake -DMODULE=<cmake/SiteUrl.cmake> -P site_url_check.cmake
# With -DREQUIRE=<url> it only runs the check that stops a configuration.
include(${MODULE})

if(DEFINED REQUIRE)
  velmora_require_site_url("${REQUIRE}")
  return()
endif()

# address | what is wrong ("" for a good address)
set(cases
  "https://velmora.example|"
  "https://velmora.example/|"
  "https://velmora.example///|"
  "https://www.example.com|"
  "https://127.0.0.1:8443|"
  "https://127.0.0.1:8443/|"
  "https://[::1]:8443|"
  "https://localhost|"
  "http://velmora.example|must be an https address"
  "HTTPS://velmora.example|must be an https address"
  "ftp://velmora.example|must be an https address"
  "velmora.example|must be an https address"
  "|must be an https address"
  "https://|must be https:// and a host (and port) with no path"
  "https:///update.json|must be https:// and a host (and port) with no path"
  "https://x.example/path/|must be https:// and a host (and port) with no path"
  "https://x.example/path|must be https:// and a host (and port) with no path"
  "https://x.example//path|must be https:// and a host (and port) with no path"
  "https://x.example:8443/path/|must be https:// and a host (and port) with no path"
  "https://x.example/?q=1|must be https:// and a host (and port) with no path"
  "https://x.example#top|must be https:// and a host (and port) with no path"
  "https://user@x.example|must be https:// and a host (and port) with no path"
  "https://x.example:|must be https:// and a host (and port) with no path"
  "https://x.example:port|must be https:// and a host (and port) with no path"
  "https://x.example /|must be https:// and a host (and port) with no path"
  "https://x.example.|must be https:// and a host (and port) with no path")

set(failures 0)
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar REVERSE)
  string(SUBSTRING "${case}" 0 ${bar} url)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${case}" ${after} -1 expected)
  velmora_site_url_problem("${url}" problem)
  if(NOT problem STREQUAL expected)
    message(SEND_ERROR "'${url}': expected '${expected}', got '${problem}'")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# A configuration with an address that has a path stops with the message; a good one goes on.
foreach(url "https://x.example/path/" "https://x.example/")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DMODULE=${MODULE} -DREQUIRE=${url} -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " err "${err}")  # CMake wraps its messages
  set(refusal "VELMORA_SITE_URL must be https:// and a host \\(and port\\) with no path, not '${url}'")
  if(url MATCHES "path" AND (rc EQUAL 0 OR NOT err MATCHES "${refusal}"))
    message(SEND_ERROR "'${url}' did not stop the configuration: ${rc} ${err}")
  elseif(NOT url MATCHES "path" AND NOT rc EQUAL 0)
    message(SEND_ERROR "'${url}' stopped the configuration: ${err}")
  endif()
endforeach()
