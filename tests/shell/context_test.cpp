// The generated application context: configuration, embedded assets, icon, package information.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "app_context.hpp"

namespace {

// Reads a file of the source tree as raw bytes. If the file cannot be opened, the result is an
// empty string rather than an error, so a wrong path shows up as a failed comparison.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The build-time configuration as written; the context must carry its values.
const nlohmann::json& config_file() {
  // The function-local static parses the file once, on first use. Malformed JSON throws there and
  // fails the first test that asks for it.
  static const nlohmann::json c = nlohmann::json::parse(read_source("core/velmora.conf.json"));
  return c;
}

const shell::Context& context() {
  // Built once and shared read-only by every Context and Assets test below. The StartupThread test
  // builds its own copy instead.
  static const shell::Context c = velmora::build_app_context(velmora::embedded_assets());
  return c;
}

TEST(Context, Identity) {
  const auto& c = context().config;
  const auto& file = config_file();
  EXPECT_EQ(c.product_name, file.at("productName").get<std::string>());
  EXPECT_EQ(c.version, VELMORA_TEST_VERSION);
  EXPECT_EQ(c.version, file.at("version").get<std::string>());
  EXPECT_EQ(c.identifier, file.at("identifier").get<std::string>());
  EXPECT_EQ(c.package_name, file.at("packageName").get<std::string>());
  EXPECT_EQ(c.frontend_dist, file.at("build").at("frontendDist").get<std::string>());
  // Each ASSERT on the file pins the premise of the check after it. If the file ever gains a
  // devUrl, csp or trayIcon, the test stops at the premise instead of reporting a misleading
  // mismatch on the context.
  ASSERT_TRUE(file.at("build").at("devUrl").is_null());
  EXPECT_FALSE(c.dev_url);
  ASSERT_TRUE(file.at("app").at("security").at("csp").is_null());
  EXPECT_FALSE(c.csp);
  EXPECT_EQ(c.with_global_shell, file.at("app").at("withGlobalShell").get<bool>());
  ASSERT_TRUE(file.at("app").at("trayIcon").is_null());
  EXPECT_FALSE(c.tray_icon);
}

TEST(Context, PackageInformationCarriesTheParsedVersion) {
  const auto& p = context().package;
  EXPECT_EQ(p.name, config_file().at("productName").get<std::string>());
  EXPECT_EQ(p.package_name, config_file().at("packageName").get<std::string>());
  // The parsed parts are joined back with dots. For example, "4.2.7" parses to 4, 2 and 7 and
  // rejoins to "4.2.7", so the string compares equal only if all three numbers came through
  // unchanged.
  EXPECT_EQ(std::to_string(p.version.major) + "." + std::to_string(p.version.minor) + "." +
                std::to_string(p.version.patch),
            VELMORA_TEST_VERSION);
  // The written version has no pre-release or build suffix, so both parts are empty. Authors and
  // description are never filled by the context.
  EXPECT_EQ(p.version.pre, "");
  EXPECT_EQ(p.version.build, "");
  EXPECT_EQ(p.authors, "");
  EXPECT_EQ(p.description, "");
}

TEST(Context, TheOneWindow) {
  const auto& windows = context().config.windows;
  const auto& written = config_file().at("app").at("windows");
  ASSERT_EQ(windows.size(), written.size());
  ASSERT_EQ(windows.size(), 1u);
  const shell::WindowConfig& w = windows[0];
  const auto& file = written[0];
  // Label and page are the defaults of a window entry that names neither.
  ASSERT_FALSE(file.contains("label") || file.contains("url"));
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, file.at("title").get<std::string>());
  // The context holds sizes as doubles, so the file's numbers are read as doubles to compare
  // exactly.
  EXPECT_EQ(w.width, file.at("width").get<double>());
  EXPECT_EQ(w.height, file.at("height").get<double>());
  EXPECT_EQ(w.min_width, file.at("minWidth").get<double>());
  EXPECT_EQ(w.min_height, file.at("minHeight").get<double>());
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  ASSERT_EQ(file.at("titleBarStyle"), "overlay");
  EXPECT_EQ(w.title_bar_style, shell::TitleBarStyle::overlay);
  EXPECT_EQ(w.hidden_title, file.at("hiddenTitle").get<bool>());
  ASSERT_EQ(file.at("theme"), "dark");
  EXPECT_EQ(w.theme, shell::Theme::dark);
  // Asserted first because the fields of the optional colour are dereferenced below.
  ASSERT_TRUE(w.background_color);
  const auto rgba = file.at("backgroundColor").get<std::vector<int>>();
  ASSERT_EQ(rgba.size(), 4u);
  EXPECT_EQ(w.background_color->r, rgba[0]);
  EXPECT_EQ(w.background_color->g, rgba[1]);
  EXPECT_EQ(w.background_color->b, rgba[2]);
  EXPECT_EQ(w.background_color->a, rgba[3]);
  // Flags that default to true when the entry omits them; the next line checks those that default
  // to false.
  EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable && w.maximizable && w.minimizable &&
              w.closable && w.decorations && w.drag_drop_enabled);
  EXPECT_FALSE(w.incognito || w.javascript_disabled || w.transparent || w.center);
  // Optional settings the window entry leaves out stay unset.
  EXPECT_FALSE(w.data_directory || w.data_store_identifier || w.x || w.y);
}

TEST(Context, Bundle) {
  const auto& b = context().config.bundle;
  const auto& file = config_file().at("bundle");
  EXPECT_EQ(b.icons, file.at("icon").get<std::vector<std::string>>());
  EXPECT_EQ(b.external_bin, file.at("externalBin").get<std::vector<std::string>>());
  EXPECT_EQ(b.macos_minimum_system_version,
            file.at("macOS").at("minimumSystemVersion").get<std::string>());
  EXPECT_EQ(b.macos_target, file.at("macOS").at("target").get<std::string>());
  EXPECT_EQ(b.macos_executable_minimum_system_version,
            file.at("macOS").at("executableMinimumSystemVersion").get<std::string>());
}

TEST(Context, DefaultWindowIconIsTheFirstPngDecoded) {
  const auto& icon = context().default_window_icon;
  ASSERT_TRUE(icon);
  EXPECT_FALSE(context().app_icon);

  // The first PNG of the bundle's icons, decoded independently of the generator, gives the same
  // size and pixels.
  std::string first_png;
  // The loop variable is a copy, so each JSON element is converted to a string. The loop picks the
  // first name ending in ".png".
  for (const std::string name : config_file().at("bundle").at("icon")) {
    if (name.ends_with(".png")) {
      first_png = name;
      break;
    }
  }
  // Pins the first PNG name, so a reordered icon list is noticed here rather than as a pixel
  // mismatch.
  ASSERT_EQ(first_png, "icons/32x32.png");
  std::string png = read_source("core/" + first_png);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_RGBA;
  // With the RGBA format, PNG_IMAGE_SIZE is four bytes per pixel; a 32 by 32 image would take 4 *
  // 32 * 32 = 4096 bytes.
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, and no colour map is used.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  EXPECT_EQ(icon->width, image.width);
  EXPECT_EQ(icon->height, image.height);
  // The size check comes first so that the std::equal comparison is about content only.
  ASSERT_EQ(icon->rgba.size(), std::size_t{4} * image.width * image.height);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), icon->rgba.begin(), icon->rgba.end()));
}

TEST(Context, ThreePageScriptsInOrder) {
  const auto& scripts = context().page_scripts;
  ASSERT_EQ(scripts.size(), 3u);
  // The scripts are embedded verbatim and in this order, so each must equal its source file byte
  // for byte.
  EXPECT_EQ(scripts[0], read_source("shell/scripts/shell.js"));
  EXPECT_EQ(scripts[1], read_source("shell/scripts/dialog.js"));
  EXPECT_EQ(scripts[2], read_source("shell/scripts/opener.js"));
}

TEST(Assets, ExactlyThePageFilesByExactKey) {
  const auto& assets = context().assets;
  // The table is sorted by key, which puts "/index.html" before "/logo.png".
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
    // Lookup is an exact key match. A missing leading slash, different case, a trailing or doubled
    // slash, a query, a dot segment or the source directory prefix all yield nothing.
    EXPECT_FALSE(assets.get(key)) << key;
  }
}

TEST(Assets, BrotliRoundTripAndCorruptData) {
  std::string text(100000, 'x');
  // Mixes the letters so that the input is not one repeated byte. That keeps the stream long
  // enough for a cut in half to land mid-data.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7919) % 26);
  // The buffer is sized to the encoder's worst-case bound. The size variable goes in as the
  // capacity and comes back as the length actually written, which the resize below applies.
  std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    packed.data()));
  packed.resize(size);
  EXPECT_EQ(shell::brotli_decompress(packed), text);
  auto truncated = std::span(packed).first(packed.size() / 2);
  // A stream cut off halfway must report failure, not return partial text.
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
  // The text between '-' and '+' is the pre-release part; what follows '+' is the build part.
  EXPECT_EQ(shell::parse_semver("1.2.3-rc.1+build.5")->pre, "rc.1");
  EXPECT_EQ(shell::parse_semver("1.2.3-rc.1+build.5")->build, "build.5");
}

TEST(StartupThread, BuildsTheContextOnAThreadWithALargeStack) {
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id builder;
  // The callback runs on another thread. The only way out is the returned Context, so the thread's
  // measured stack size travels back in product_name.
  shell::Context c = shell::generate_context([&] {
    builder = std::this_thread::get_id();
    // The thread's own stack size, read back from inside it.
    pthread_attr_t attr;
    std::size_t size = 0;
    // If the attributes cannot be read, size stays 0 and the final check fails.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
    }
    shell::Context made = velmora::build_app_context(velmora::embedded_assets());
    made.config.product_name = std::to_string(size);
    return made;
  });
  EXPECT_NE(builder, caller);
  // The stack must be at least 8 MiB, that is 8388608 bytes.
  EXPECT_GE(std::stoull(c.config.product_name), 8u * 1024 * 1024);
}

}  // namespace
