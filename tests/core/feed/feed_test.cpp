#include "feed/feed.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Proxy settings, and OpenSSL's own trust locations, which the client must not consult.
constexpr const char* managed_variables[] = {
    "ALL_PROXY",  "all_proxy", "HTTPS_PROXY", "https_proxy",   "HTTP_PROXY",
    "http_proxy", "NO_PROXY",  "no_proxy",    "SSL_CERT_FILE", "SSL_CERT_DIR"};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string curl_text(CURLcode code) { return curl_easy_strerror(code); }

// The test server (server.py): HTTPS on 127.0.0.1 with a CA made for this run, and a CONNECT
// proxy. One per test program run, stopped at the end.
class Server {
 public:
  Server() {
    char pattern[] = "/tmp/velmora-feed-XXXXXX";
    m_dir = mkdtemp(pattern);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string dir = m_dir.string();
    const char* argv[] = {FEED_TEST_PYTHON, FEED_TEST_SERVER, dir.c_str(), nullptr};
    const int rc =
        posix_spawn(&m_pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start the test server");
    // The server prints "HTTPS_PORT PROXY_PORT" once it listens.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 20'000) > 0) {
      char buf[64];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    std::istringstream(line) >> m_port >> m_proxy_port;
    if (m_port == 0 || m_proxy_port == 0) throw std::runtime_error("test server did not start");
    m_ca = read_file(m_dir / "ca.pem");
    m_other_ca = read_file(m_dir / "other-ca.pem");
  }
  ~Server() {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(m_port) + path;
  }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(m_proxy_port); }
  const std::string& ca() const { return m_ca; }
  const std::string& other_ca() const { return m_other_ca; }
  const fs::path& dir() const { return m_dir; }

 private:
  fs::path m_dir;
  pid_t m_pid = 0;
  int m_port = 0;
  int m_proxy_port = 0;
  std::string m_ca, m_other_ca;
};

class Feed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // Every test starts without these variables and leaves the environment as it found it.
  void SetUp() override {
    for (const char* name : managed_variables) {
      if (const char* value = std::getenv(name)) m_saved[name] = value;
    }
    clear_environment();
  }
  void TearDown() override {
    clear_environment();
    for (const auto& [name, value] : m_saved) setenv(name.c_str(), value.c_str(), 1);
  }
  static void clear_environment() {
    for (const char* name : managed_variables) unsetenv(name);
  }

  static std::expected<json, std::string> get(const std::string& path) {
    return fetch_feed_from(server->url(path), server->ca());
  }
  // The CONNECT targets the proxy has seen so far.
  static std::vector<std::string> proxy_log() {
    auto log = get("/proxy-log");
    EXPECT_TRUE(log) << log.error();
    return log ? log->get<std::vector<std::string>>() : std::vector<std::string>{};
  }

  static Server* server;

 private:
  std::map<std::string, std::string> m_saved;
};

Server* Feed::server = nullptr;

TEST_F(Feed, ReturnsAnyJsonValueUnchanged) {
  struct Case {
    std::string path;
    json expected;
  } cases[] = {
      {"/body/object", json::parse(R"({"latest": {"version": "1.2.1", "notes": "Grüße"},
          "messages": [{"id": 7, "title": "Hinweis", "ad": false, "x": [1.5, null]}]})")},
      {"/body/null", nullptr},
      {"/body/array", json::array()},
      {"/body/number", 42},
      {"/body/text", "nur Text"},
      // Any status outside 400 to 599 is read like a success.
      {"/status/203", {{"status", 203}}},
      {"/status/600", {{"status", 600}}},
  };
  for (const auto& c : cases) {
    auto result = get(c.path);
    ASSERT_TRUE(result) << c.path << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.path;
  }
}

TEST_F(Feed, StatusErrorsNameTheStatus) {
  for (int status : {400, 404, 500, 599}) {
    auto result = get("/status/" + std::to_string(status));
    ASSERT_FALSE(result) << status;
    EXPECT_EQ(result.error(), curl_text(CURLE_HTTP_RETURNED_ERROR) +
                                  ": The requested URL returned error: " + std::to_string(status));
  }
}

TEST_F(Feed, BodyLimitCountsBytesAsSent) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/size/262143", true},
      {"/size/262144", false},
      {"/size/1000000", false},
      {"/chunked/262143", true},
      {"/chunked/262144", false},
      // gzip: the encoded bytes count, however small the decoded text.
      {"/gzip-padded/262143", true},
      {"/gzip-padded/262144", false},
  };
  for (const auto& c : cases) {
    auto result = get(c.path);
    if (c.ok) {
      ASSERT_TRUE(result) << c.path << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.path;
      EXPECT_THAT(result.error(), StartsWith(curl_text(CURLE_FILESIZE_EXCEEDED))) << c.path;
    }
  }
  EXPECT_EQ(get("/size/262143")->get<std::string>().size(), 262'141u);
  EXPECT_EQ(*get("/gzip-padded/262143"), json({{"gzip", true}}));
}

TEST_F(Feed, GzipBodiesAreDecoded) {
  // About 1 KB as sent, a megabyte decoded.
  auto big = get("/gzip/1000000");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->get<std::string>(), std::string(999'998, 'a'));

  auto broken = get("/gzip-broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), StartsWith(curl_text(CURLE_BAD_CONTENT_ENCODING)));
}

TEST_F(Feed, StallInTheBodyFailsAfterEightSeconds) {
  const auto start = std::chrono::steady_clock::now();
  auto result = get("/stall");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith(curl_text(CURLE_OPERATION_TIMEDOUT)));
  EXPECT_THAT(result.error(), HasSubstr("milliseconds"));
  EXPECT_GE(took.count(), 7.5);
  EXPECT_LT(took.count(), 15.0);
}

TEST_F(Feed, FollowsTenRedirectsButNotEleven) {
  // Each hop goes to the other host name (127.0.0.1 / localhost).
  for (const char* path : {"/redirect/1", "/redirect/10"}) {
    auto result = get(path);
    ASSERT_TRUE(result) << path << ": " << result.error();
    EXPECT_EQ(*result, json({{"redirected", true}}));
  }
  auto eleven = get("/redirect/11");
  ASSERT_FALSE(eleven);
  EXPECT_THAT(eleven.error(), StartsWith(curl_text(CURLE_TOO_MANY_REDIRECTS)));
}

TEST_F(Feed, InvalidUtf8IsAReadErrorNotAJsonError) {
  auto result = get("/body/bad-utf8");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith(curl_text(CURLE_WRITE_ERROR)));
  EXPECT_THAT(result.error(), Not(HasSubstr("update.json")));
}

TEST_F(Feed, TextThatIsNotOneJsonValueIsUnreadable) {
  struct Case {
    std::string path, detail;
  } cases[] = {
      {"/body/trailing", "expected end of input"},
      {"/body/empty", "unexpected end of input"},
      {"/body/deep", "nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto result = get(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_THAT(result.error(), StartsWith("update.json unlesbar: ")) << c.path;
    EXPECT_THAT(result.error(), HasSubstr(c.detail)) << c.path;
  }
}

TEST_F(Feed, RequestCarriesOnlyTheUserAgentAndNoCookie) {
  // /cookie sets a cookie and redirects to /headers: the cookie must not come back.
  for (const char* path : {"/headers", "/cookie"}) {
    auto result = get(path);
    ASSERT_TRUE(result) << path << ": " << result.error();
    EXPECT_EQ((*result)["path"], "/headers");
    std::map<std::string, std::vector<std::string>> headers;
    for (const auto& h : (*result)["headers"]) {
      std::string name = h[0];
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      headers[name].push_back(h[1]);
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(headers["user-agent"], V{"VELMORA/1.2.1"}) << path;
    EXPECT_EQ(headers["accept"], V{"*/*"}) << path;
    EXPECT_EQ(headers["accept-encoding"], V{"gzip"}) << path;
    std::vector<std::string> names;
    for (const auto& [name, values] : headers) names.push_back(name);
    EXPECT_EQ(names, (V{"accept", "accept-encoding", "host", "user-agent"})) << path;
  }
}

TEST_F(Feed, ProxyComesFromTheEnvironment) {
  const std::string proxy = server->proxy();
  const std::string dead = "http://127.0.0.1:1";
  const std::string bare = proxy.substr(std::string("http://").size());
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    bool via_proxy;
  } cases[] = {
      {{{"ALL_PROXY", proxy}}, true},
      {{{"all_proxy", proxy}}, true},
      {{{"HTTPS_PROXY", proxy}}, true},
      {{{"https_proxy", bare}}, true},
      {{{"HTTP_PROXY", proxy}}, true},
      {{{"http_proxy", proxy}}, true},
      // The first variable with a valid address wins; empty or unusable ones are passed over.
      {{{"ALL_PROXY", proxy}, {"HTTPS_PROXY", dead}}, true},
      {{{"HTTPS_PROXY", proxy}, {"http_proxy", dead}}, true},
      {{{"ALL_PROXY", ""}, {"HTTPS_PROXY", proxy}}, true},
      {{{"all_proxy", "ftp://127.0.0.1:21"}, {"HTTP_PROXY", proxy}}, true},
      // Hosts in NO_PROXY, else no_proxy, are reached directly.
      {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTPS_PROXY", proxy}, {"no_proxy", "example.org,127.0.0.1"}}, false},
      {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "example.org"}, {"no_proxy", "127.0.0.1"}}, true},
      {{{"HTTPS_PROXY", dead}, {"NO_PROXY", "*"}}, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& [name, value] : c.env) label += std::string(name) + "=" + value + " ";
    const std::size_t before = proxy_log().size();
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    auto result = get("/body/number");
    clear_environment();
    ASSERT_TRUE(result) << label << result.error();
    EXPECT_EQ(*result, 42) << label;
    const auto log = proxy_log();
    EXPECT_EQ(log.size(), before + (c.via_proxy ? 1 : 0)) << label;
    if (c.via_proxy && !log.empty()) {
      EXPECT_THAT(log.back(), StartsWith("127.0.0.1:")) << label;
    }
  }
  // A proxy that cannot be reached fails the call with libcurl's text.
  setenv("HTTPS_PROXY", dead.c_str(), 1);
  auto result = get("/body/number");
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith(curl_text(CURLE_COULDNT_CONNECT)));
}

TEST_F(Feed, TrustsOnlyTheGivenRoots) {
  // The system's trust settings are not consulted, even where OpenSSL would find the test CA.
  const std::string ca_file = (server->dir() / "ca.pem").string();
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  setenv("SSL_CERT_DIR", server->dir().c_str(), 1);
  for (std::string_view roots :
       {std::string_view(server->other_ca()), builtin_root_certificates()}) {
    auto result = fetch_feed_from(server->url("/body/null"), roots);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), StartsWith(curl_text(CURLE_PEER_FAILED_VERIFICATION)));
  }
  clear_environment();
  auto trusted = fetch_feed_from(server->url("/body/null"), server->other_ca() + server->ca());
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(*trusted, nullptr);
}

TEST_F(Feed, ConnectionFailureIsLibcurlsText) {
  auto result = fetch_feed_from("https://127.0.0.1:1/update.json", server->ca());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), StartsWith(curl_text(CURLE_COULDNT_CONNECT)));
}

TEST_F(Feed, OverlappingCallsShareNothing) {
  std::vector<std::expected<json, std::string>> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = get(i % 2 ? "/redirect/2" : "/gzip/5000"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
}

TEST(BuiltinRoots, AreTheDebianBundle) {
  const std::string bundle = read_file(FEED_TEST_ROOT_BUNDLE);
  ASSERT_FALSE(bundle.empty());
  const std::string_view roots = builtin_root_certificates();
  EXPECT_TRUE(roots.starts_with(bundle));
  std::size_t count = 0;
  for (auto at = roots.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = roots.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++count;
  }
  EXPECT_GT(count, 100u);
}

// fetch_feed asks the site address of the build. Through a proxy that refuses every host but
// this machine, the request is seen and never leaves it.
TEST_F(Feed, FetchFeedAsksTheSiteAddress) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> site(curl_url(), curl_url_cleanup);
  ASSERT_EQ(curl_url_set(site.get(), CURLUPART_URL, FEED_TEST_SITE_URL, 0), CURLUE_OK);
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(site.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(site.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  const std::string target = std::string(host) + ":" + port;
  curl_free(host);
  curl_free(port);

  setenv("HTTPS_PROXY", server->proxy().c_str(), 1);
  auto result = fetch_feed();  // fails: the proxy answers 502 for any other host
  clear_environment();
  const auto log = proxy_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), target);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Versions compare on their first three dotted parts as numbers; missing or odd parts count 0.
std::array<long, 3> version_parts(const std::string& version) {
  std::array<long, 3> parts{};
  std::istringstream in(version);
  std::string piece;
  for (std::size_t i = 0; i < parts.size() && std::getline(in, piece, '.'); ++i) {
    char* end = nullptr;
    const long n = std::strtol(piece.c_str(), &end, 10);
    parts[i] = !piece.empty() && *end == '\0' ? n : 0;
  }
  return parts;
}

bool is_http_address(const json& value) {
  if (!value.is_string()) return false;
  const auto s = value.get<std::string>();
  return s.starts_with("https://") || s.starts_with("http://");
}

// The site's feed document is what the page expects, for this version, within the limits.
TEST(Site, UpdateJsonIsAFeedDocumentForThisVersion) {
  const fs::path site = FEED_TEST_SITE_DIR;
  const std::string text = read_file(site / "update.json");
  ASSERT_LT(text.size(), 262'144u);
  const json doc = json::parse(text);
  ASSERT_TRUE(doc.is_object());

  const json& latest = doc.at("latest");
  ASSERT_TRUE(latest.is_object());
  EXPECT_EQ(latest.at("version"), "1.2.1");  // no update card for this version
  for (const char* key : {"download", "url"}) {
    if (latest.contains(key)) {
      EXPECT_TRUE(is_http_address(latest[key])) << key;
    }
  }
  if (latest.contains("notes")) {
    EXPECT_TRUE(latest["notes"].is_string());
  }

  const json& messages = doc.at("messages");
  ASSERT_TRUE(messages.is_array());
  std::vector<json> ids;
  for (const json& m : messages) {
    ASSERT_TRUE(m.is_object());
    const json& id = m.at("id");
    EXPECT_TRUE((id.is_string() && !id.get<std::string>().empty()) || (id.is_number() && id != 0));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << id;
    ids.push_back(id);
    for (const char* key : {"title", "text", "cta", "sponsor", "min_version", "from", "until"}) {
      if (m.contains(key)) {
        EXPECT_TRUE(m[key].is_string()) << id << " " << key;
      }
    }
    for (const char* key : {"url", "image"}) {
      if (m.contains(key)) {
        EXPECT_TRUE(is_http_address(m[key])) << id << " " << key;
      }
    }
    if (m.contains("ad")) {
      EXPECT_TRUE(m["ad"].is_boolean()) << id;
    }
    for (const char* key : {"from", "until"}) {
      if (m.contains(key)) {
        EXPECT_EQ(m[key].get<std::string>().size(), 10u) << id << " " << key;
      }
    }
    if (m.contains("min_version")) {
      EXPECT_LE(version_parts(m["min_version"]), version_parts("1.2.1")) << id;
    }
  }
  for (const char* page : {"impressum.html", "datenschutz.html", "lizenz.html"}) {
    EXPECT_TRUE(fs::is_regular_file(site / page)) << page;
  }
}

}  // namespace
}  // namespace velmora
