// Build-time generator of the application context: reads the configuration, the page directory,
// the permission manifests, the capabilities and the global page scripts, and writes C++ that
// rebuilds the context at run time without reading any file.
//
// velmora-gen-context --config <conf.json> --manifests <dir> --capabilities <dir>
//                     --script <js>... --namespace <ns> --out-hpp <file> --out-cpp <file>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <png.h>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

json read_json(const fs::path& path) {
  try {
    return json::parse(read_file(path));
  } catch (const json::parse_error& e) {
    fail(path.string() + ": " + e.what());
  }
}

// A C++ string literal for any bytes (octal escapes are always three digits, so never ambiguous).
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column > 100) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      column += 2;
    } else if (c == '\n') {
      out += "\\n";
      column += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' avoids trigraph-like sequences
      out += static_cast<char>(c);
      ++column;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      column += 4;
    }
  }
  return out + "\"";
}

std::string byte_array(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n    ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
    out += ',';
  }
  return out;
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::string pixels;
};

Rgba decode_png(const fs::path& path) {
  std::string data = read_file(path);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    fail(path.string() + ": " + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  Rgba rgba{image.width, image.height, std::string(PNG_IMAGE_SIZE(image), '\0')};
  if (!png_image_finish_read(&image, nullptr, rgba.pixels.data(), 0, nullptr)) {
    fail(path.string() + ": " + image.message);
  }
  return rgba;
}

// ---- Permissions ----

struct Permission {
  std::string identifier;
  std::vector<std::string> allow, deny;
  std::optional<json> scope;  // {"allow": [...], "deny": [...]}
};

struct Manifest {
  std::string name;
  std::vector<std::string> commands;
  std::optional<std::vector<std::string>> default_set;
  std::map<std::string, Permission> permissions;
};

std::string dashed(std::string command) {
  std::replace(command.begin(), command.end(), '_', '-');
  return command;
}

// A manifest: its commands (each gets "allow-<cmd>" and "deny-<cmd>"), its default set and any
// further permissions written out in full.
Manifest read_manifest(const fs::path& path) {
  json j = read_json(path);
  Manifest m;
  m.name = j.at("name").get<std::string>();
  m.commands = j.value("commands", std::vector<std::string>{});
  for (const auto& command : m.commands) {
    m.permissions["allow-" + dashed(command)] = {"allow-" + dashed(command), {command}, {}, {}};
    m.permissions["deny-" + dashed(command)] = {"deny-" + dashed(command), {}, {command}, {}};
  }
  if (j.contains("default")) m.default_set = j["default"].get<std::vector<std::string>>();
  for (const auto& p : j.value("permissions", json::array())) {
    Permission permission;
    permission.identifier = p.at("identifier").get<std::string>();
    permission.allow = p.value("allow", std::vector<std::string>{});
    permission.deny = p.value("deny", std::vector<std::string>{});
    if (p.contains("scope")) permission.scope = p["scope"];
    if (!m.permissions.emplace(permission.identifier, permission).second) {
      fail(path.string() + ": duplicate permission " + permission.identifier);
    }
  }
  return m;
}

struct Grant {
  std::vector<std::string> windows, webviews;
  bool local = true;
  std::vector<std::string> remote_urls;
  bool operator==(const Grant&) const = default;
};

struct Resolved {
  std::map<std::string, std::vector<Grant>> allow, deny;
  std::map<std::string, json> global_scopes;  // plug-in name → {"allow": [...], "deny": [...]}
};

std::string plugin_name(const std::string& manifest) {
  return manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
}

void add_grant(std::map<std::string, std::vector<Grant>>& table, const std::string& key,
               const Grant& grant) {
  auto& grants = table[key];
  if (std::find(grants.begin(), grants.end(), grant) == grants.end()) grants.push_back(grant);
}

void expand(const std::map<std::string, Manifest>& manifests, const std::string& manifest_name,
            const std::string& identifier, const Grant& grant, Resolved& out,
            std::set<std::string>& seen) {
  auto m = manifests.find(manifest_name);
  if (m == manifests.end()) fail("unknown permission manifest " + manifest_name);
  std::string full = manifest_name + ":" + identifier;
  if (!seen.insert(full).second) return;
  if (identifier == "default") {
    if (!m->second.default_set) fail(manifest_name + " has no default set");
    for (const auto& member : *m->second.default_set) {
      auto colon = member.rfind(':');
      if (colon == std::string::npos) {
        expand(manifests, manifest_name, member, grant, out, seen);
      } else {
        expand(manifests, member.substr(0, colon), member.substr(colon + 1), grant, out, seen);
      }
    }
    return;
  }
  auto p = m->second.permissions.find(identifier);
  if (p == m->second.permissions.end()) fail("unknown permission " + full);
  std::string plugin = plugin_name(manifest_name);
  for (const auto& command : p->second.allow)
    add_grant(out.allow, "plugin:" + plugin + "|" + command, grant);
  for (const auto& command : p->second.deny)
    add_grant(out.deny, "plugin:" + plugin + "|" + command, grant);
  if (p->second.scope && p->second.allow.empty() && p->second.deny.empty()) {
    json& global = out.global_scopes[plugin];
    if (global.is_null()) global = {{"allow", json::array()}, {"deny", json::array()}};
    for (const auto& entry : p->second.scope->value("allow", json::array()))
      global["allow"].push_back(entry);
    for (const auto& entry : p->second.scope->value("deny", json::array()))
      global["deny"].push_back(entry);
  }
}

Resolved resolve(const std::map<std::string, Manifest>& manifests,
                 const std::vector<json>& capabilities) {
  Resolved out;
  for (const auto& capability : capabilities) {
    Grant grant;
    grant.windows = capability.value("windows", std::vector<std::string>{});
    grant.webviews = capability.value("webviews", std::vector<std::string>{});
    grant.local = capability.value("local", true);
    grant.remote_urls = capability.contains("remote")
                            ? capability["remote"].value("urls", std::vector<std::string>{})
                            : std::vector<std::string>{};
    std::set<std::string> seen;
    for (const auto& reference : capability.at("permissions")) {
      std::string ref = reference.get<std::string>();
      auto colon = ref.rfind(':');
      if (colon == std::string::npos) fail("permission reference without manifest: " + ref);
      expand(manifests, ref.substr(0, colon), ref.substr(colon + 1), grant, out, seen);
    }
  }
  return out;
}

// ---- Emission ----

std::string strings(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + literal(items[i]);
  return out + "}";
}

std::string json_list(const json& entries) {
  std::string out = "{";
  bool first = true;
  for (const auto& entry : entries) {
    out += (first ? "" : ", ") + std::string("json::parse(") + literal(entry.dump()) + ")";
    first = false;
  }
  return out + "}";
}

std::string optional_double(const json& window, const char* key) {
  if (!window.contains(key) || window[key].is_null()) return "std::nullopt";
  std::ostringstream s;
  s << window[key].get<double>();
  return s.str();
}

std::string window_code(const json& w) {
  static const std::set<std::string> known = {"label",
                                              "url",
                                              "create",
                                              "title",
                                              "width",
                                              "height",
                                              "minWidth",
                                              "minHeight",
                                              "maxWidth",
                                              "maxHeight",
                                              "x",
                                              "y",
                                              "center",
                                              "visible",
                                              "focus",
                                              "resizable",
                                              "maximizable",
                                              "minimizable",
                                              "closable",
                                              "decorations",
                                              "titleBarStyle",
                                              "hiddenTitle",
                                              "theme",
                                              "backgroundColor",
                                              "dragDropEnabled",
                                              "incognito",
                                              "dataDirectory",
                                              "dataStoreIdentifier",
                                              "javascriptDisabled",
                                              "transparent"};
  for (const auto& [key, value] : w.items()) {
    if (!known.contains(key)) fail("unknown window setting " + key);
  }
  auto flag = [&](const char* key, bool fallback) {
    return std::string(w.value(key, fallback) ? "true" : "false");
  };
  auto number = [&](const char* key, double fallback) {
    std::ostringstream s;
    s << w.value(key, fallback);
    return s.str();
  };
  auto text = [&](const char* key) {
    return w.contains(key) && !w[key].is_null() ? literal(w[key].get<std::string>())
                                                : std::string("std::nullopt");
  };
  std::string style = w.value("titleBarStyle", std::string("visible"));
  if (style != "visible" && style != "transparent" && style != "overlay")
    fail("bad titleBarStyle " + style);
  std::string theme =
      w.contains("theme") && !w["theme"].is_null() ? w["theme"].get<std::string>() : "system";
  if (theme != "system" && theme != "light" && theme != "dark") fail("bad theme " + theme);
  std::ostringstream c;
  c << "  {\n    shell::WindowConfig w;\n"
    << "    w.label = " << literal(w.value("label", std::string("main"))) << ";\n"
    << "    w.url = " << literal(w.value("url", std::string("index.html"))) << ";\n"
    << "    w.create = " << flag("create", true) << ";\n"
    << "    w.title = " << literal(w.value("title", std::string())) << ";\n"
    << "    w.width = " << number("width", 800) << ";\n"
    << "    w.height = " << number("height", 600) << ";\n"
    << "    w.min_width = " << optional_double(w, "minWidth") << ";\n"
    << "    w.min_height = " << optional_double(w, "minHeight") << ";\n"
    << "    w.max_width = " << optional_double(w, "maxWidth") << ";\n"
    << "    w.max_height = " << optional_double(w, "maxHeight") << ";\n"
    << "    w.x = " << optional_double(w, "x") << ";\n"
    << "    w.y = " << optional_double(w, "y") << ";\n"
    << "    w.center = " << flag("center", false) << ";\n"
    << "    w.visible = " << flag("visible", true) << ";\n"
    << "    w.focus = " << flag("focus", true) << ";\n"
    << "    w.resizable = " << flag("resizable", true) << ";\n"
    << "    w.maximizable = " << flag("maximizable", true) << ";\n"
    << "    w.minimizable = " << flag("minimizable", true) << ";\n"
    << "    w.closable = " << flag("closable", true) << ";\n"
    << "    w.decorations = " << flag("decorations", true) << ";\n"
    << "    w.title_bar_style = shell::TitleBarStyle::" << style << ";\n"
    << "    w.hidden_title = " << flag("hiddenTitle", false) << ";\n"
    << "    w.theme = shell::Theme::" << theme << ";\n";
  if (w.contains("backgroundColor") && !w["backgroundColor"].is_null()) {
    auto rgba = w["backgroundColor"].get<std::vector<int>>();
    if (rgba.size() != 4) fail("backgroundColor needs four components");
    c << "    w.background_color = shell::Color{" << rgba[0] << ", " << rgba[1] << ", " << rgba[2]
      << ", " << rgba[3] << "};\n";
  }
  c << "    w.drag_drop_enabled = " << flag("dragDropEnabled", true) << ";\n"
    << "    w.incognito = " << flag("incognito", false) << ";\n"
    << "    w.data_directory = " << text("dataDirectory") << ";\n"
    << "    w.data_store_identifier = " << text("dataStoreIdentifier") << ";\n"
    << "    w.javascript_disabled = " << flag("javascriptDisabled", false) << ";\n"
    << "    w.transparent = " << flag("transparent", false) << ";\n"
    << "    c.config.windows.push_back(std::move(w));\n  }\n";
  return c.str();
}

// "MAJOR.MINOR.PATCH" with decimal numbers only: the version the package information parses.
bool shell_parse_ok(const std::string& version) {
  int dots = 0;
  bool digit = false;
  for (char ch : version) {
    if (ch == '.') {
      if (!digit) return false;
      ++dots;
      digit = false;
    } else if (ch >= '0' && ch <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return dots == 2 && digit;
}

struct Options {
  fs::path config, manifests, capabilities, out_hpp, out_cpp;
  std::vector<fs::path> scripts;
  std::string ns = "velmora";
};

// ---- Inputs ----

using PageFiles = std::vector<std::pair<std::string, fs::path>>;

// Every file of the page directory, keyed by "/" + its relative path, in key order.
PageFiles page_files(const fs::path& dist) {
  PageFiles files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) {
      // Built by appending: GCC 12 at -O3 warns falsely about "literal" + string.
      std::string key(1, '/');
      key += fs::relative(entry.path(), dist).generic_string();
      files.emplace_back(std::move(key), entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The default window icon: the first PNG of the bundle icons.
std::optional<Rgba> window_icon(const json& conf, const fs::path& base) {
  for (const auto& name : conf.at("bundle").at("icon")) {
    std::string n = name.get<std::string>();
    if (n.size() > 4 && n.substr(n.size() - 4) == ".png") return decode_png(base / n);
  }
  return std::nullopt;
}

std::map<std::string, Manifest> read_manifests(const fs::path& dir) {
  std::map<std::string, Manifest> manifests;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") {
      Manifest m = read_manifest(entry.path());
      std::string name = m.name;
      if (!manifests.emplace(name, std::move(m)).second) fail("duplicate manifest " + name);
    }
  }
  return manifests;
}

// The capability files in name order.
std::vector<json> read_capabilities(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<json> capabilities;
  for (const auto& path : files) capabilities.push_back(read_json(path));
  return capabilities;
}

// ---- Outputs: the header, and the source piece by piece ----

std::string header_text(const Options& opt) {
  std::ostringstream h;
  h << "// Generated at build time from " << opt.config.filename().string() << "; do not edit.\n"
    << "#pragma once\n\n#include <shell/context.hpp>\n\nnamespace " << opt.ns << " {\n\n"
    << "// The embedded page files (Brotli-compressed, static storage).\n"
    << "shell::Assets embedded_assets();\n\n"
    << "// The application context: configuration, assets, default window icon, package\n"
    << "// information, permission tables and global page scripts.\n"
    << "shell::Context build_app_context(shell::Assets assets);\n\n}  // namespace " << opt.ns
    << "\n";
  return h.str();
}

// The page files as Brotli-compressed byte arrays, and the table of them by key.
std::string assets_code(const PageFiles& files) {
  std::ostringstream c;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string compressed = brotli(read_file(files[i].second));
    c << "// " << files[i].first << "\nconstexpr std::uint8_t asset_" << i << "[] = {"
      << byte_array(compressed) << "\n};\n\n";
  }
  c << "constexpr shell::Asset asset_table[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    c << "    {" << literal(files[i].first) << ", asset_" << i << "},\n";
  }
  c << "};\n\n";
  return c.str();
}

// The icon's pixels as RGBA bytes (nothing without an icon).
std::string icon_code(const std::optional<Rgba>& icon) {
  if (!icon) return "";
  return "constexpr std::uint8_t icon_rgba[] = {" + byte_array(icon->pixels) + "\n};\n\n";
}

// add_manifests(): every plug-in manifest with its default set and permissions.
std::string manifests_code(const std::map<std::string, Manifest>& manifests) {
  std::ostringstream c;
  c << "void add_manifests(shell::Acl& acl) {\n";
  for (const auto& [name, m] : manifests) {
    c << "  {\n    shell::Manifest m;\n    m.name = " << literal(name) << ";\n";
    if (m.default_set) {
      c << "    m.default_set = shell::PermissionSet{\"default\", \"\", " << strings(*m.default_set)
        << "};\n";
    }
    for (const auto& [id, p] : m.permissions) {
      c << "    m.permissions.emplace(" << literal(id) << ", shell::Permission{" << literal(id)
        << ", " << strings(p.allow) << ", " << strings(p.deny) << ", ";
      if (p.scope) {
        c << "shell::ScopeEntries{" << json_list(p.scope->value("allow", json::array())) << ", "
          << json_list(p.scope->value("deny", json::array())) << "}";
      } else {
        c << "std::nullopt";
      }
      c << "});\n";
    }
    c << "    acl.manifests.emplace(m.name, std::move(m));\n  }\n";
  }
  c << "}\n\n";
  return c.str();
}

// add_grants() and add_tables(): the resolved allow and deny tables and the global scopes.
std::string tables_code(const Resolved& acl) {
  std::ostringstream c;
  c << "void add_grants(std::map<std::string, std::vector<shell::Grant>>& table, const char* "
       "key,\n"
    << "                std::vector<std::string> windows, std::vector<std::string> webviews, bool "
       "local,\n"
    << "                std::vector<std::string> remote) {\n"
    << "  table[key].push_back(shell::Grant{std::move(windows), std::move(webviews),\n"
    << "                                    shell::ExecutionContext{local, std::move(remote)}, "
       "std::nullopt});\n"
    << "}\n\nvoid add_tables(shell::Acl& acl) {\n";
  for (const auto* table : {&acl.allow, &acl.deny}) {
    const char* name = table == &acl.allow ? "acl.allow" : "acl.deny";
    for (const auto& [key, grants] : *table) {
      for (const auto& g : grants) {
        c << "  add_grants(" << name << ", " << literal(key) << ", " << strings(g.windows) << ", "
          << strings(g.webviews) << ", " << (g.local ? "true" : "false") << ", "
          << strings(g.remote_urls) << ");\n";
      }
    }
  }
  for (const auto& [plugin, scope] : acl.global_scopes) {
    c << "  acl.global_scopes.emplace(" << literal(plugin) << ", shell::ScopeEntries{"
      << json_list(scope["allow"]) << ", " << json_list(scope["deny"]) << "});\n";
  }
  c << "}\n\n";
  return c.str();
}

// build_app_context(): the configuration, the icon, the package information, the tables and the
// global page scripts.
std::string context_code(const json& conf, const std::optional<Rgba>& icon,
                         const std::vector<fs::path>& scripts) {
  std::ostringstream c;
  c << "shell::Context build_app_context(shell::Assets assets) {\n  shell::Context c;\n";
  const json& app = conf.at("app");
  c << "  c.config.product_name = " << literal(conf.at("productName").get<std::string>()) << ";\n"
    << "  c.config.version = " << literal(conf.at("version").get<std::string>()) << ";\n"
    << "  c.config.identifier = " << literal(conf.at("identifier").get<std::string>()) << ";\n"
    << "  c.config.package_name = " << literal(conf.at("packageName").get<std::string>()) << ";\n"
    << "  c.config.frontend_dist = "
    << literal(conf.at("build").at("frontendDist").get<std::string>()) << ";\n"
    << "  c.config.dev_url = std::nullopt;\n"
    << "  c.config.csp = std::nullopt;\n"
    << "  c.config.with_global_shell = " << (app.value("withGlobalShell", false) ? "true" : "false")
    << ";\n"
    << "  c.config.tray_icon = "
    << (app.contains("trayIcon") && !app["trayIcon"].is_null() ? "true" : "false") << ";\n";
  if (conf["build"].contains("devUrl") && !conf["build"]["devUrl"].is_null())
    fail("no development server is supported");
  if (app.at("security").contains("csp") && !app["security"]["csp"].is_null())
    fail("a content-security policy is not supported");
  for (const auto& w : app.at("windows")) c << window_code(w);
  const json& bundle = conf.at("bundle");
  c << "  c.config.bundle.icons = " << strings(bundle.at("icon").get<std::vector<std::string>>())
    << ";\n"
    << "  c.config.bundle.external_bin = "
    << strings(bundle.value("externalBin", std::vector<std::string>{})) << ";\n";
  if (bundle.contains("macOS")) {
    const json& mac = bundle["macOS"];
    c << "  c.config.bundle.macos_minimum_system_version = "
      << literal(mac.value("minimumSystemVersion", "")) << ";\n"
      << "  c.config.bundle.macos_target = " << literal(mac.value("target", "")) << ";\n"
      << "  c.config.bundle.macos_executable_minimum_system_version = "
      << literal(mac.value("executableMinimumSystemVersion", "")) << ";\n";
  }
  c << "  c.config.plugins = json::parse(" << literal(conf.value("plugins", json::object()).dump())
    << ");\n"
    << "  c.assets = assets;\n";
  if (icon) {
    c << "  c.default_window_icon = shell::Icon{" << icon->width << ", " << icon->height
      << ", icon_rgba};\n";
  }
  c << "  c.app_icon = std::nullopt;\n"
    << "  c.package.name = c.config.product_name;\n"
    << "  c.package.version = shell::parse_semver(c.config.version).value();\n"
    << "  c.package.package_name = c.config.package_name;\n"
    << "  add_manifests(c.acl);\n  add_tables(c.acl);\n";
  if (app.value("withGlobalShell", false)) {
    for (const auto& script : scripts) {
      c << "  c.page_scripts.emplace_back(" << literal(read_file(script)) << ");\n";
    }
  }
  c << "  return c;\n}\n\n";
  return c.str();
}

// Writes `text` to `path` only when it differs, so that dependants do not rebuild needlessly.
void write_if_changed(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ifstream old(path, std::ios::binary);
  if (old) {
    std::ostringstream s;
    s << old.rdbuf();
    if (s.str() == text) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + path.string());
}

void generate(const Options& opt) {
  json conf = read_json(opt.config);
  fs::path base = opt.config.parent_path();
  PageFiles files = page_files(base / conf.at("build").at("frontendDist").get<std::string>());
  std::optional<Rgba> icon = window_icon(conf, base);
  std::map<std::string, Manifest> manifests = read_manifests(opt.manifests);
  Resolved acl = resolve(manifests, read_capabilities(opt.capabilities));

  std::string source = "// Generated at build time; do not edit.\n#include \"" +
                       opt.out_hpp.filename().string() + "\"\n\n#include <cstdint>\n\nnamespace " +
                       opt.ns + " {\n\nnamespace {\n\nusing nlohmann::json;\n\n";
  source += assets_code(files);
  source += icon_code(icon);
  source += manifests_code(manifests);
  source += tables_code(acl);
  source +=
      "}  // namespace\n\n"
      "shell::Assets embedded_assets() { return shell::Assets(asset_table); }\n\n";
  source += context_code(conf, icon, opt.scripts);
  source += "}  // namespace " + opt.ns + "\n";

  std::string version = conf.at("version").get<std::string>();
  if (!shell_parse_ok(version)) fail("version is not MAJOR.MINOR.PATCH: " + version);
  write_if_changed(opt.out_hpp, header_text(opt));
  write_if_changed(opt.out_cpp, source);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (i + 1 >= argc) fail("missing value for " + arg);
      std::string value = argv[++i];
      if (arg == "--config")
        opt.config = value;
      else if (arg == "--manifests")
        opt.manifests = value;
      else if (arg == "--capabilities")
        opt.capabilities = value;
      else if (arg == "--script")
        opt.scripts.emplace_back(value);
      else if (arg == "--namespace")
        opt.ns = value;
      else if (arg == "--out-hpp")
        opt.out_hpp = value;
      else if (arg == "--out-cpp")
        opt.out_cpp = value;
      else
        fail("unknown option " + arg);
    }
    generate(opt);
  } catch (const std::exception& e) {
    std::cerr << "velmora-gen-context: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
