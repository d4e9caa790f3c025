// The navigation scenario: the page can neither navigate to nor frame a remote page, nor open a
// window; a local libsoup server and a connection counter show that the refusal is the shell's.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <libsoup/soup.h>

#include "scenarios.hpp"
#include "steps.hpp"

namespace e2e {
namespace {

// The "remote" pages: an http server on 127.0.0.1 that records every request path, and a port
// that only counts connections (where an https request would go).
std::vector<std::string> served;
int https_connections = 0;

void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer) {
  served.emplace_back(path);
  static const char body[] = "<!doctype html><title>remote</title><p>remote page</p>";
  soup_message_headers_append(soup_server_message_get_response_headers(message),
                              "Access-Control-Allow-Origin", "*");
  soup_server_message_set_status(message, 200, nullptr);
  soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, body, sizeof body - 1);
}

// Starts both on 127.0.0.1; gives the http and the https base address.
std::pair<std::string, std::string> start_remote() {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server, nullptr, serve, nullptr, nullptr);
  GError* error = nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* any_port = g_inet_socket_address_new(loopback, 0);
  bool listening =
      soup_server_listen(server, any_port, static_cast<SoupServerListenOptions>(0), &error);
  check(listening, "local http server listens");
  GSList* uris = soup_server_get_uris(server);
  int http_port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  GSocketService* counter = g_socket_service_new();
  GSocketAddress* bound = nullptr;
  check(g_socket_listener_add_address(G_SOCKET_LISTENER(counter), any_port, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, nullptr),
        "connection counter listens");
  int https_port =
      bound != nullptr ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound)) : 0;
  g_signal_connect(counter, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer) {
                     ++https_connections;
                     return FALSE;
                   }),
                   nullptr);
  g_socket_service_start(counter);
  if (bound != nullptr) g_object_unref(bound);
  g_object_unref(any_port);
  g_object_unref(loopback);
  if (error != nullptr) g_error_free(error);
  return {"http://127.0.0.1:" + std::to_string(http_port),
          "https://127.0.0.1:" + std::to_string(https_port)};
}

// The navigation decisions the web view asked the shell for, as "navigation <uri>" or
// "new-window <uri>": seen at the start of each emission, before any handler decides.
std::vector<std::string> decisions;

gboolean on_decision(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
  if (n < 3) return TRUE;
  auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
  auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  decisions.push_back(std::string(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                                      ? "new-window "
                                      : "navigation ") +
                      (uri != nullptr ? uri : ""));
  return TRUE;
}

// Toplevel windows that are shown (the file dialogs' and the application's).
int shown_windows() {
  int n = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(l->data))) ++n;
  }
  g_list_free(toplevels);
  return n;
}

}  // namespace

std::vector<Step> navigation_steps() {
  static std::string http, https;
  static int windows_before = 0;
  std::tie(http, https) = start_remote();
  const std::string page = "\"shell://localhost/index.html\"";
  // The page's ways out, each to its own path on both servers.
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"navigates", "location.href = B + '/nav';"},
      {"frames",
       "const f = document.createElement('iframe'); f.src = B + '/frame'; "
       "document.body.append(f);"},
      {"opens a window", "window.__opened = window.open(B + '/popup');"},
      {"follows a target=_blank link",
       "const a = document.createElement('a'); a.href = B + '/blank'; a.target = '_blank'; "
       "document.body.append(a); a.click();"},
      {"opens a window without an opener", "window.open(B + '/noopener', '_blank', 'noopener');"},
  };
  std::vector<Step> steps{
      [](Done done) {
        windows_before = shown_windows();
        g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                   on_decision, nullptr, nullptr);
        done();
      },
      // Both servers are reachable from the page: what follows is refused by the shell.
      [](Done done) {
        expect_js("the page reaches the http server",
                  "const r = await fetch('" + http +
                      "/reach'); return [r.ok, (await r.text())"
                      ".includes('remote page')];",
                  "[true,true]")(done);
      },
      [](Done done) {
        expect_js("the page reaches the https port (its TLS then fails)",
                  "try { await fetch('" + https +
                      "/reach'); return 'answered'; } catch (e) { "
                      "return 'failed'; }",
                  "\"failed\"")(done);
      },
      until("the https port saw the connection", [] { return https_connections > 0; }),
      // A failed TLS handshake may be tried again; let it settle before counting starts.
      [](Done done) { after_ms(1500, done); },
      [](Done done) {
        check(served == std::vector<std::string>{"/reach"}, "the http server saw only /reach");
        served.clear();
        https_connections = 0;
        done();
      },
  };
  // Each attempt runs from a click on a button of the page, made through the X server, so that
  // the page acts on a user's gesture as it would in use (no popup blocking in the way).
  steps.push_back(expect_js(
      "a button to click",
      "const b = document.createElement('button'); b.id = 'attempt'; b.textContent = 'Los'; "
      "b.style.cssText = 'position:fixed;left:100px;top:300px;width:200px;height:60px;"
      "z-index:99'; b.onclick = () => window.__attempt(); document.body.append(b); return true;",
      "true"));
  for (const auto& [what, script] : attempts) {
    for (bool secure : {false, true}) {
      const std::string name = std::string(secure ? "https: " : "http: ") + "the page " + what;
      const std::string base = secure ? https : http;
      steps.push_back(expect_js(
          name + ": armed",
          "window.__attempt = () => { const B = '" + base + "'; " + script + " }; return true;",
          "true"));
      steps.push_back(click_page(200, 330));
      steps.push_back([](Done done) { after_ms(700, done); });
      steps.push_back(expect_js(name + ": still the embedded page", "return location.href;", page));
      const bool link = what.find("link") != std::string::npos;
      steps.push_back([=](Done done) {
        check(served.empty(), name + ": no request reached the http server");
        // While the policy decides on a link click, WebKit may open a connection ahead (no
        // request follows a refusal); every other way out opens none.
        if (!link)
          check(https_connections == 0, name + ": no connection reached the https port (" +
                                            std::to_string(https_connections) + ")");
        served.clear();
        https_connections = 0;
        done();
      });
    }
  }
  std::vector<Step> rest{
      [](Done done) {
        // The native load of a remote address is refused the same way.
        webkit_web_view_load_uri(view, (http + "/load").c_str());
        after_ms(700, done);
      },
      [=](Done done) {
        const char* uri = webkit_web_view_get_uri(view);
        // The quoted address is appended piece by piece: GCC 12 at -O3 warns falsely about
        // "literal" + string.
        std::string quoted(1, '"');
        if (uri != nullptr) quoted.append(uri).push_back('"');
        check(uri != nullptr && quoted == page, "no load of a remote page");
        check(served.empty(),
              "no request reached the http server (" + std::to_string(served.size()) + ")");
        check(shown_windows() == windows_before, "no window was opened");
        // Navigations, frames and links were put to the shell's policy (nothing else stopped
        // them first), which refused them. window.open asks for no decision: WebKit would ask
        // the shell for a new web view, which it never makes.
        std::vector<std::string> expected;
        for (const char* what : {"navigation /nav", "navigation /frame", "new-window /blank"}) {
          const std::string_view w(what);
          const auto space = w.find(' ');
          for (const std::string& base : {http, https})
            expected.push_back(std::string(w.substr(0, space + 1)) + base +
                               std::string(w.substr(space + 1)));
        }
        expected.push_back("navigation " + http + "/load");
        std::string seen;
        for (const auto& d : decisions) seen += "\n  " + d;
        check(decisions == expected, "every navigation was put to the shell's policy:" + seen);
        done();
      },
      expect_js("the frames stayed empty and window.open gave nothing",
                "return [[...document.querySelectorAll('iframe')].map((f) => "
                "f.contentWindow.location.href), window.__opened];",
                R"([["about:blank","about:blank"],null])"),
      // The scheme serves its own host only; pictures are loads that no navigation rule covers.
      expect_js("the shell's scheme serves localhost only",
                "const load = (u) => new Promise((r) => { const i = new Image(); "
                "i.onload = () => r('loaded'); i.onerror = () => r('refused'); i.src = u; }); "
                "const hosts = ['localhost', 'otherhost', 'localhost.example', '127.0.0.1', "
                "'localhost:8080']; const out = {}; "
                "for (const h of hosts) out[h] = await load('shell://' + h + '/logo.png'); "
                "return out;",
                R"({"localhost":"loaded","otherhost":"refused","localhost.example":"refused",)"
                R"("127.0.0.1":"refused","localhost:8080":"refused"})"),
      expect_js("the page is the embedded one still", "return location.href;", page),
  };
  for (auto& s : rest) steps.push_back(s);
  return steps;
}

}  // namespace e2e
