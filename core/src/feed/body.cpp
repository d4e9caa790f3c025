// Reads a received, decoded feed body as the feed's value: valid UTF-8, then one JSON value of
// bounded depth with JSON white space around it, built in one pass that keeps to the deadline.
#include "feed/body.hpp"

#include <vector>

#include <curl/curl.h>

#include "text/text.hpp"

namespace velmora {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnreadable = "update.json unlesbar: ";
// The reader quotes the token it read last, which can be most of the body: the message keeps
// this many bytes of the token's end, where the fault is.
constexpr std::size_t kQuotedBytes = 64;
// The reader looks at the clock once every so many values.
constexpr unsigned kValuesPerClockLook = 4096;
constexpr std::string_view kEllipsis = "…";

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last kQuotedBytes bytes of `token`, from the start of a character, after "…".
std::string excerpt(std::string_view token) {
  if (token.size() <= kQuotedBytes) return std::string(token);
  token.remove_prefix(token.size() - kQuotedBytes);
  while (!token.empty() && continuation_byte(token.front())) token.remove_prefix(1);
  return std::string(kEllipsis) + std::string(token);
}

// A message in the JSON reader's own form, for what the reader lets through; `byte` counts from 1.
std::string reader_error(std::size_t byte, const std::string& what) {
  return feed_error_text(std::string(kUnreadable) +
                         json::parse_error::create(101, byte,
                                                   "syntax error while parsing value - " + what,
                                                   static_cast<const json*>(nullptr))
                             .what());
}

// One pass over the text: checks the syntax, the depth and the deadline, and builds the value
// as the reader's own parse would (a repeated key keeps its last value).
class Reader final : public nlohmann::json_sax<json> {
 public:
  explicit Reader(Clock::time_point deadline) : m_deadline(deadline) {}

  json value;
  std::string error;  // when the pass stops: the whole error text

  bool null() override { return put(nullptr); }
  bool boolean(bool b) override { return put(b); }
  bool number_integer(number_integer_t n) override { return put(n); }
  bool number_unsigned(number_unsigned_t n) override { return put(n); }
  bool number_float(number_float_t n, const string_t&) override { return put(n); }
  bool string(string_t& s) override { return put(std::move(s)); }
  bool binary(binary_t&) override { return false; }  // no JSON text holds one
  bool key(string_t& k) override {
    m_member = &(*m_open.back())[std::move(k)];
    return true;
  }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string& last_token, const json::exception& e) override {
    // The message quotes the last token whole; only its end is kept.
    error = e.what();
    const std::string quoted = "'" + last_token + "'";
    if (const auto at = error.find(quoted); at != std::string::npos) {
      error.replace(at, quoted.size(), "'" + excerpt(last_token) + "'");
    }
    error = feed_error_text(std::string(kUnreadable) + error);
    return false;
  }

 private:
  // Places `v` where the text has reached: the whole value, the next element or the member
  // whose key was read last. Null once the pass must stop.
  json* place(json&& v) {
    if (++m_values % kValuesPerClockLook == 0 && Clock::now() >= m_deadline) {
      error = feed_timed_out();
      return nullptr;
    }
    if (m_open.empty()) {
      value = std::move(v);
      return &value;
    }
    json& parent = *m_open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *m_member = std::move(v);
    return m_member;
  }
  bool put(json&& v) { return place(std::move(v)) != nullptr; }
  // An open container is the last element of its parent, which takes nothing else until it is
  // closed, so the pointer stays valid.
  bool open(json&& container) {
    if (m_open.size() >= static_cast<std::size_t>(kFeedMaxDepth)) {
      error = std::string(kUnreadable) + "nesting deeper than " + std::to_string(kFeedMaxDepth) +
              " levels";
      return false;
    }
    json* placed = place(std::move(container));
    if (placed == nullptr) return false;
    m_open.push_back(placed);
    return true;
  }
  bool close() {
    m_open.pop_back();
    return true;
  }

  Clock::time_point m_deadline;
  std::vector<json*> m_open;  // the containers not yet closed, outermost first
  json* m_member = nullptr;
  unsigned m_values = 0;
};

}  // namespace

std::string feed_timed_out() {
  return std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": the limit of " +
         std::to_string(kFeedTimeLimit.count()) + " milliseconds for the whole exchange ran out";
}

std::string feed_error_text(std::string_view text) {
  std::string valid = text::lossy_utf8(text);
  if (valid.size() <= kFeedErrorBytes) return valid;
  valid.resize(text::utf8_cut(valid, kFeedErrorBytes - kEllipsis.size()));
  return valid + std::string(kEllipsis);
}

std::expected<json, std::string> read_feed_body(std::string_view body, Clock::time_point deadline) {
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
  // One pass through the reader's event interface. (Its callback parser, which could drop deep
  // parts as it goes, takes time quadratic in the number of objects in an array.)
  Reader reader(deadline);
  if (!json::sax_parse(body, &reader)) return std::unexpected(std::move(reader.error));
  // A NUL inside the value or before it has already failed the parse: this one follows it.
  if (const auto nul = body.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(reader_error(nul + 1, "unexpected NUL byte; expected end of input"));
  }
  return std::move(reader.value);
}

}  // namespace velmora
