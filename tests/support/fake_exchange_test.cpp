// The fake exchange itself: later network tests rely on its routing, scripts and log.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "kestrix/util/fs.hpp"
#include "support/fake_exchange.hpp"

namespace kestrix::testing {
namespace {

// Each test gets its own server on a free port and a client bound to it. fx_ must stay declared
// before http_, because members initialise in declaration order and http_ reads the port from fx_.
class Fake : public ::testing::Test {
 protected:
  httplib::Result get(const std::string& target, httplib::Headers headers = {}) {
    return http_.Get(target.c_str(), headers);
  }
  FakeExchange fx_;
  httplib::Client http_{"127.0.0.1", fx_.port()};
};

TEST_F(Fake, ExactRoutesWinOverPrefixesAndPrefixesOverPatterns) {
  // All four routes match /x/y/z.csv, three match /x/y/w.csv, and just the pattern and the short
  // prefix match /x/w.csv, so each request below settles one step of the precedence.
  fx_.serve_pattern("/x/.*\\.csv", FakeResponse::ok("pattern"));
  fx_.serve_prefix("/x/", FakeResponse::ok("short prefix"));
  fx_.serve_prefix("/x/y/", FakeResponse::ok("long prefix"));
  fx_.serve("/x/y/z.csv", FakeResponse::ok("exact"));
  EXPECT_EQ(get("/x/y/z.csv")->body, "exact");
  EXPECT_EQ(get("/x/y/w.csv")->body, "long prefix");
  EXPECT_EQ(get("/x/w.csv")->body, "short prefix");
  // Removal goes by the registered text: the short prefix goes, and /x/w.csv, which is not under
  // /x/y/, falls through to the pattern.
  fx_.remove("/x/");
  EXPECT_EQ(get("/x/w.csv")->body, "pattern");
  EXPECT_EQ(get("/other")->status, 404);
  fx_.serve("/x/y/z.csv", FakeResponse::ok("replaced"));
  EXPECT_EQ(get("/x/y/z.csv")->body, "replaced");
}

TEST_F(Fake, ScriptsPlayInOrderThenRepeatTheLast) {
  // The third answer serves requests three to five, since a finished script stays on its last
  // entry.
  fx_.serve("/s", std::vector<FakeResponse>{FakeResponse::with_status(403), FakeResponse::with_status(429),
                                           FakeResponse::ok("done")});
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) got.push_back(get("/s")->status);
  EXPECT_EQ(got, (std::vector<int>{403, 429, 200, 200, 200}));
}

TEST_F(Fake, LogsMethodPathQueryAndHeaders) {
  fx_.serve("/api/q", FakeResponse::json("{}"));
  // Without this the request below, which carries no cookie, would get 401 despite its registered
  // route.
  fx_.require_api_cookie(false);
  get("/api/q?Fdate=20240101&x=a%20b", {{"X-Test", "yes"}});
  auto log = fx_.requests_to("/api/q");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  // The query is logged undecoded, so %20 stays as sent.
  EXPECT_EQ(log[0].query, "Fdate=20240101&x=a%20b");
  EXPECT_EQ(log[0].param("Fdate"), std::optional<std::string>("20240101"));
  EXPECT_EQ(log[0].param("missing"), std::nullopt);
  EXPECT_EQ(log[0].header("x-test"), "yes");
  fx_.clear_log();
  EXPECT_TRUE(fx_.requests().empty());
}

TEST_F(Fake, ApiPathsDemandTheHomePagesCookie) {
  fx_.serve("/api/q", FakeResponse::json("[]"));
  EXPECT_EQ(get("/api/q")->status, 401);
  auto home = get("/");
  EXPECT_EQ(home->status, 200);
  EXPECT_EQ(home->get_header_value("Set-Cookie"), "nsit=fake-session; Path=/");
  // The client keeps no cookies between requests, so the header is written by hand; the session
  // pair comes second to show that the whole list is searched.
  EXPECT_EQ(get("/api/q", {{"Cookie", "other=1; nsit=fake-session"}})->status, 200);
  fx_.require_api_cookie(false);
  EXPECT_EQ(get("/api/q")->status, 200);
}

TEST_F(Fake, GzipBodiesAndDailyFilePaths) {
  fx_.serve("/g", FakeResponse::gzipped("plain text"));
  auto r = get("/g");  // httplib's client decodes
  EXPECT_EQ(r->body, "plain text");
  EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");

  EXPECT_EQ(FakeExchange::nse_old_path(20231201), "/nsearchives/content/historical/EQUITIES/2023/DEC/cm01DEC2023bhav.csv.zip");
  // The path helper only formats the date, day first with a two-digit year: 20240719 gives 190724,
  // even though that day is past the switch to the new layout.
  EXPECT_EQ(FakeExchange::bse_old_path(20240719), "/bse/download/BhavCopy/Equity/EQ190724_CSV.ZIP");
  // 19 July 2024 falls after the 2024-07-08 switch, so the file appears at the new path; 5 January
  // below still uses the old one.
  fx_.serve_bse_day(20240719, {{.symbol = "500002", .series = "A", .close = 1}});
  EXPECT_EQ(get(FakeExchange::bse_udiff_path(20240719))->status, 200);
  fx_.serve_nse_day(20240105, {{.symbol = "ABB", .close = 1}});
  // A zip archive starts with the bytes PK.
  EXPECT_EQ(get(FakeExchange::nse_old_path(20240105))->body.substr(0, 2), "PK");
}

TEST_F(Fake, FolderFilesButNothingOutsideTheFolder) {
  auto dir = util::make_private_temp_dir("fake-exchange-");
  std::filesystem::create_directories(dir / "pub");
  std::ofstream(dir / "pub" / "a.csv") << "hello";
  // This file really exists beside the served folder, so the 404s below mean refusal, not absence.
  std::ofstream(dir / "secret.txt") << "no";
  fx_.serve_folder(dir / "pub");
  EXPECT_EQ(get("/a.csv")->body, "hello");
  EXPECT_EQ(get("/../secret.txt")->status, 404);
  // Encoded dots decode to "..", so they must be refused as well.
  EXPECT_EQ(get("/%2e%2e/secret.txt")->status, 404);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrix::testing
