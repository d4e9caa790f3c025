// The feed request: one HTTPS GET of the site's "/update.json".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

// The built-in public root certificates (PEM), embedded at build time.
std::string_view builtin_root_certificates();

// The user agent every feed request sends: "VELMORA/" and the product version.
std::string_view feed_user_agent();

// GET `url` over HTTPS (redirects to https only) and read the body as any JSON value
// (read_feed_body). `roots` is the PEM set of trusted roots (the system's trust store is never
// consulted). Fails with libcurl's text or "update.json unlesbar: …", short and valid UTF-8
// (feed_error_text). Blocking, for at most 8 s from the call to the value read from the body,
// name lookups, decoding and reading included; thread-safe; keeps nothing between calls.
std::expected<nlohmann::json, std::string> fetch_feed_from(const std::string& url,
                                                           std::string_view roots);

// fetch_feed_from(site_url() + "/update.json", builtin_root_certificates()).
std::expected<nlohmann::json, std::string> fetch_feed();

}  // namespace velmora
