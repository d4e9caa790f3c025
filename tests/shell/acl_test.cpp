// The resolved permission tables and the checks made with them.
#include <gtest/gtest.h>

#include "app_context.hpp"
#include "shell/acl.hpp"

namespace {

const shell::Acl& acl() {
  static const shell::Context c = velmora::build_app_context(velmora::embedded_assets());
  return c.acl;
}

const shell::Caller main_page{"main", "main", "shell://localhost/index.html"};

std::vector<std::string> keys(const std::string& plugin,
                              std::initializer_list<const char*> commands) {
  std::vector<std::string> out;
  for (const char* c : commands) out.push_back("plugin:" + plugin + "|" + c);
  return out;
}

TEST(Acl, AllowTableHoldsExactlyTheNinetyEightKeys) {
  std::vector<std::string> expected;
  auto add = [&](std::vector<std::string> more) {
    expected.insert(expected.end(), more.begin(), more.end());
  };
  add(keys("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                   "shell_version", "supports_multiple_windows", "version"}));
  add(keys("dialog", {"message", "open", "save"}));
  add(keys("event", {"emit", "emit_to", "listen", "unlisten"}));
  add(keys("image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  add(keys("menu", {"append",
                    "create_default",
                    "get",
                    "insert",
                    "is_checked",
                    "is_enabled",
                    "items",
                    "new",
                    "popup",
                    "prepend",
                    "remove",
                    "remove_at",
                    "set_accelerator",
                    "set_as_app_menu",
                    "set_as_help_menu_for_nsapp",
                    "set_as_window_menu",
                    "set_as_windows_menu_for_nsapp",
                    "set_checked",
                    "set_enabled",
                    "set_icon",
                    "set_text",
                    "text"}));
  add(keys("opener", {"open_url", "reveal_item_in_dir"}));
  add(keys("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                    "resolve_directory"}));
  add(keys("resources", {"close"}));
  add(keys("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                    "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  add(keys("webview",
           {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}));
  add(keys("window", {"activity_name",
                      "available_monitors",
                      "current_monitor",
                      "cursor_position",
                      "get_all_windows",
                      "inner_position",
                      "inner_size",
                      "internal_toggle_maximize",
                      "is_always_on_top",
                      "is_closable",
                      "is_decorated",
                      "is_enabled",
                      "is_focused",
                      "is_fullscreen",
                      "is_maximizable",
                      "is_maximized",
                      "is_minimizable",
                      "is_minimized",
                      "is_resizable",
                      "is_visible",
                      "monitor_from_point",
                      "outer_position",
                      "outer_size",
                      "primary_monitor",
                      "scale_factor",
                      "scene_identifier",
                      "start_dragging",
                      "theme",
                      "title"}));
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 98u);

  std::vector<std::string> actual;
  for (const auto& [key, grants] : acl().allow) {
    actual.push_back(key);
    ASSERT_EQ(grants.size(), 1u) << key;
    const shell::Grant& g = grants[0];
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(g.webviews.empty()) << key;
    EXPECT_TRUE(g.context.local) << key;
    EXPECT_TRUE(g.context.remote_urls.empty()) << key;
    EXPECT_FALSE(g.scope_id) << key;
  }
  EXPECT_EQ(actual, expected);  // the map orders keys by their bytes
  EXPECT_TRUE(acl().deny.empty());
  EXPECT_TRUE(acl().command_scopes.empty());
}

TEST(Acl, GlobalScopeOfTheOpenerOnly) {
  ASSERT_EQ(acl().global_scopes.size(), 1u);
  const auto& scope = acl().global_scopes.at("opener");
  std::vector<std::string> urls;
  for (const auto& entry : scope.allow) {
    ASSERT_EQ(entry.size(), 1u);
    urls.push_back(entry.at("url").get<std::string>());
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_TRUE(scope.deny.empty());
}

TEST(Acl, TwelveManifests) {
  struct Case {
    const char* name;
    std::size_t permissions;
    std::size_t defaults;
  } cases[] = {{"core", 0, 9},           {"core:app", 30, 8},   {"core:event", 8, 4},
               {"core:image", 10, 5},    {"core:menu", 44, 22}, {"core:path", 16, 8},
               {"core:resources", 2, 1}, {"core:tray", 24, 12}, {"core:webview", 36, 4},
               {"core:window", 156, 28}, {"dialog", 10, 3},     {"opener", 7, 3}};
  ASSERT_EQ(acl().manifests.size(), 12u);
  for (const auto& c : cases) {
    auto it = acl().manifests.find(c.name);
    ASSERT_NE(it, acl().manifests.end()) << c.name;
    EXPECT_EQ(it->second.permissions.size(), c.permissions) << c.name;
    ASSERT_TRUE(it->second.default_set) << c.name;
    EXPECT_EQ(it->second.default_set->identifier, "default");
    EXPECT_EQ(it->second.default_set->members.size(), c.defaults) << c.name;
  }
  EXPECT_FALSE(acl().manifests.contains("__app-acl__"));
  // Question and confirmation boxes are message boxes.
  const auto& dialog = acl().manifests.at("dialog").permissions;
  EXPECT_EQ(dialog.at("allow-ask").allow_commands, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.at("deny-confirm").deny_commands, std::vector<std::string>{"message"});
  const auto& window = acl().manifests.at("core:window").permissions;
  EXPECT_EQ(window.at("allow-start-dragging").allow_commands,
            std::vector<std::string>{"start_dragging"});
  EXPECT_EQ(acl().manifests.at("core").default_set->members.front(), "core:path:default");
}

TEST(Acl, RefusalsAndGrants) {
  struct Case {
    const char* key;
    shell::Caller caller;
    bool allowed;
  } cases[] = {
      {"plugin:window|start_dragging", main_page, true},
      {"plugin:window|internal_toggle_maximize", main_page, true},
      {"plugin:dialog|open", main_page, true},
      {"plugin:dialog|message", main_page, true},
      {"plugin:event|listen", main_page, true},
      {"plugin:opener|open_url", main_page, true},
      {"plugin:opener|reveal_item_in_dir", main_page, true},
      {"plugin:window|set_title", main_page, false},
      {"plugin:window|close", main_page, false},
      {"plugin:window|set_size", main_page, false},
      {"plugin:window|maximize", main_page, false},
      {"plugin:window|toggle_maximize", main_page, false},
      {"plugin:window|set_min_size", main_page, false},
      {"plugin:opener|open_path", main_page, false},
      {"plugin:dialog|ask", main_page, false},
      {"plugin:app|app_hide", main_page, false},
      {"plugin:webview|create_webview_window", main_page, false},
      {"plugin:shell|execute", main_page, false},
      {"plugin:window|", main_page, false},
      {"plugin:Window|title", main_page, false},
      {"window|title", main_page, false},
      {"plugin:window|title", {"other", "other", "shell://localhost/index.html"}, false},
      {"plugin:dialog|open", {"Main", "Main", "shell://localhost/index.html"}, false},
      {"plugin:dialog|open", {"main2", "main2", "shell://localhost/index.html"}, false},
      {"plugin:dialog|open", {"main", "main", "https://evil.example/index.html"}, false},
      {"plugin:dialog|open", {"main", "main", "http://localhost/index.html"}, false},
      {"plugin:dialog|open", {"main", "main", "shell://localhost.evil.example/"}, false},
      {"plugin:dialog|open", {"main", "main", "file:///tmp/index.html"}, false},
      {"plugin:dialog|open", {"main", "main", ""}, false},
  };
  for (const auto& c : cases) {
    auto result = shell::check_plugin_call(acl(), c.key, c.caller);
    EXPECT_EQ(result.has_value(), c.allowed)
        << c.key << " from " << c.caller.window << " at " << c.caller.url;
    if (!result) {
      EXPECT_EQ(result.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(Acl, OpenerCallsRunWithTheGlobalUrlScope) {
  auto permitted = shell::check_plugin_call(acl(), "plugin:opener|open_url", main_page);
  ASSERT_TRUE(permitted);
  EXPECT_EQ(permitted->global_scope, &acl().global_scopes.at("opener"));
  EXPECT_EQ(permitted->command_scope, nullptr);
  auto window = shell::check_plugin_call(acl(), "plugin:window|title", main_page);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->global_scope, nullptr);
}

TEST(Acl, UrlPatterns) {
  const shell::ScopeEntries* scope = &acl().global_scopes.at("opener");
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://velmora.example/datenschutz.html", true},
      {"https://velmora.example/a/b?c=d&e=f#frag", true},
      {"http://127.0.0.1:8080/", true},
      {"https://", true},
      {"http://", true},
      {"mailto:info@velmora.example", true},
      {"mailto:", true},
      {"tel:+49301234567", true},
      {"HTTPS://velmora.example/", false},
      {"Https://velmora.example/", false},
      {"HTTP://velmora.example/", false},
      {"MAILTO:info@velmora.example", false},
      {"TEL:+49301234567", false},
      {"file:///etc/passwd", false},
      {"file:/etc/passwd", false},
      {"/etc/passwd", false},
      {"velmora.example", false},
      {"www.velmora.example/index.html", false},
      {"", false},
      {"ftp://velmora.example/", false},
      {"javascript:alert(1)", false},
      {"shell://localhost/index.html", false},
      {" https://velmora.example/", false},
      {"https:/velmora.example", false},
      {"xhttps://velmora.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::url_in_scope(scope, c.url), c.allowed) << c.url;
  EXPECT_FALSE(shell::url_in_scope(nullptr, "https://velmora.example/"));
}

TEST(Glob, WholeStringCaseSensitive) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {{"main", "main", true}, {"main", "main2", false}, {"main", "Main", false},
               {"*", "", true},        {"*", "a/b/c", true},     {"a*c", "abc", true},
               {"a*c", "ac", true},    {"a*c", "abcd", false},   {"*c", "cbc", true},
               {"a**b", "ab", true},   {"a*b*c", "axbyc", true}, {"a*b*c", "axbyd", false},
               {"", "", true},         {"", "a", false}};
  for (const auto& c : cases)
    EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
