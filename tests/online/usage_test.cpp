// The anonymous usage count against the fake web site: the install ID, the record and the
// once-a-day rule of the count.
#include "kestrix/online/usage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/platform/machine.hpp"
#include "kestrix/online/updater.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/unicode.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace kestrix::usage {
namespace {

using json = nlohmann::ordered_json;
using testing::FakeResponse;
using testing::FakeWebsite;
using testing::LogCapture;
using testing::ScopedWebsiteEnv;
using testing::TempDir;

// Drives ping(), install_id() and updater::check() against a local web server and compares the
// requests it received with the settings in memory and on disk. The fixture points APPDATA at a
// temporary folder, so what a SharedSettings saves lands there and saved() can read it back.
// Identity and date come from fake_machine(), so a test reaches the next day by passing kToday +
// 1. The first accepted ping goes out as "first_run" and stamps usage_sent; a later "daily" one on
// that day sends nothing, so the order of calls within a test matters.
constexpr std::int64_t kToday = 20240615;

// The three members are functions that hold their values by copy, so the Machine outlives the
// arguments. An empty id stands for a machine without an identity, for which make_id() falls back
// on a random one.
Machine fake_machine(std::string id = "machine-1", std::int64_t day = kToday) {
  return Machine{[id] { return id; }, [] { return std::string("Linux 6.1.0 (Debian GNU/Linux 12 (bookworm))"); },
                 [day] { return day; }};
}

TEST(InstallId, IsAOneWayCodeOfTheSeed) {
  const Machine m = fake_machine();
  // A literal result pins the derivation: if it changed, the same seed would give another ID,
  // which comparing two calls of make_id() would not reveal.
  EXPECT_EQ(make_id("test-seed", m), "CV-E3B7-A820-8E5E");
  EXPECT_EQ(make_id("", m), make_id("machine-1", m));  // the machine's identity by default
  const Machine none = fake_machine("");
  const std::string a = make_id("", none), b = make_id("", none);  // random UUIDs
  EXPECT_NE(a, b);
  for (const auto& id : {a, b, make_id("x", m)}) {
    // "CV-" is 3 characters, then three groups of 4 and the 2 hyphens between them: 3 + 12 + 2 =
    // 17.
    EXPECT_EQ(id.size(), 17u);
    EXPECT_TRUE(id.starts_with("CV-"));
    // V and the hyphen are in the set for the prefix and the separators. The check is on
    // membership, not position, and lower-case hex digits would fail it.
    EXPECT_EQ(id.find_first_not_of("CV-0123456789ABCDEF"), std::string::npos) << id;
  }
}

TEST(MachineFacts, IdentityFileAndOperatingSystemText) {
  TempDir dir;
  // A file that is there but blank must be passed over like a missing one.
  std::ofstream(dir / "empty") << "\n";
  std::ofstream(dir / "id") << "  0123abcd \nsecond\n";
  // The paths are tried in order. The third gives its first line without the surrounding blanks,
  // and "second" is ignored.
  EXPECT_EQ(platform::machine_id({dir / "missing", dir / "empty", dir / "id"}), "0123abcd");
  EXPECT_EQ(platform::machine_id({dir / "missing"}), "");
  const char* os_release = "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  EXPECT_EQ(platform::os_text_from("Linux", "6.1.0-18-amd64", os_release),
            "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))");
  // Without a PRETTY_NAME the system's name also fills the parentheses.
  EXPECT_EQ(platform::os_text_from("Linux", "6", "ID=x\n"), "Linux 6 (Linux)");
  const std::string long_name = "PRETTY_NAME='" + std::string(68, 'x') + "\u00e9\u00e9'";
  const std::string cut = platform::os_text_from("Linux", "6.1", long_name);
  EXPECT_EQ(util::utf8_length(cut), 80u);
  EXPECT_TRUE(cut.ends_with("x\u00e9"));  // never inside a sequence
}

class UsageCount : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv() runs, because that call may invalidate the pointer
    // getenv() returned.
    if (const char* old = getenv("APPDATA")) old_appdata_ = old;
    setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    site_.serve(FakeWebsite::COUNT, FakeResponse::with_status(200, "ok"));
  }
  void TearDown() override {
    // An empty optional means the variable was not set at all, which differs from set to an empty
    // string; hence the unsetenv() in the other branch.
    if (old_appdata_) setenv("APPDATA", old_appdata_->c_str(), 1);
    else unsetenv("APPDATA");
  }
  // Reads the settings back from the folder in APPDATA, so a test can tell a stored change from
  // one made just in memory.
  static config::Settings saved() { return config::Settings::load(); }
  // Bodies in the order of arrival. A body that is not valid JSON makes parse() throw, which fails
  // the test.
  std::vector<json> sent() const {
    std::vector<json> out;
    for (const auto& r : site_.count_requests()) out.push_back(json::parse(r.body));
    return out;
  }

  TempDir dir_;
  std::optional<std::string> old_appdata_;
  FakeWebsite site_;
  // Must stay below site_: it is built from the site, and members are destroyed in reverse order,
  // so the redirection ends before the server does.
  ScopedWebsiteEnv env_{site_};
  LogCapture log_{"kestrix.usage"};
};

TEST_F(UsageCount, InstallIdIsMadeAndSavedOnce) {
  config::SharedSettings shared;
  const Machine m = fake_machine();
  const std::string id = install_id(shared, m);
  EXPECT_EQ(id, make_id("machine-1", m));
  EXPECT_EQ(saved().install_id, id);
  EXPECT_EQ(saved().usage_first, "2024-06-15");
  // Another identity and a later day are passed on purpose: the stored ID wins over both.
  EXPECT_EQ(install_id(shared, fake_machine("other", kToday + 1)), id);
  // One save covers the ID and the first date together, and the second call writes nothing.
  EXPECT_EQ(shared.saves(), 1u);

  // Without a machine identity the random ID stays stored.
  config::Settings s;
  s.usage_first = "2020-01-01";
  config::SharedSettings fresh(s);
  const std::string random = install_id(fresh, fake_machine(""));
  // An empty identity would give a new random ID on each derivation, so equal results can come
  // just from the stored one.
  EXPECT_EQ(install_id(fresh, fake_machine("")), random);
  EXPECT_EQ(fresh.snapshot().usage_first, "2020-01-01");
}

TEST_F(UsageCount, TheRecordMatchesByteForByte) {
  config::Settings s;
  s.install_id = "CV-0000-1111-2222";
  s.exchanges["BSE"] = true;
  s.exports["nt8"] = false;
  s.exports["amibroker"] = false;
  config::SharedSettings shared(s);
  Machine m = fake_machine();
  m.os_text = [] { return std::string("Linux 6.1 (Caf\u00e9 OS \U0001F600)"); };
  // "daily" is asked for, but nothing was sent before, so the body below says "first_run". The
  // nullopt leaves auto_update out of the record.
  EXPECT_TRUE(ping(shared, "daily", {}, std::nullopt, m));
  ASSERT_EQ(site_.count_requests().size(), 1u);
  const auto r = site_.count_requests()[0];
  EXPECT_EQ(r.method, "POST");
  // The body is pure ASCII: U+1F600 lies above U+FFFF and becomes the surrogate pair d83d de00.
  // The x in the raw string's delimiter is needed because the text itself contains a parenthesis
  // followed by a quote.
  EXPECT_EQ(r.body,
            R"x({"id": "CV-0000-1111-2222", "event": "first_run", "version": "1.3.24", )x"
            R"x("windows": "Linux 6.1 (Caf\u00e9 OS \ud83d\ude00)", "first_seen": "2024-06-15", )x"
            R"x("exchanges": ["NSE", "BSE"], "formats": ["corvtool", "metastock", "csv"]})x");
  EXPECT_EQ(r.header("Content-Type"), "text/plain;charset=utf-8");
  EXPECT_EQ(r.header("User-Agent"), "Corvantis-Daybook/1.3.24");
  EXPECT_EQ(saved().usage_sent, "2024-06-15");
  EXPECT_EQ(saved().usage_first, "");  // an ID already stored: first_seen is today, not stored

  // Nothing ticked: empty arrays; auto_update only with sched_on.
  shared.change([](config::Settings& x) {
    for (auto& [k, on] : x.exchanges) on = false;
    for (auto& [k, on] : x.exports) on = false;
  });
  // The day is already stamped, yet this goes out: the once-a-day rule holds back "daily", not an
  // explicit "first_run".
  EXPECT_TRUE(ping(shared, "first_run", {}, false, m));
  const json second = sent().at(1);
  EXPECT_EQ(second["exchanges"], json::array());
  EXPECT_EQ(second["formats"], json::array());
  EXPECT_EQ(second["auto_update"], false);
  EXPECT_FALSE(sent().at(0).contains("auto_update"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UsageCount, NothingIsSentWhenOffToAPlainAddressOrTwiceADay) {
  const Machine m = fake_machine();
  config::Settings off;
  off.usage_stats = false;
  config::SharedSettings shared_off(off);
  EXPECT_FALSE(ping(shared_off, "daily", {}, std::nullopt, m));

  config::Settings plain;
  plain.stats_url = "http://count.example/c";
  config::SharedSettings shared_plain(plain);
  EXPECT_FALSE(ping(shared_plain, "daily", {}, std::nullopt, m));
  config::SharedSettings shared;
  // The server is up and would answer, so the refusal comes from the http scheme alone.
  EXPECT_FALSE(ping(shared, "daily", site_.url(FakeWebsite::COUNT), std::nullopt, m));  // http:
  EXPECT_TRUE(site_.count_requests().empty());
  // A refused ping stops before an install ID is made, so there is nothing to save.
  EXPECT_EQ(shared_off.saves() + shared_plain.saves(), 0u);

  EXPECT_TRUE(ping(shared, "daily", {}, std::nullopt, m));
  EXPECT_FALSE(ping(shared, "daily", {}, std::nullopt, m));
  EXPECT_EQ(site_.count_requests().size(), 1u);
  // The stamp is compared with the machine's day, so the next day lets the count through, now
  // under its own event name.
  EXPECT_TRUE(ping(shared, "daily", {}, std::nullopt, fake_machine("machine-1", kToday + 1)));
  const auto all = sent();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["event"], "first_run");
  EXPECT_EQ(all[1]["event"], "daily");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UsageCount, OnlyAnAcceptedCountStampsTheDay) {
  struct Case {
    int status;
    bool accepted;
  };
  for (const auto& c : {Case{500, false}, Case{400, false}, Case{404, false}, Case{302, true}, Case{204, true}}) {
    SCOPED_TRACE(c.status);
    site_.serve(FakeWebsite::COUNT, FakeResponse::with_status(c.status));
    // Earlier rounds left requests in the server's log, and sent() must count this round alone.
    site_.server().clear_log();
    // Starts from default settings, not from the folder: otherwise the stamp saved in the 302
    // round would hold back the 204 round.
    config::SharedSettings shared;
    EXPECT_EQ(ping(shared, "daily", {}, std::nullopt, fake_machine()), c.accepted);
    EXPECT_EQ(shared.snapshot().usage_sent, c.accepted ? "2024-06-15" : "");
    EXPECT_FALSE(shared.snapshot().install_id.empty());  // made and kept either way
    ping(shared, "daily", {}, std::nullopt, fake_machine());
    const auto all = sent();
    // After an accepted count the second ping is held back, leaving 1 request. After a refusal the
    // day is unstamped and it is sent again, making 2.
    ASSERT_EQ(all.size(), c.accepted ? 1u : 2u);
    EXPECT_EQ(all.back()["event"], "first_run");  // "first_run" again after a refusal
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(UsageCount, NoAnswerIsLoggedAndStampsNothing) {
  // Takes the place of env_ until the test ends, so the built-in address leads to a port where
  // nothing listens.
  ScopedWebsiteEnv closed(testing::closed_port_base());
  config::SharedSettings shared;
  EXPECT_FALSE(ping(shared, "daily", {}, std::nullopt, fake_machine()));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_TRUE(log_.has("INFO User count skipped: "));
  // The ID and first date are kept before the request goes out, so they survive its failure; the
  // day's stamp waits for an answer.
  const config::Settings s = shared.snapshot();
  EXPECT_EQ(s.usage_sent, "");
  EXPECT_FALSE(s.install_id.empty());
  EXPECT_EQ(s.usage_first, "2024-06-15");
}

TEST_F(UsageCount, TheArgumentWinsOverTheStoredAddressWhichWinsOverTheBuiltInOne) {
  // The fake site speaks plain HTTP, so an https target shows itself by failing to connect (a
  // log line), a plain one by being refused silently, and the built-in one by a request.
  config::Settings s;
  s.stats_url = "http://127.0.0.1:1/stored";
  config::SharedSettings shared(s);
  // Had the stored http address won, the ping would have been refused silently and the log would
  // be empty.
  EXPECT_FALSE(ping(shared, "daily", "https://127.0.0.1:1/given", std::nullopt, fake_machine()));
  EXPECT_EQ(log_.lines().size(), 1u);  // the argument was tried
  shared.change([](config::Settings& x) { x.stats_url = "https://127.0.0.1:1/stored"; });
  EXPECT_FALSE(ping(shared, "daily", {}, std::nullopt, fake_machine()));
  EXPECT_EQ(log_.lines().size(), 2u);  // the stored address was tried
  EXPECT_TRUE(site_.count_requests().empty());
  // An empty stored address counts as none, which leaves the built-in one that env_ points at the
  // fake site.
  shared.change([](config::Settings& x) { x.stats_url.clear(); });
  EXPECT_TRUE(ping(shared, "daily", {}, std::nullopt, fake_machine()));
  EXPECT_EQ(site_.count_requests().size(), 1u);
}

TEST_F(UsageCount, AnUnwritableSettingsFolderChangesNoResult) {
  // A regular file where a parent folder is needed makes creating the folder fail even for root,
  // which permission bits would not.
  std::ofstream(dir_ / "file") << "x";
  setenv("APPDATA", (dir_ / "file" / "sub").c_str(), 1);  // no folder can be made there
  site_.serve_latest(R"({"version": "2.0", "news_url": "https://n.example/n.json"})");
  config::SharedSettings shared;
  const auto today = [] { return kToday; };
  const auto info = updater::check(shared, false, {}, today);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, "2.0");
  EXPECT_EQ(updater::check(shared, false, {}, today), std::nullopt);  // the stamp stays in the record
  EXPECT_EQ(site_.latest_requests().size(), 1u);
  EXPECT_EQ(shared.snapshot().news_url, "https://n.example/n.json");

  EXPECT_TRUE(ping(shared, "daily", {}, std::nullopt, fake_machine()));
  EXPECT_FALSE(ping(shared, "daily", {}, std::nullopt, fake_machine()));
  EXPECT_EQ(site_.count_requests().size(), 1u);
  // The stamps above worked from memory; the failed writes do not count as saves.
  EXPECT_EQ(shared.saves(), 0u);
}

TEST_F(UsageCount, ChecksCountsAndAChangingWindowShareOneRecordWithoutLosingAField) {
  site_.serve_latest(R"({"version": "1.0", "news_url": "https://n.example/n.json"})");
  config::SharedSettings shared;
  constexpr int kRounds = 4;
  std::thread checker([&] {
    for (int i = 0; i < kRounds; ++i) updater::check(shared, true, {}, [] { return kToday; });
  });
  std::thread counter([&] {
    // "first_run" is not held back by the day's stamp, so the four rounds give four requests, as
    // counted at the end.
    for (int i = 0; i < kRounds; ++i) ping(shared, "first_run", {}, std::nullopt, fake_machine());
  });
  std::thread window([&] {
    for (int i = 0; i < kRounds; ++i)
      shared.change([i](config::Settings& s) { s.schedule_time = fmt::format("19:3{}", i); });
  });
  checker.join();
  counter.join();
  window.join();
  // Memory and disk are both checked. A thread that wrote back a stale copy of the whole record
  // would wipe a field another one had set. Just one thread writes schedule_time, so its last
  // round, i = 3, must remain: "19:33".
  for (const config::Settings& s : {shared.snapshot(), saved()}) {
    EXPECT_EQ(s.last_update_check, "2024-06-15");
    EXPECT_EQ(s.news_url, "https://n.example/n.json");
    EXPECT_EQ(s.usage_sent, "2024-06-15");
    EXPECT_FALSE(s.install_id.empty());
    EXPECT_EQ(s.schedule_time, "19:33");
  }
  EXPECT_EQ(site_.count_requests().size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace kestrix::usage
