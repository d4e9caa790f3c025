// Routing of page calls: plug-in calls through the permission tables, the application's own
// commands to its handler unchecked, and the shell's answers when nobody takes a call.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "app_context.hpp"
#include "runtime.hpp"

namespace {

// Keeps the last value or error and counts the answers, so tests can confirm each call is answered
// exactly once.
struct Recorder : shell::Resolver {
  std::optional<std::string> value, error;
  int answers = 0;
  void resolve(std::string json) override {
    value = std::move(json);
    ++answers;
  }
  void reject(std::string text) override {
    error = std::move(text);
    ++answers;
  }
};

// Records only the command part, e.g. "open" for "plugin:dialog|open". It answers with the JSON
// string "picked", which the resolver receives serialized as "\"picked\"".
struct FakeDialog : shell::Plugin {
  std::vector<std::string>* calls;
  explicit FakeDialog(std::vector<std::string>* c) : calls(c) {}
  std::string name() const override { return "dialog"; }
  void call(shell::detail::CallContext& call) override {
    calls->push_back(call.command);
    call.resolver->resolve(nlohmann::json("picked"));
  }
};

class Routing : public ::testing::Test {
 protected:
  std::vector<std::string> plugin_calls;
  std::vector<std::string> app_calls;
  bool accept = true;
  std::unique_ptr<shell::detail::Runtime> runtime;

  // Each test gets a fresh runtime built from the embedded context. The handler logs "name args
  // window" for every call; it returns false to decline when accept is cleared, and otherwise
  // resolves {"ok":true}.
  void SetUp() override {
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    plugins.push_back(std::make_unique<FakeDialog>(&plugin_calls));
    runtime = std::make_unique<shell::detail::Runtime>(
        velmora::build_app_context(velmora::embedded_assets()), std::move(plugins),
        [this](shell::Invocation inv) {
          app_calls.push_back(inv.name + " " + inv.args + " " + inv.window);
          if (!accept) return false;
          inv.resolver->resolve(nlohmann::json{{"ok", true}});
          return true;
        });
  }

  std::shared_ptr<Recorder> call(const std::string& name, const shell::Caller& caller,
                                 nlohmann::json args = nlohmann::json::object()) {
    // Shared because dispatch takes the resolver as a shared pointer; the test reads the recorded
    // answer afterwards.
    auto r = std::make_shared<Recorder>();
    runtime->dispatch(nullptr, caller, name, std::move(args), r);
    return r;
  }
};

// The caller on the embedded index page. Other tests vary its first two labels or its URL to
// provoke refusals.
const shell::Caller kMainPage{"main", "main", "shell://localhost/index.html"};

TEST_F(Routing, OwnCommandsGoToTheHandlerUncheckedFromAnyWindow) {
  for (const char* window : {"main", "other"}) {
    for (const char* name : {"info", "cancel", "process", "feed"}) {
      // Two windows times four names makes eight calls, every one answered by the handler with no
      // permission check.
      auto r = call(name, {window, window, "shell://localhost/index.html"}, {{"paths", {"/a"}}});
      EXPECT_EQ(r->value, R"({"ok":true})") << name << " from " << window;
      EXPECT_EQ(r->answers, 1);
    }
  }
  ASSERT_EQ(app_calls.size(), 8u);
  // Arguments arrive compactly serialized. The entries are in call order, so the first is "info"
  // from main and the last is "feed" from other.
  EXPECT_EQ(app_calls[0], R"(info {"paths":["/a"]} main)");
  EXPECT_EQ(app_calls[7], R"(feed {"paths":["/a"]} other)");
  EXPECT_TRUE(plugin_calls.empty());
}

TEST_F(Routing, DeclinedCommandIsRejectedAsNotFound) {
  accept = false;
  for (const char* name : {"nope", "Info", "CANCEL", ""}) {
    auto r = call(name, kMainPage);
    // Names are matched case-sensitively, and an empty name is declined too. The message starts
    // with a lowercase "command".
    EXPECT_EQ(r->error, std::string("command ") + name + " not found");
    EXPECT_EQ(r->answers, 1);
  }
}

TEST_F(Routing, OwnCommandsOnlyFromTheEmbeddedPage) {
  auto r = call("info", {"main", "main", "https://evil.example/"});
  // A page outside the embedded origin is refused before the handler is reached. The refusal uses
  // the ACL message with a capital "Command".
  EXPECT_EQ(r->error, "Command info not allowed by ACL");
  EXPECT_TRUE(app_calls.empty());
}

TEST_F(Routing, PluginCallsAreChecked) {
  auto ok = call("plugin:dialog|open", kMainPage, {{"options", {{"directory", true}}}});
  EXPECT_EQ(ok->value, R"("picked")");
  EXPECT_EQ(plugin_calls, std::vector<std::string>{"open"});

  struct Case {
    const char* key;
    shell::Caller caller;
  } refused[] = {{"plugin:dialog|open", {"other", "other", "shell://localhost/index.html"}},
                 {"plugin:dialog|open", {"main", "main", "https://evil.example/"}},
                 {"plugin:window|set_title", kMainPage},
                 {"plugin:window|close", kMainPage},
                 {"plugin:opener|open_path", kMainPage}};
  // A second window, a remote URL and commands without a grant are each refused, so only the first
  // call reached the fake plug-in.
  for (const auto& c : refused) {
    auto r = call(c.key, c.caller);
    EXPECT_EQ(r->error, std::string("Command ") + c.key + " not allowed by ACL");
  }
  EXPECT_EQ(plugin_calls.size(), 1u);
  EXPECT_TRUE(app_calls.empty());
}

TEST_F(Routing, GrantedCommandsWithoutALinuxEquivalentNameThemselves) {
  for (const char* key :
       {"plugin:menu|append", "plugin:tray|new", "plugin:app|register_listener",
        "plugin:webview|internal_toggle_devtools", "plugin:window|activity_name"}) {
    auto r = call(key, kMainPage);
    ASSERT_TRUE(r->error) << key;
    // These calls pass the permission check but are answered with an error that names the full
    // command key.
    EXPECT_EQ(*r->error, std::string("command ") + key + " is not available on Linux");
  }
}

TEST_F(Routing, AppAndPathQueriesAnswer) {
  EXPECT_EQ(call("plugin:app|version", kMainPage)->value, "\"" VELMORA_TEST_VERSION "\"");
  EXPECT_EQ(call("plugin:app|name", kMainPage)->value, R"("VELMORA")");
  EXPECT_EQ(call("plugin:app|identifier", kMainPage)->value, R"("com.orlindo.velmora")");
  // The ".." is resolved: "/a", "b" and "../c" join to "/a/c". The extension comes back without
  // its dot.
  EXPECT_EQ(call("plugin:path|join", kMainPage, {{"paths", {"/a", "b", "../c"}}})->value,
            R"("/a/c")");
  EXPECT_EQ(call("plugin:path|basename", kMainPage, {{"path", "/x/song.flac"}})->value,
            R"("song.flac")");
  EXPECT_EQ(call("plugin:path|extname", kMainPage, {{"path", "/x/song.flac"}})->value, R"("flac")");
  EXPECT_EQ(call("plugin:path|is_absolute", kMainPage, {{"path", "x/y"}})->value, "false");
}

TEST_F(Routing, BaseDirectoriesByTheirNumbers) {
  // The expected paths are computed from GLib's user directories, and the application directories
  // append the identifier to them.
  const std::filesystem::path config = g_get_user_config_dir(), data = g_get_user_data_dir(),
                              cache = g_get_user_cache_dir();
  const std::string app = "com.orlindo.velmora";
  struct Case {
    int directory;
    std::optional<std::string> path;  // nullopt: refused
  } cases[] = {
      {2, cache.string()},
      {3, config.string()},
      {4, data.string()},
      {5, data.string()},
      {12, g_get_tmp_dir()},
      {13, (config / app).string()},
      {14, (data / app).string()},
      {15, (data / app).string()},
      {16, (cache / app).string()},
      {17, (data / app / "logs").string()},
      {21, g_get_home_dir()},
      {22, g_get_user_runtime_dir()},
      {0, std::nullopt},
      {19, std::nullopt},
      {20, std::nullopt},
      {24, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = call("plugin:path|resolve_directory", kMainPage, {{"directory", c.directory}});
    if (c.path) {
      EXPECT_EQ(r->value, nlohmann::json(*c.path).dump()) << c.directory;
    } else {
      // Numbers with no directory mapped to them are rejected with "unknown path".
      EXPECT_EQ(r->error, "unknown path") << c.directory;
    }
  }
  // A given path is appended to the resolved base directory.
  EXPECT_EQ(
      call("plugin:path|resolve_directory", kMainPage, {{"directory", 21}, {"path", "a/b"}})->value,
      nlohmann::json((std::filesystem::path(g_get_home_dir()) / "a/b").string()).dump());
}

TEST_F(Routing, ListenersAreRegisteredAndRemoved) {
  auto first = call("plugin:event|listen", kMainPage, {{"event", "start"}, {"handler", 7}});
  // The first listener of a fresh runtime gets id 1. A name containing a space or '!' is rejected,
  // and unlisten answers with JSON null.
  EXPECT_EQ(first->value, "1");
  EXPECT_EQ(call("plugin:event|listen", kMainPage, {{"event", "bad name!"}, {"handler", 8}})->error,
            "invalid event name");
  EXPECT_EQ(call("plugin:event|unlisten", kMainPage, {{"event", "start"}, {"eventId", 1}})->value,
            "null");
}

TEST(UriList, FileUrisBecomePaths) {
  // Comment lines and non-file URIs are skipped. Percent escapes are decoded, so %20 becomes a
  // space and the escaped UTF-8 bytes come back as raw bytes. Empty input gives an empty list.
  auto paths = shell::detail::uri_list_paths(
      "# "
      "comment\r\nfile:///home/u/Musik/A%20B.flac\r\nhttps://example.com/x\r\nfile:///tmp/"
      "%C3%A4%C3%B6\r\n");
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/Musik/A B.flac", "/tmp/\xC3\xA4\xC3\xB6"}));
  EXPECT_TRUE(shell::detail::uri_list_paths("").empty());
}

}  // namespace
