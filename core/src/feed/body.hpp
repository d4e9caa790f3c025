// The feed body as the feed's value: the step after the body has been received and decoded, and
// the limits and texts the request and this step share.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// Deeper documents are refused rather than risking the stack of whoever writes them out again.
inline constexpr int kFeedMaxDepth = 128;

// One limit for the whole exchange: resolving, connecting, TLS, redirects, head and body, and
// decoding and reading the body.
inline constexpr std::chrono::milliseconds kFeedTimeLimit{8'000};

// No error text is longer: the texts can quote the server's bytes.
inline constexpr std::size_t kFeedErrorBytes = 512;

// The text of a feed request whose time limit ran out (libcurl's time-out text and the limit).
std::string feed_timed_out();

// `text` as an error text of the feed: valid UTF-8 (U+FFFD for each invalid sequence) and at most
// kFeedErrorBytes bytes (cut at a character with "…"). Pure; thread-safe.
std::string feed_error_text(std::string_view text);

// The decoded body must be valid UTF-8 (else libcurl's input/output text) and hold one JSON value
// of any kind, nested at most kFeedMaxDepth containers deep, with nothing but JSON white space
// (space, tab, line feed, carriage return) before and after it (else "update.json unlesbar: "
// followed by the JSON reader's message, its quote of the body cut short). A byte-order mark or
// a NUL byte is no white space. Reading stops with feed_timed_out() once `deadline` has passed.
// Every error text is a feed_error_text. Pure but for the clock; thread-safe.
std::expected<nlohmann::json, std::string> read_feed_body(
    std::string_view body,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace velmora
