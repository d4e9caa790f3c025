// One version everywhere: the context, its package information, `info` and the feed's user agent
// carry the version written in the build-time configuration (the .deb is checked by the package
// test). The configuration is read here at run time, independently of how the build derived it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app_context.hpp"
#include "commands/commands.hpp"
#include "feed/feed.hpp"

namespace velmora {
namespace {

std::string configured_version() {
  std::ifstream in(VELMORA_CONFIG_FILE);
  return nlohmann::json::parse(in).at("version").get<std::string>();
}

TEST(Version, EveryUseCarriesTheConfiguredValue) {
  const std::string version = configured_version();
  ASSERT_FALSE(version.empty());
  const shell::Context context = build_app_context(embedded_assets());
  const shell::SemVer& package = context.package.version;
  const std::string user_agent(feed_user_agent());
  struct Row {
    const char* use;
    std::string value;
  } rows[] = {
      {"context", context.config.version},
      {"package information", std::to_string(package.major) + "." + std::to_string(package.minor) +
                                  "." + std::to_string(package.patch)},
      {"info", info().version},
      {"feed user agent", user_agent.substr(user_agent.find('/') + 1)},
  };
  for (const auto& row : rows) EXPECT_EQ(row.value, version) << row.use;
  EXPECT_TRUE(package.pre.empty() && package.build.empty());
  EXPECT_EQ(user_agent, "VELMORA/" + version);
}

}  // namespace
}  // namespace velmora
