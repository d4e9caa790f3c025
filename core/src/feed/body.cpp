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

// Reads the syntax only, and stops at the first container nested deeper than the limit.
class DepthCheck final : public nlohmann::json_sax<json> {
 public:
  bool too_deep = false;
  std::string error;  // the reader's message

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  bool enter() {
    too_deep = ++m_depth > feed_max_depth;
    return !too_deep;
  }
  bool leave() {
    --m_depth;
    return true;
  }
  int m_depth = 0;
};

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
  // Syntax and depth first, without building anything; then the value. (The reader's callback
  // parser, which could drop deep parts as it goes, takes time quadratic in the number of
  // objects in an array.)
  DepthCheck check;
  if (!json::sax_parse(body, &check)) {
    return std::unexpected(
        std::string(unreadable) +
        (check.too_deep ? "nesting deeper than " + std::to_string(feed_max_depth) + " levels"
                        : check.error));
  }
  json value = json::parse(body, nullptr, false);
  // A NUL inside the value or before it has already failed the parse: this one follows it.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(reader_error(nul + 1, "unexpected NUL byte; expected end of input"));
  }
  return value;
}

}  // namespace velmora
