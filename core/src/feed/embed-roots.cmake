# Writes a C++ source that holds the built-in root certificates (PEM) as one byte array.
# Run by the build:  cmake -DBUNDLE=<pem> [-DEXTRA=<pem>] -DOUT=<cpp> -P embed-roots.cmake
# EXTRA, when given, is appended to the bundle (local test builds that trust a test CA).

function(read_pem path out_hex)
  file(READ "${path}" text)
  string(FIND "${text}" "-----BEGIN CERTIFICATE-----" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${path} holds no PEM certificate")
  endif()
  file(READ "${path}" hex HEX)
  set(${out_hex} "${hex}" PARENT_SCOPE)
endfunction()

read_pem("${BUNDLE}" hex)
set(origin "${BUNDLE}")
if(EXTRA)
  read_pem("${EXTRA}" extra_hex)
  # A newline between the two, in case the bundle does not end with one.
  string(APPEND hex "0a${extra_hex}")
  string(APPEND origin " + ${EXTRA}")
endif()

# Sixteen bytes a line, each as 0xNN.
string(REPEAT "[0-9a-f]" 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")

file(WRITE "${OUT}.tmp" "// Generated at build time from ${origin}; do not edit.
#include \"feed/feed.hpp\"

namespace velmora {
namespace {

constexpr unsigned char kRootPem[] = {
${bytes}
};

}  // namespace

std::string_view builtin_root_certificates() {
  return {reinterpret_cast<const char*>(kRootPem), sizeof kRootPem};
}

}  // namespace velmora
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
