// The generated application context: configuration, embedded assets, icon, package information.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <pthread.h>

#include "app_context.hpp"

namespace {

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const shell::Context& context() {
  static const shell::Context c = velmora::build_app_context(velmora::embedded_assets());
  return c;
}

TEST(Context, Identity) {
  const auto& c = context().config;
  EXPECT_EQ(c.product_name, "VELMORA");
  EXPECT_EQ(c.version, VELMORA_TEST_VERSION);
  EXPECT_EQ(c.identifier, "com.orlindo.velmora");
  EXPECT_EQ(c.package_name, "velmora");
  EXPECT_EQ(c.frontend_dist, "../src");
  EXPECT_FALSE(c.dev_url);
  EXPECT_FALSE(c.csp);
  EXPECT_TRUE(c.with_global_shell);
  EXPECT_FALSE(c.tray_icon);
}

TEST(Context, PackageInformationCarriesTheParsedVersion) {
  const auto& p = context().package;
  EXPECT_EQ(p.name, "VELMORA");
  EXPECT_EQ(p.package_name, "velmora");
  EXPECT_EQ(std::to_string(p.version.major) + "." + std::to_string(p.version.minor) + "." +
                std::to_string(p.version.patch),
            VELMORA_TEST_VERSION);
  EXPECT_EQ(p.version.pre, "");
  EXPECT_EQ(p.version.build, "");
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "");
}

TEST(Context, TheOneWindow) {
  const auto& windows = context().config.windows;
  ASSERT_EQ(windows.size(), 1u);
  const shell::WindowConfig& w = windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "VELMORA");
  EXPECT_EQ(w.width, 560.0);
  EXPECT_EQ(w.height, 840.0);
  EXPECT_EQ(w.min_width, 560.0);
  EXPECT_EQ(w.min_height, 840.0);
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_EQ(w.title_bar_style, shell::TitleBarStyle::overlay);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.theme, shell::Theme::dark);
  ASSERT_TRUE(w.background_color);
  EXPECT_EQ(w.background_color->r, 0);
  EXPECT_EQ(w.background_color->g, 0);
  EXPECT_EQ(w.background_color->b, 0);
  EXPECT_EQ(w.background_color->a, 255);
  EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable && w.maximizable && w.minimizable &&
              w.closable && w.decorations && w.drag_drop_enabled);
  EXPECT_FALSE(w.incognito || w.javascript_disabled || w.transparent || w.center);
  EXPECT_FALSE(w.data_directory || w.data_store_identifier || w.x || w.y);
}

TEST(Context, Bundle) {
  const auto& b = context().config.bundle;
  EXPECT_EQ(b.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                               "icons/128x128@2x.png", "icons/icon.icns"}));
  EXPECT_EQ(b.external_bin, std::vector<std::string>{"binaries/ffmpeg"});
  EXPECT_EQ(b.macos_minimum_system_version, "10.13");
  EXPECT_EQ(b.macos_target, "x86_64-apple-darwin");
  EXPECT_EQ(b.macos_executable_minimum_system_version, "12.0");
}

TEST(Context, DefaultWindowIconIsTheFirstPngDecoded) {
  const auto& icon = context().default_window_icon;
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  ASSERT_EQ(icon->rgba.size(), 4096u);
  EXPECT_FALSE(context().app_icon);

  // Decoded independently of the generator, the PNG gives the same pixels.
  std::string png = read_source("core/icons/32x32.png");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), icon->rgba.begin(), icon->rgba.end()));
}

TEST(Context, ThreePageScriptsInOrder) {
  const auto& scripts = context().page_scripts;
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], read_source("shell/scripts/shell.js"));
  EXPECT_EQ(scripts[1], read_source("shell/scripts/dialog.js"));
  EXPECT_EQ(scripts[2], read_source("shell/scripts/opener.js"));
}

TEST(Assets, ExactlyThePageFilesByExactKey) {
  const auto& assets = context().assets;
  ASSERT_EQ(assets.table().size(), 2u);
  EXPECT_EQ(assets.table()[0].key, "/index.html");
  EXPECT_EQ(assets.table()[1].key, "/logo.png");
  EXPECT_TRUE(assets.script_hashes().empty());
  EXPECT_TRUE(assets.style_hashes().empty());
  // Unchanged bytes after the Brotli round trip.
  EXPECT_EQ(assets.get("/index.html"), read_source("src/index.html"));
  EXPECT_EQ(assets.get("/logo.png"), read_source("src/logo.png"));
  for (const char* key :
       {"index.html", "logo.png", "/", "", "/INDEX.html", "/index.html/", "/index.htm",
        "//index.html", "/index.html?x", "/./index.html", "/src/index.html"}) {
    EXPECT_FALSE(assets.get(key)) << key;
  }
}

TEST(Assets, BrotliRoundTripAndCorruptData) {
  std::string text(100000, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    packed.data()));
  packed.resize(size);
  EXPECT_EQ(shell::brotli_decompress(packed), text);
  auto truncated = std::span(packed).first(packed.size() / 2);
  EXPECT_FALSE(shell::brotli_decompress(truncated));
  std::vector<std::uint8_t> garbage{0xff, 0xfe, 0xfd, 0x00, 0x13};
  EXPECT_FALSE(shell::brotli_decompress(garbage));
}

TEST(SemVer, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t major, minor, patch;
  } cases[] = {{"4.2.7", true, 4, 2, 7},       {"0.0.0", true, 0, 0, 0},
               {"10.20.30", true, 10, 20, 30}, {"1.2.3-beta.1", true, 1, 2, 3},
               {"1.2", false, 0, 0, 0},        {"1.2.3.4", false, 0, 0, 0},
               {"01.2.3", false, 0, 0, 0},     {"1.x.3", false, 0, 0, 0},
               {"", false, 0, 0, 0},           {"1..3", false, 0, 0, 0}};
  for (const auto& c : cases) {
    auto v = shell::parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (v) {
      EXPECT_EQ(std::tie(v->major, v->minor, v->patch), std::tie(c.major, c.minor, c.patch))
          << c.text;
    }
  }
  EXPECT_EQ(shell::parse_semver("1.2.3-rc.1+build.5")->pre, "rc.1");
  EXPECT_EQ(shell::parse_semver("1.2.3-rc.1+build.5")->build, "build.5");
}

TEST(StartupThread, BuildsTheContextOnAThreadWithALargeStack) {
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id builder;
  shell::Context c = shell::generate_context([&] {
    builder = std::this_thread::get_id();
    // The thread's own stack size, read back from inside it.
    pthread_attr_t attr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    shell::Context made = velmora::build_app_context(velmora::embedded_assets());
    made.config.product_name = std::to_string(size);
    return made;
  });
  EXPECT_NE(builder, caller);
  EXPECT_GE(std::stoull(c.config.product_name), 8u * 1024 * 1024);
}

}  // namespace
