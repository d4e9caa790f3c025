#include "feed/body.hpp"

#include <curl/curl.h>

#include "text/text.hpp"

namespace velmora {
namespace {

using nlohmann::json;

constexpr std::string_view unreadable = "update.json unlesbar: ";

// A message in the JSON reader's own form, for what the reader lets through; `byte` counts from 1.
std::string reader_error(std::size_t byte, const std::string& what) {
  return std::string(unreadable) +
         json::parse_error::create(101, byte, "syntax error while parsing value - " + what,
                                   static_cast<const json*>(nullptr))
             .what();
}

}  // namespace

std::expected<json, std::string> read_feed_body(std::string_view body) {
  if (text::lossy_utf8(body) != body) {
    return std::unexpected(std::string(curl_easy_strerror(CURLE_WRITE_ERROR)) +
                           ": stream did not contain valid UTF-8");
  }
  // The reader skips a byte-order mark at the start, and takes a NUL byte for the end of the
  // input, so whatever follows one would go unread. Neither is white space.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(
        reader_error(1, "unexpected byte-order mark; expected '[', '{', or a literal"));
  }
  bool too_deep = false;
  const json::parser_callback_t limit_depth = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= feed_max_depth) {
      too_deep = true;
      return false;  // the deep part is dropped; the document is refused below
    }
    return true;
  };
  json value;
  try {
    value = json::parse(body, limit_depth);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(unreadable) + e.what());
  }
  if (too_deep) {
    return std::unexpected(std::string(unreadable) + "nesting deeper than " +
                           std::to_string(feed_max_depth) + " levels");
  }
  // A NUL inside the value or before it has already failed the parse: this one follows it.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(reader_error(nul + 1, "unexpected NUL byte; expected end of input"));
  }
  return value;
}

}  // namespace velmora
