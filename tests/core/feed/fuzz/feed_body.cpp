// Fuzzes the reading of a decoded feed body. Whatever the bytes: invalid UTF-8 is the client's
// read error; otherwise the body is accepted exactly when the JSON reader accepts it as one
// value with nothing but JSON white space around it and no deeper than the limit, and then the
// value is the reader's, begins and ends where a JSON value can, survives being written out and
// read again, and stops being accepted once a NUL, a byte-order mark or a stray letter is added.
// Every error text is short and valid UTF-8, whatever of the body the reader quotes.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "feed/body.hpp"
#include "text/text.hpp"

namespace {

using nlohmann::json;

void check(bool ok) {
  if (!ok) std::abort();
}

int depth(const json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth(child));
  return deepest + 1;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool unreadable(const std::expected<json, std::string>& result) {
  return !result && result.error().starts_with("update.json unlesbar: ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto result = velmora::read_feed_body(in);
  if (!result) {
    check(result.error().size() <= velmora::kFeedErrorBytes);
    check(velmora::text::lossy_utf8(result.error()) == result.error());
  }

  if (velmora::text::lossy_utf8(in) != in) {
    check(!result && result.error().starts_with(curl_easy_strerror(CURLE_WRITE_ERROR)));
    return 0;
  }
  const bool reader_accepts = json::accept(in);
  const bool expected = reader_accepts && !in.starts_with("\xEF\xBB\xBF") &&
                        in.find('\0') == std::string_view::npos &&
                        depth(json::parse(in)) <= velmora::kFeedMaxDepth;
  check(result.has_value() == expected);
  if (!result) {
    check(unreadable(result));
    return 0;
  }

  check(*result == json::parse(in));
  // Only white space around the value: what is left starts and ends as a JSON value can.
  std::string_view core = in;
  while (!core.empty() && json_space(core.front())) core.remove_prefix(1);
  while (!core.empty() && json_space(core.back())) core.remove_suffix(1);
  check(!core.empty());
  check(std::string_view("[{\"-0123456789tfn").find(core.front()) != std::string_view::npos);
  check(std::string_view("]}\"0123456789el").find(core.back()) != std::string_view::npos);

  // Written out and read again, the text stays the same (a number too large for a double is
  // written as null, so the value itself may change once).
  for (const std::string& written : {result->dump(), result->dump(2)}) {
    const auto reread = velmora::read_feed_body(written);
    check(reread && reread->dump() == result->dump());
  }
  const auto spaced = velmora::read_feed_body(" \r\n\t" + std::string(in) + "\n ");
  check(spaced && *spaced == *result);
  const std::string body(in);
  check(unreadable(velmora::read_feed_body(body + std::string(1, '\0'))));
  check(unreadable(velmora::read_feed_body("\xEF\xBB\xBF" + body)));
  check(unreadable(velmora::read_feed_body(body + "x")));
  return 0;
}
