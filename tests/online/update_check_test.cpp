// The once-a-day update check against the fake web site: the day stamp, the answers it accepts,
// the addresses it takes over and the newer version it reports.
#include "kestrix/online/updater.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_website.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace kestrix::updater {
namespace {

using testing::FakeResponse;
using testing::FakeWebsite;
using testing::LogCapture;
using testing::ScopedWebsiteEnv;
using testing::TempDir;

constexpr std::int64_t kToday = 20240615;

// Gives each test its own settings folder and its own web site. The tests compare three views of
// one check: the requests the site received, the settings written to disk and the lines logged.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied at once, because the pointer from getenv may no longer be valid after
    // setenv changes the same variable.
    if (const char* old = getenv("APPDATA")) old_appdata_ = old;
    setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
  }
  void TearDown() override {
    if (old_appdata_) setenv("APPDATA", old_appdata_->c_str(), 1);
    else unsetenv("APPDATA");
  }
  // Passes the day as a function, so the once-a-day rule can be tested without waiting or touching
  // the clock.
  std::optional<UpdateInfo> run(config::SharedSettings& shared, bool force = false, std::int64_t day = kToday) {
    return check(shared, force, {}, [day] { return day; });
  }
  // Loads from disk, so it shows what was really saved; shared.snapshot() shows only what is in
  // memory.
  static config::Settings saved() { return config::Settings::load(); }
  std::size_t fetched() const { return site_.latest_requests().size(); }

  TempDir dir_;
  std::optional<std::string> old_appdata_;
  // The site must come before env_, which is built from it: members are initialised in the order
  // of their declaration and destroyed in reverse.
  FakeWebsite site_;
  ScopedWebsiteEnv env_{site_};
  LogCapture log_{"kestrix.updater"};
};

TEST_F(UpdateCheck, OnceADayUnlessForcedAndEveryRequestCarriesTheUserAgent) {
  site_.serve_latest(R"({"version": "1.3.24"})");
  config::SharedSettings shared;
  EXPECT_EQ(run(shared), std::nullopt);
  EXPECT_EQ(saved().last_update_check, "2024-06-15");
  // Same day and not forced, so this call must send nothing, which the count of one request below
  // proves.
  EXPECT_EQ(run(shared), std::nullopt);
  EXPECT_EQ(fetched(), 1u);
  run(shared, true);
  run(shared, false, kToday + 1);
  // One request from the first call, one from the forced call on the same day and one from the
  // unforced call on the next day make 3.
  ASSERT_EQ(fetched(), 3u);
  for (const auto& r : site_.latest_requests()) EXPECT_EQ(r.header("User-Agent"), "Corvantis-Daybook/1.3.24");
  EXPECT_TRUE(log_.lines().empty());  // equal version: nothing logged
}

TEST_F(UpdateCheck, NoAnswerLeavesTheDayOpen) {
  // Points the check at a port where nothing listens, in place of the fixture's site, until the
  // end of this test.
  ScopedWebsiteEnv closed(testing::closed_port_base());
  config::SharedSettings shared;
  EXPECT_EQ(run(shared), std::nullopt);
  // The stamp is set only once an answer has come, so a computer that is offline for a moment does
  // not lose its check for the day.
  EXPECT_EQ(shared.snapshot().last_update_check, "");
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_TRUE(log_.has("INFO Update check skipped: "));
  EXPECT_EQ(run(shared), std::nullopt);
  EXPECT_EQ(log_.lines().size(), 2u);  // tried again the same day
}

TEST_F(UpdateCheck, AnErrorStatusStampsAndSavesTheDaySilently) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    // The body names a version that would count as newer, so the empty result shows that the body
    // of an error answer is not used.
    site_.serve(FakeWebsite::LATEST, FakeResponse::with_status(status, R"({"version": "9"})"));
    // Both rounds share one site; its log is emptied so that the count of 1 below covers this
    // round only.
    site_.server().clear_log();
    config::SharedSettings shared;
    // Adding the status gives each round its own day, and both sums are real dates: 20240615 + 404
    // is 20241019 and + 500 is 20241115.
    EXPECT_EQ(run(shared, false, kToday + status), std::nullopt);
    EXPECT_EQ(saved().last_update_check, iso_date(kToday + status));
    EXPECT_EQ(run(shared, false, kToday + status), std::nullopt);
    EXPECT_EQ(fetched(), 1u);
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UpdateCheck, UnusableFilesAreLoggedAfterTheStamp) {
  struct Case {
    std::string body;
    const char* line;
  };
  // Each body arrives with a good status but cannot be used: a byte-order mark before valid JSON,
  // an array where an object is needed, a text cut short, and deep nesting that the parser has to
  // refuse without recursing until the stack ends.
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"version\": \"2.0\"}",
       "INFO Update check skipped: the latest-version file begins with a byte-order mark"},
      {"[{\"version\": \"2.0\"}]", "INFO Update check skipped: the latest-version file is not a JSON object"},
      {"{\"version\": ", "INFO Update check skipped: the latest-version file is not valid JSON"},
      // Nested too deeply: it used to overflow the stack on every run.
      {testing::gunzip(testing::read_file(std::filesystem::path(KESTRIX_SOURCE_DIR) /
                                          "tests/data/hostile/news_version_deep_60000.json.gz")),
       "INFO Update check skipped: the latest-version file is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    log_.clear();
    site_.serve_latest(c.body);
    config::SharedSettings shared;
    EXPECT_EQ(run(shared, true), std::nullopt);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{c.line});
    // An unusable file still counts as an answer, so the day is stamped and an unforced check
    // would not ask again until tomorrow.
    EXPECT_EQ(saved().last_update_check, "2024-06-15");
  }
}

TEST_F(UpdateCheck, AnAnswerOverOneMebibyteIsNotTaken) {
  // The notes alone are MAX_ANSWER_BYTES long, so the JSON around them takes the body just over
  // the limit. Unlike an unusable file, an answer that is too large leaves the day open.
  site_.serve_latest(R"({"version": "9.0", "notes": ")" + std::string(MAX_ANSWER_BYTES, 'x') + "\"}");
  config::SharedSettings shared;
  EXPECT_EQ(run(shared), std::nullopt);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"INFO Update check skipped: the answer is larger than 1 MiB"});
  EXPECT_EQ(shared.snapshot().last_update_check, "");  // asked again on the next call
}

TEST_F(UpdateCheck, TakesOnlyExactHttpsAddressesAndSavesOnlyOnAChange) {
  site_.serve_latest(R"({"version": "1.0", "news_url": "https://news.example/n.json",
                         "stats_url": "http://plain.example/count", "nt8_url": "HTTPS://caps.example/",
                         "nt8_video_url": 42})");
  config::Settings s;
  // A value set beforehand shows the difference between an address that is refused, which keeps
  // the old one, and one that is taken.
  s.nt8_url = "https://old.example/";
  config::SharedSettings shared(s);
  EXPECT_EQ(run(shared), std::nullopt);  // older version: nothing returned, the address still taken
  const config::Settings after = saved();
  EXPECT_EQ(after.news_url, "https://news.example/n.json");
  EXPECT_EQ(after.stats_url, "");
  EXPECT_EQ(after.nt8_url, "https://old.example/");
  EXPECT_EQ(after.nt8_video_url, "");

  // A changed address saves once more after the stamp; the same address again does not.
  site_.serve_latest(R"({"stats_url": "https://count.example/c"})");
  const std::size_t saves = shared.saves();
  run(shared, true);
  // One save for the day stamp and one for the new address. The stamp comes first, so it is kept
  // whatever the rest of the answer holds.
  EXPECT_EQ(shared.saves(), saves + 2);
  EXPECT_EQ(saved().stats_url, "https://count.example/c");
  run(shared, true);
  // The address is already known, so only the stamp saves: 2 + 1 = 3 since the count was taken.
  EXPECT_EQ(shared.saves(), saves + 3);
}

// A forced check tells "no newer version" (a readable file came back) from "no answer".
TEST_F(UpdateCheck, TellsWhetherAReadableFileCameBack) {
  config::SharedSettings shared;
  const auto answered = [&](bool force) {
    // An unforced call starts from true, so the false expected below proves that check writes the
    // flag even when it fetches nothing.
    bool got = !force;  // overwritten either way
    check(shared, force, {}, [] { return kToday; }, &got);
    return got;
  };
  site_.serve_latest(R"({"version": "1.3.24"})");
  EXPECT_TRUE(answered(true));
  EXPECT_FALSE(answered(false));  // already checked today: nothing fetched
  site_.serve_latest("{\"version\": ");
  EXPECT_FALSE(answered(true));
  // The body here is valid JSON, but an error status still does not count as a readable file.
  site_.serve(FakeWebsite::LATEST, FakeResponse::with_status(500, "{}"));
  EXPECT_FALSE(answered(true));
  ScopedWebsiteEnv closed(testing::closed_port_base());
  EXPECT_FALSE(answered(true));
}

TEST_F(UpdateCheck, ANewerVersionIsReturnedAndLogged) {
  struct Case {
    const char* body;
    std::optional<UpdateInfo> want;
    const char* line;
  };
  // "1.3.24-beta2" is newer than 1.3.24 because its digits 24 and 2 are read together as 242. A
  // version given as the number 2 becomes the text "2", while a url or notes value that is not a
  // text becomes empty. With no usable version nothing is reported, even if an address is there.
  const Case cases[] = {
      {R"({"version": "1.3.25"})", UpdateInfo{"1.3.25", "", ""}, "INFO Update available: 1.3.25"},
      {R"({"version": "1.3.24-beta2", "url": "https://d.example/", "notes": "Faster"})",
       UpdateInfo{"1.3.24-beta2", "https://d.example/", "Faster"}, "INFO Update available: 1.3.24-beta2 (Faster)"},
      {R"({"version": 2, "url": 5, "notes": null})", UpdateInfo{"2", "", ""}, "INFO Update available: 2"},
      {R"({"version": "1.3.24"})", std::nullopt, nullptr},
      {R"({"version": null})", std::nullopt, nullptr},
      {R"({"url": "https://d.example/"})", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    log_.clear();
    site_.serve_latest(c.body);
    config::SharedSettings shared;
    EXPECT_EQ(run(shared, true), c.want);
    // A null line stands for no log output at all, so versions that are not newer must stay
    // silent.
    EXPECT_EQ(log_.lines(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestrix::updater
