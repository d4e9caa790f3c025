// The permission check of plug-in calls. Pure functions over the build-time tables; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace shell {

// The scheme and host under which the shell serves the embedded page ("shell://localhost/…").
inline constexpr std::string_view kLocalScheme = "shell";
inline constexpr std::string_view kLocalOrigin = "shell://localhost";

// Whole-string match where "*" stands for any run of characters ("/" included); letter case counts.
bool glob_match(std::string_view pattern, std::string_view text);

// True when `url` is a page of the embedded assets (served through the shell's own scheme).
bool is_local_url(std::string_view url);

// Who makes a call.
struct Caller {
  std::string window;   // the calling window's label
  std::string webview;  // the calling webview's label
  std::string url;      // the calling page's address
};

// What a permitted plug-in call runs with.
struct Permitted {
  const ScopeEntries* command_scope = nullptr;  // none here
  const ScopeEntries* global_scope = nullptr;   // the plug-in's global scope, if any
};

// The refusal text of a plug-in call that the tables do not allow.
std::string acl_refusal(std::string_view key);

// Checks the plug-in call `key` ("plugin:<plugin>|<command>") of `caller`: refused when a deny
// grant matches, or when no allow grant matches the caller's window or webview label and page.
// Fails with "Command <key> not allowed by ACL".
std::expected<Permitted, std::string> check_plugin_call(const Acl& acl, std::string_view key,
                                                        const Caller& caller);

// Whether the URL-opening plug-in may open `url` under `scope`: some allowed entry's "url" pattern
// matches the whole text and no denied entry's does.
bool url_in_scope(const ScopeEntries* scope, std::string_view url);

}  // namespace shell
