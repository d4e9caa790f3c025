// Fuzzes the text helpers that see tag and file-name bytes: whatever the input, lossy decoding
// yields UTF-8 that glibc's strict decoder accepts, keeps valid input as it is, and the helpers
// that take its output keep it valid.
#include "text/text.hpp"

#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool glibc_accepts(std::string_view s) {
  static iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string in(s), out(s.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  std::size_t il = in.size(), ol = out.size();
  return iconv(cd, &ip, &il, &op, &ol) != std::size_t(-1) && il == 0;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string text = velmora::text::lossy_utf8(in);
  check(glibc_accepts(text));
  check(velmora::text::lossy_utf8(text) == text);
  if (glibc_accepts(in)) check(text == in);

  const std::string lower = velmora::text::to_lower(text);
  check(glibc_accepts(lower));
  const std::string trimmed = velmora::text::trim(text);
  check(glibc_accepts(trimmed) && trimmed.size() <= text.size());
  for (const auto& word : velmora::text::split_words(text)) {
    check(!word.empty() && glibc_accepts(word) && velmora::text::trim(word) == word);
  }
  return 0;
}
