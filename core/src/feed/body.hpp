// The feed body as the feed's value: the step after the body has been received and decoded.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// Deeper documents are refused rather than risking the stack of whoever writes them out again.
inline constexpr int feed_max_depth = 128;

// The decoded body must be valid UTF-8 (else libcurl's input/output text) and hold one JSON value
// of any kind, nested at most feed_max_depth containers deep, with nothing but JSON white space
// (space, tab, line feed, carriage return) before and after it (else "update.json unlesbar: "
// followed by the JSON reader's message). A byte-order mark or a NUL byte is no white space.
// Pure; thread-safe.
std::expected<nlohmann::json, std::string> read_feed_body(std::string_view body);

}  // namespace velmora
