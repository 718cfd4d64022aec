// The maker's web site for tests: the latest-version file, the messages file and the usage
// counter, served under a path prefix of their own by a fake exchange server (one of its own, or
// one shared with a test that also fakes the exchanges).
//
// Usage:
//   kestrix::testing::FakeWebsite site;
//   kestrix::testing::ScopedWebsiteEnv env(site);      // KESTRIX_URL_WEBSITE -> site.base()
//   site.serve_news(R"({"messages": [...]})");
//   EXPECT_EQ(site.news_requests().size(), 1u);
//
// Unrouted paths answer 404. Thread-safe as the underlying server is.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_exchange.hpp"

namespace kestrix::testing {

class FakeWebsite {
 public:
  static constexpr std::string_view PREFIX = "/maker";
  static constexpr std::string_view NEWS = "/daybook/news.json";
  static constexpr std::string_view LATEST = "/daybook/latest.json";
  static constexpr std::string_view COUNT = "/daybook/count.php";

  // On a server of its own.
  FakeWebsite();
  // On a shared server, which must outlive this object.
  explicit FakeWebsite(FakeExchange& server);
  FakeWebsite(const FakeWebsite&) = delete;
  FakeWebsite& operator=(const FakeWebsite&) = delete;

  FakeExchange& server() { return *server_; }
  // "http://127.0.0.1:PORT/maker": the value of KESTRIX_URL_WEBSITE.
  std::string base() const;
  // Server paths (with the prefix) and whole addresses of a site path such as NEWS.
  static std::string path(std::string_view site_path);
  std::string url(std::string_view site_path) const;

  void serve_news(std::string json_text);
  void serve_latest(std::string json_text);
  void serve(std::string_view site_path, FakeResponse response);
  void serve(std::string_view site_path, std::vector<FakeResponse> script);

  std::vector<LoggedRequest> requests_to(std::string_view site_path) const;
  std::vector<LoggedRequest> news_requests() const { return requests_to(NEWS); }
  std::vector<LoggedRequest> latest_requests() const { return requests_to(LATEST); }
  std::vector<LoggedRequest> count_requests() const { return requests_to(COUNT); }

 private:
  std::unique_ptr<FakeExchange> own_;
  FakeExchange* server_;
};

// Sets KESTRIX_URL_WEBSITE for its lifetime (to the site, or to any base address) and restores
// the previous value afterwards. Create it before any thread that reads it starts.
class ScopedWebsiteEnv {
 public:
  explicit ScopedWebsiteEnv(const FakeWebsite& site);
  explicit ScopedWebsiteEnv(const std::string& base);
  ~ScopedWebsiteEnv();
  ScopedWebsiteEnv(const ScopedWebsiteEnv&) = delete;
  ScopedWebsiteEnv& operator=(const ScopedWebsiteEnv&) = delete;

 private:
  std::optional<std::string> saved_;
};

// "http://127.0.0.1:PORT" of a port that nothing listens on (bound, then closed): a request
// there fails at once with "connection refused".
std::string closed_port_base();

}  // namespace kestrix::testing
