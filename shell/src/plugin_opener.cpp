// The URL-opening plug-in: opens URLs in the system's default handler (GIO) within the plug-in's
// URL scope, and shows items in the file manager.
#include <filesystem>

#include "plugin.hpp"

namespace shell {

namespace {

using detail::CallContext;
using detail::Command;
using detail::text_arg;
using nlohmann::json;

// The URL scope a call runs with: its command scope and its plug-in's global scope together.
bool url_allowed(const CallContext& call, const std::string& url) {
  // Both scopes' allow and deny lists are merged into one, so url_in_scope weighs entries from
  // either scope together. A null scope contributes nothing.
  ScopeEntries scope;
  for (const ScopeEntries* s : {call.permitted.command_scope, call.permitted.global_scope}) {
    if (s == nullptr) continue;
    scope.allow.insert(scope.allow.end(), s->allow.begin(), s->allow.end());
    scope.deny.insert(scope.deny.end(), s->deny.begin(), s->deny.end());
  }
  return url_in_scope(&scope, url);
}

// Rejects before launching anything when the url is missing or out of scope. Otherwise the url
// goes to the desktop's default handler for its scheme; on failure GIO's message becomes the
// rejection text.
void open_url(CallContext& call) {
  auto url = text_arg(call.args, "url");
  if (!url) return call.resolver->reject("missing url");
  if (!url_allowed(call, *url)) return call.resolver->reject("Not allowed to open url " + *url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "cannot open url";
    if (error != nullptr) g_error_free(error);
    return call.resolver->reject(message);
  }
  call.resolver->resolve(json(nullptr));
}

// Heap state handed to the asynchronous D-Bus callback, which takes ownership; the paths are kept
// for the open_parent fallback.
struct RevealJob {
  std::shared_ptr<Resolver> resolver;
  std::vector<std::string> paths;
};

// Without a file manager that shows items, the folder that holds the first item is opened.
void open_parent(RevealJob& job) {
  // Only the first item's folder is opened: "/home/u/a.txt" opens "/home/u".
  std::filesystem::path parent = std::filesystem::path(job.paths.front()).parent_path();
  gchar* uri = g_filename_to_uri(parent.c_str(), nullptr, nullptr);
  GError* error = nullptr;
  bool ok = uri != nullptr && g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (ok) {
    job.resolver->resolve(json(nullptr));
  } else {
    // The message is read here, before error is freed below.
    job.resolver->reject(error != nullptr ? error->message : "cannot show the item");
  }
  if (error != nullptr) g_error_free(error);
}

void reveal_item_in_dir(CallContext& call) {
  std::vector<std::string> paths;
  // "path" and "paths" may both be given; the single path comes first.
  if (auto path = text_arg(call.args, "path")) paths.push_back(*path);
  if (call.args.is_object() && call.args.contains("paths") && call.args["paths"].is_array()) {
    for (const auto& p : call.args["paths"]) {
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
  }
  if (paths.empty()) return call.resolver->reject("missing path");
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (auto& p : paths) {
    std::error_code ec;
    // Each path is made absolute with symlinks resolved and is stored back, so the open_parent
    // fallback also sees the absolute form. A missing path rejects the whole call.
    auto absolute = std::filesystem::canonical(p, ec);
    if (ec) return call.resolver->reject("path does not exist: " + p);
    p = absolute.string();
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (uri == nullptr) return call.resolver->reject("path does not exist: " + p);
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  auto* job = new RevealJob{call.resolver, std::move(paths)};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus, the folder fallback runs at once, and the job is freed here instead of
  // in the callback.
  if (bus == nullptr) {
    g_variant_builder_clear(&uris);
    open_parent(*job);
    delete job;
    return;
  }
  // Asks the file manager over D-Bus to show the items, with a 5000 ms timeout. Any error reply,
  // or no reply within the timeout, falls back to open_parent.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply != nullptr) {
          g_variant_unref(reply);
          job->resolver->resolve(json(nullptr));
        } else {
          open_parent(*job);
        }
      },
      job);
  g_object_unref(bus);
}

}  // namespace

std::unique_ptr<Plugin> opener_plugin() {
  return std::make_unique<detail::FunctionPlugin>(
      "opener", std::map<std::string, Command>{{"open_url", open_url},
                                               {"reveal_item_in_dir", reveal_item_in_dir}});
}

}  // namespace shell
