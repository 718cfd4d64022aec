/*
 * Checks how corporate-action lists are read, fetched year by year and stored. The first tests
 * call the date and record readers directly. The later ones share a fixture that joins a temporary
 * store, a local fake exchange and a client pointed at it. There, data runs from canned answers
 * through the refresh call into stored actions, review items, the list of finished years and
 * captured log lines, and the tests compare these. A test sets up its handlers and answers before
 * the refresh call, and passes today's date into the yearly refresh so that the range of years is
 * fixed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/log_capture.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/event.hpp"
#include "kestrix/util/fs.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_exchange.hpp"
#include "support/files.hpp"
#include "kestrix/util/text.hpp"

namespace ca = kestrix::corpactions;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using kestrix::store::CorpAction;
using kestrix::store::ReviewItem;
using kestrix::store::Store;
using kestrix::testing::FakeExchange;
using kestrix::testing::FakeResponse;
using kestrix::testing::LogCapture;

namespace {

// Sets just the status and content type and leaves the rest of the response at its defaults. It
// stands for a failing exchange, both for the years in fail_ and for the symbol-change list.
FakeResponse status_only(int code) {
  FakeResponse r;
  r.status = code;
  r.content_type = "text/plain";
  return r;
}

// ---- Pure readers -----------------------------------------------------------------------

TEST(ParseDate, NineFormsAndTheirLimits) {
  // An empty want means the text must be refused, not read as some nearby date.
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // In all-digit forms that do not start with the year, the day comes first, so 01-02-2024 is 1
  // February. Two-digit years turn between 68 and 69: 68 gives 2068, 69 gives 1969. The calendar
  // is checked too: 29 February passes in 2024 and fails in 2023. Full month names are accepted
  // but "Sept" is not, and a time after the date makes the whole text unreadable.
  const Case cases[] = {
      {"15-Jan-2024", 20240115},      {"15-JAN-2024", 20240115},
      {"15-may-2024", 20240515},      {"15-01-2024", 20240115},
      {"1-1-2024", 20240101},         {"01-02-2024", 20240201},
      {"15-January-2024", 20240115},  {"15-SEPTEMBER-2024", 20240915},
      {"2024-01-15", 20240115},       {"2024-1-5", 20240105},
      {"01/02/2024", 20240201},       {"15-Jan-24", 20240115},
      {"15-Jan-68", 20680115},        {"15-Jan-69", 19690115},
      {"20240115", 20240115},         {"15 Jan 2024", 20240115},
      {"15  Jan 2024", 20240115},     {"15 January 2024", 20240115},
      {"  15-Jan-2024 \t", 20240115}, {"29-02-2024", 20240229},
      {"31-02-2024", std::nullopt},   {"29-Feb-2023", std::nullopt},
      {"2024-01-15T00:00:00", std::nullopt}, {"15-Sept-2024", std::nullopt},
      {"2024/01/15", std::nullopt},   {"15.01.2024", std::nullopt},
      {"2024-13-01", std::nullopt},   {"None", std::nullopt},
      {"", std::nullopt},             {"-", std::nullopt},
  };
  // The quotes in the failure message make empty and blank-padded inputs visible.
  for (const auto& c : cases) EXPECT_EQ(ca::parse_date(c.text), c.want) << "'" << c.text << "'";
}

TEST(BseRecords, ReadsTheAnswerInAnyOfItsShapes) {
  // Covers the ways one field can arrive. A code may be a number, a padded string or text ending
  // in ".0", and becomes plain digits. Where scrip_code and SCRIP_CODE both occur, the lower-case
  // one wins, but an empty exdate gives way to EX_DATE. Entries of the table that are not objects
  // are dropped.
  const Json one = Json::parse(R"({"Table": [
      {"SCRIP_CODE": 500209.0, "Purpose": "Bonus issue 1:1", "Ex_date": "15 Jan 2024"},
      "text", 7,
      {"scrip_code": " 532540 ", "SCRIP_CODE": 1, "PURPOSE": "Split", "exdate": "",
       "EX_DATE": "16 Jan 2024"},
      {"scrip_code": 500010, "exdate": "20240117"},
      {"SCRIP_CODE": "5001.0"}
  ]})");
  // Missing fields come out as empty strings, so a record has the same three keys whatever was
  // given. ordered_json compares objects in insertion order, which makes the key order part of the
  // expectation.
  EXPECT_EQ(ca::bse_records(one), Json::parse(R"([
      {"symbol": "500209", "subject": "Bonus issue 1:1", "exDate": "15 Jan 2024"},
      {"symbol": "532540", "subject": "Split", "exDate": "16 Jan 2024"},
      {"symbol": "500010", "subject": "", "exDate": "20240117"},
      {"symbol": "5001", "subject": "", "exDate": ""}
  ])"));

  const Json rec = Json::parse(R"([{"symbol": "500325", "subject": "Bonus 1:1", "exDate": "20240101"}])");
  const Json el = Json::parse(R"([{"scrip_code": 500325, "Purpose": "Bonus 1:1", "exdate": "20240101"}])");
  // An empty Table does not end the search: the records under data are used instead. A bare array
  // is read as the list itself, while an object without a known key, or a plain string, gives an
  // empty array and no error.
  EXPECT_EQ(ca::bse_records(Json{{"Table", Json::array()}, {"data", el}}), rec);
  EXPECT_EQ(ca::bse_records(el), rec);
  EXPECT_EQ(ca::bse_records(Json::object()), Json::array());
  EXPECT_EQ(ca::bse_records(Json("text")), Json::array());
}

// The real BSE answers read into records that the ingest stores.
TEST(BseRecords, RealAnswers) {
  // The path is a macro set outside this code. Where the folder does not exist the test is
  // skipped, so a machine without the data does not report a failure.
  const fs::path root = KESTRIX_REALDATA;
  if (!fs::exists(root)) GTEST_SKIP() << "real data folder not found: " << root;
  const Json data = Json::parse(kestrix::util::read_file(root / "bse_corporate_actions/actions.json"));
  const Json recs = ca::bse_records(data);
  // Must be an ASSERT: recs is const, and indexing a const JSON array past its end is undefined,
  // so the test has to stop here if the count is wrong.
  ASSERT_EQ(recs.size(), 3u);
  // The double space inside the subject is kept; the reader does not tidy the text.
  EXPECT_EQ(recs[1], (Json{{"symbol", "520066"},
                           {"subject", "Stock  Split From Rs.5/- to Rs.2/-"},
                           {"exDate", "20231026"}}));
  EXPECT_EQ(ca::parse_date(recs[1]["exDate"].get<std::string>()), 20231026);
}

// ---- Store and fake exchange ------------------------------------------------------------

class CorpFetch : public ::testing::Test {
 protected:
  CorpFetch()
      : dir_(kestrix::util::make_private_temp_dir("corp_fetch_")),
        env_(fx_),
        gate_(std::make_shared<kestrix::nse_client::RateGate>(0.05, nullptr, clock_, 1)),
        client_(1.5, 10, gate_, fx_.nse_www()),
        store_(dir_ / "kestrix.sqlite") {}
  // The database file lies in dir_, and members are destroyed after this body has run, so the
  // store is closed by hand before its folder is removed. The error_code overload keeps a failed
  // removal from throwing out of the destructor, which would end the whole test program.
  ~CorpFetch() override {
    store_.close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Serves NSE's list: the records of the year of from_date, else an empty list; a status
  // instead of an answer for the years in fail_.
  void serve_nse() {
    fx_.handle("/api/corporates-corporateActions", [this](const kestrix::testing::LoggedRequest& r) {
      const auto from = ca::parse_date(r.param("from_date").value_or(""));
      const auto to = ca::parse_date(r.param("to_date").value_or(""));
      // Noted before the answer is chosen, so failed tries count as well and a test can see
      // retries. A missing or unreadable date is noted as 0.
      asked_.emplace_back(from.value_or(0), to.value_or(0));
      // Dates are yyyymmdd numbers: 20240101 / 10000 = 2024.
      const int y = static_cast<int>(from.value_or(0) / 10000);
      // Looked up before years_, so a year present in both maps fails.
      if (auto f = fail_.find(y); f != fail_.end()) return status_only(f->second);
      auto it = years_.find(y);
      return FakeResponse::json(it == years_.end() ? "[]" : it->second.dump());
    });
  }
  // The ex-date is taken as raw text, which lets tests pass forms that cannot be read.
  static Json nse_rec(const std::string& sym, const std::string& subject, const std::string& ex) {
    return Json{{"symbol", sym}, {"series", "EQ"}, {"subject", subject}, {"exDate", ex}};
  }
  // The finished years as the store keeps them, joined by commas in one meta value. The result is
  // "" while no year has been recorded.
  std::string years_done() { return store_.get_meta("ca_years_done", "").value_or(""); }

  // Declared before the server, so that they outlive the requests it is still answering.
  std::map<int, Json> years_;
  // Year to HTTP status, for the years that serve_nse() refuses to answer.
  std::map<int, int> fail_;
  // The from and to dates of the requests that serve_nse() answered, in order of arrival. Tests
  // clear it between two refresh calls to count the second one alone.
  std::vector<std::pair<std::int64_t, std::int64_t>> asked_;

  // Members are initialised in the order declared here, not in that of the constructor's list. The
  // environment and client need the running server, the gate needs the clock, the client needs the
  // gate, and the store needs the folder, so these lines cannot be reordered freely.
  fs::path dir_;
  FakeExchange fx_;
  kestrix::testing::ScopedExchangeEnv env_;
  kestrix::testing::FakeClock clock_;
  std::shared_ptr<kestrix::nse_client::RateGate> gate_;
  kestrix::nse_client::NSEClient client_;
  Store store_;
};

TEST_F(CorpFetch, IngestStoresEventsAndReviewItems) {
  // One record for each outcome: a plain bonus, a bonus joined with rights, a dividend that is
  // ignored, a row without symbol, a bonus with an impossible month, and an entry that is no
  // object.
  const Json recs = Json::array({
      nse_rec("ABC", "Bonus 1:2", "15-Jan-2024"),
      nse_rec(" DEF ", " Bonus 1:1 and Rights ", "2024-02-01"),
      nse_rec("GHI", "Interim Dividend - Rs 5 Per Share", "15-Jan-2024"),
      nse_rec("", "Bonus 1:1", "15-Jan-2024"),
      nse_rec("JKL", "Bonus 1:1", "2024-13-01"),
      Json("not a record"),
  });
  // The result counts the split and bonus events, here ABC and DEF. Rows that go to review without
  // being applied, such as JKL, do not count.
  EXPECT_EQ(ca::ingest_records(store_, recs), 2u);
  EXPECT_EQ(ca::ingest_records(store_, recs), 2u);  // counted again, stored once
  // The factor for a bonus of a new shares per b held is b / (a + b): 1:2 gives 2/3, kept to eight
  // decimals as 0.66666667, and 1:1 gives 0.5. Symbol and subject are stored trimmed.
  const std::vector<CorpAction> want_actions = {
      {"ABC", 20240115, "bonus", 0.66666667, "Bonus 1:2"},
      {"DEF", 20240201, "bonus", 0.5, "Bonus 1:1 and Rights"},
  };
  auto actions = store_.corp_actions();
  std::sort(actions.begin(), actions.end(),
            [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
  EXPECT_EQ(actions, want_actions);
  // A bonus whose ex-date is no date is listed, not applied; the record without symbol is skipped.
  EXPECT_EQ(store_.review_items(),
            (std::vector<ReviewItem>{{"DEF", 20240201, "Bonus 1:1 and Rights"},
                                     {"JKL", 0, "Bonus 1:1 (ex-date given as 2024-13-01)"}}));
  // A null value and an empty array are both accepted as a list without records.
  EXPECT_EQ(ca::ingest_records(store_, Json()), 0u);
  EXPECT_EQ(ca::ingest_records(store_, Json::array()), 0u);
}

// Rows that announce an event the reader cannot use are listed for review, each named once
// with its reason; nothing of them is applied, and nothing the reader ignores is listed.
TEST_F(CorpFetch, UnusableRowsGoToReviewNamedOncePerRow) {
  serve_nse();
  // PQR and YZD are the usable rows; YZD shows that a comma for thousands in a face value is
  // understood. STU has an impossible date but is a dividend, so it must leave no trace at all.
  years_[2025] = Json::array({
      nse_rec("ABC", "Bonus -1:2", "10-Mar-2025"),
      nse_rec("DEF", "Bonus 1:1", "31-Feb-2025"),
      nse_rec("GHI", "Split 0:0", "12-Mar-2025"),
      nse_rec("JKL", "Bonus 0:1", "13-Mar-2025"),
      nse_rec("MNO", "Bonus 1:1", ""),
      nse_rec("PQR", "Bonus 1:1", "14-Mar-2025"),
      nse_rec("STU", "Interim Dividend - Rs 5 Per Share", "31-Feb-2025"),
      nse_rec("VWX", "Rights 1:5", "14-Mar-2025"),
      nse_rec("YZA", "Bonus 1:1", "9999-09-01"),
      nse_rec("YZB", "Split from Rs 10 to Rs 5", "01-Sep-0025"),
      nse_rec("YZC", "Split From Rs -10/- To Rs 5/-", "17-Mar-2025"),
      nse_rec("YZD", "Split From Rs 1,000/- To Rs 100/-", "18-Mar-2025"),
      nse_rec("YZE", "Split from Rs 10 to Rs 1e-9", "19-Mar-2025"),
  });
  const std::string head = "WARNING Corporate action not used, listed for review: ";
  // Listed in symbol order. The text before the symbol is the same in each line, so sorting the
  // captured warnings gives this same order.
  const std::vector<std::string> named = {
      head + "ABC, ex-date \"10-Mar-2025\", \"Bonus -1:2\" - the ratio has a minus sign",
      head + "DEF, ex-date \"31-Feb-2025\", \"Bonus 1:1\" - the ex-date cannot be read",
      head + "GHI, ex-date \"12-Mar-2025\", \"Split 0:0\" - the ratio has a 0",
      head + "JKL, ex-date \"13-Mar-2025\", \"Bonus 0:1\" - the ratio has a 0",
      head + "MNO, ex-date \"\", \"Bonus 1:1\" - the ex-date is missing",
      head + "YZA, ex-date \"9999-09-01\", \"Bonus 1:1\" - the ex-date lies outside the years 1900 to 2099",
      head + "YZB, ex-date \"01-Sep-0025\", \"Split from Rs 10 to Rs 5\" - the ex-date lies outside the years 1900 "
             "to 2099",
      head + "YZC, ex-date \"17-Mar-2025\", \"Split From Rs -10/- To Rs 5/-\" - a face value has a minus sign",
      head + "YZE, ex-date \"19-Mar-2025\", \"Split from Rs 10 to Rs 1e-9\" - a face value is not a plain number",
  };
  // Keeps the warnings alone, since a refresh also logs an INFO line with the number of events for
  // a year.
  const auto warnings = [](const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs.lines())
      if (l.starts_with("WARNING ")) out.push_back(l);
    return out;
  };
  {
    LogCapture logs("kestrix.corpactions");
    // The start year and today's date both lie in 2025, so just that year is fetched. The two
    // empty arguments before the date select NSE's address and record form; the BSE test passes
    // its own there.
    ca::refresh_corp_actions(store_, client_, 2025, {}, nullptr, {}, {}, 20250615);
    auto got = warnings(logs);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, named);
  }
  // YZD goes from a face value of 1,000 to 100, so its factor is 100 / 1000 = 0.1.
  EXPECT_EQ(store_.corp_actions(),
            (std::vector<CorpAction>{{"PQR", 20250314, "bonus", 0.5, "Bonus 1:1"},
                                     {"YZD", 20250318, "split", 0.1, "Split From Rs 1,000/- To Rs 100/-"}}));
  auto items = store_.review_items();
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
  // One entry more than in named: VWX is a rights issue, which is listed for review without a
  // warning. Rows whose date can be read keep it, as ABC does; a missing, unreadable or
  // out-of-range date becomes 0 and is explained in the subject.
  const std::vector<ReviewItem> want = {
      {"ABC", 20250310, "Bonus -1:2"},
      {"DEF", 0, "Bonus 1:1 (ex-date given as 31-Feb-2025)"},
      {"GHI", 20250312, "Split 0:0"},
      {"JKL", 20250313, "Bonus 0:1"},
      {"MNO", 0, "Bonus 1:1 (no ex-date given)"},
      {"VWX", 20250314, "Rights 1:5"},
      {"YZA", 0, "Bonus 1:1 (ex-date given as 9999-09-01)"},
      {"YZB", 0, "Split from Rs 10 to Rs 5 (ex-date given as 01-Sep-0025)"},
      {"YZC", 20250317, "Split From Rs -10/- To Rs 5/-"},
      {"YZE", 20250319, "Split from Rs 10 to Rs 1e-9"},
  };
  EXPECT_EQ(items, want);

  // The next run fetches the same list: nothing new is listed, nothing named again.
  LogCapture logs("kestrix.corpactions");
  ca::refresh_corp_actions(store_, client_, 2025, {}, nullptr, {}, {}, 20250616);
  EXPECT_TRUE(warnings(logs).empty());
  // The count is unchanged, so listing the same rows again adds no duplicates.
  EXPECT_EQ(store_.review_items().size(), want.size());
}

// A year whose answer holds only rows of other years is not recorded, but a row whose ex-date
// cannot be read belongs to no year and is listed all the same.
TEST_F(CorpFetch, AnUndatedRowIsListedEvenFromAMisdatedYear) {
  serve_nse();
  // The first row carries a readable date in the wrong year, the second a date that does not
  // exist. Both count towards the "2 events" of the warning, but the first must reach neither the
  // actions nor the review list.
  years_[2024] = Json::array({nse_rec("ABC", "Bonus 1:1", "15-Jan-2010"), nse_rec("DEF", "Split 0:0", "31-02-2024")});
  LogCapture logs("kestrix.corpactions");
  ca::refresh_corp_actions(store_, client_, 2024, {}, nullptr, {}, {}, 20240301);
  EXPECT_EQ(years_done(), "");
  EXPECT_TRUE(store_.corp_actions().empty());
  EXPECT_EQ(store_.review_items(), (std::vector<ReviewItem>{{"DEF", 0, "Split 0:0 (ex-date given as 31-02-2024)"}}));
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING Corporate action not used, listed for review: DEF, ex-date \"31-02-2024\", \"Split "
                      "0:0\" - the ex-date cannot be read"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING Corporate actions 2024: the exchange returned 2 events, none in 2024 - ignored, will "
                      "retry next run"),
            lines.end());
}

// A first pass over 2000..2025 in June 2025, then a second call the same day.
TEST_F(CorpFetch, FetchesEveryYearOnceThenOnlyTheLastTwo) {
  serve_nse();
  // One row in 2024 is enough for the year to count as answered, although the OLD row beside it
  // belongs to 2023 and is dropped.
  years_[2024] = Json::array({nse_rec("ABC", "Bonus 1:1", "15-Jan-2024"),
                              nse_rec("OLD", "Bonus 1:1", "15-Jan-2023")});
  std::vector<std::tuple<std::string, int, int>> progress;
  auto on_progress = [&](const std::string& m, int i, int n) { progress.emplace_back(m, i, n); };
  LogCapture logs("kestrix.corpactions");
  ca::refresh_corp_actions(store_, client_, 2000, on_progress, nullptr, {}, {}, 20250615);

  // 2000 to 2025 inclusive is 26 years, one request for each. The ASSERT guards the front() and
  // back() calls below, which are undefined on an empty vector.
  ASSERT_EQ(asked_.size(), 26u);
  EXPECT_EQ(asked_.front(), std::make_pair(std::int64_t{20000101}, std::int64_t{20001231}));
  // The last year is asked up to today, not up to 31 December.
  EXPECT_EQ(asked_.back(), std::make_pair(std::int64_t{20250101}, std::int64_t{20250615}));
  ASSERT_EQ(progress.size(), 26u);
  EXPECT_EQ(progress.front(), std::make_tuple("Checking for new splits and bonuses (2000)", 0, 26));
  EXPECT_EQ(progress.back(), std::make_tuple("Checking for new splits and bonuses (2025)", 25, 26));
  std::string all;
  // Builds "2000,2001,...,2025", with no comma before the first year.
  for (int y = 2000; y <= 2025; ++y) all += (y > 2000 ? "," : "") + std::to_string(y);
  EXPECT_EQ(years_done(), all);
  // Only the record inside its year is stored.
  EXPECT_EQ(store_.corp_actions(),
            (std::vector<CorpAction>{{"ABC", 20240115, "bonus", 0.5, "Bonus 1:1"}}));
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Corporate actions 2024: 1 split/bonus events"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO Corporate actions 2000: 0 split/bonus events"), 1);

  asked_.clear();
  progress.clear();
  // Years already recorded are skipped, except the last two, which are asked again because their
  // lists can still grow. Progress keeps the position within the full range, so the second call
  // starts at 24 of 26 and not at 0 of 2.
  ca::refresh_corp_actions(store_, client_, 2000, on_progress, nullptr, {}, {}, 20250615);
  EXPECT_EQ(asked_.size(), 2u);
  EXPECT_EQ(progress, (std::vector<std::tuple<std::string, int, int>>{
                          {"Checking for new splits and bonuses (2024)", 24, 26},
                          {"Checking for new splits and bonuses (2025)", 25, 26}}));
  // Fetching 2024 and 2025 again must not add them to the list a second time.
  EXPECT_EQ(years_done(), all);
  EXPECT_EQ(store_.corp_actions().size(), 1u);
}

// Reads an input file from the source tree, so the tests do not depend on the working directory.
std::string hostile(const std::string& name) {
  return kestrix::testing::read_file(fs::path(KESTRIX_SOURCE_DIR) / "tests/data/hostile" / name);
}

// An answer nested tens of thousands deep is no JSON: the year is skipped with a warning.
TEST_F(CorpFetch, DeeplyNestedAnswerIsAFailedYear) {
  const std::string deep = kestrix::testing::gunzip(hostile("corp_action_subject_nested_60000.json.gz"));
  // Used in place of serve_nse(). The request writes the year at the end of from_date, so the
  // suffix picks out 2024. The year 2025 gets an empty list and is recorded, which shows that one
  // bad answer does not stop the run.
  fx_.handle("/api/corporates-corporateActions", [deep](const kestrix::testing::LoggedRequest& r) {
    return FakeResponse::json(r.param("from_date").value_or("").ends_with("2024") ? deep : "[]");
  });
  LogCapture logs("kestrix.corpactions");
  ca::refresh_corp_actions(store_, client_, 2024, {}, nullptr, {}, {}, 20250615);
  EXPECT_EQ(years_done(), "2025");
  const auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "WARNING No corporate-action data for 2024 (will retry next run)"),
            lines.end());
  EXPECT_TRUE(store_.corp_actions().empty());
}

// Ratios of 300-digit numbers give no factor (0, infinite or subnormal) and go to review.
TEST_F(CorpFetch, AbsurdRatiosGoToReviewWithTheirSubject) {
  Json recs = Json::array();
  std::vector<ReviewItem> want;
  for (const char* name : {"bonus_factor_zero.min.txt", "consolidation_factor_inf.min.txt",
                           "split_factor_denormal.min.txt"}) {
    const std::string subject = hostile(name);
    // Checked on the reader first, so that a failure shows whether the parsing or the storing is
    // at fault.
    const auto parsed = ca::parse_subject(subject);
    EXPECT_TRUE(parsed.events.empty()) << name;
    EXPECT_TRUE(parsed.needs_review) << name;
    // The number of records so far gives distinct symbols: S0, S1, S2.
    const std::string sym = std::string("S") + std::to_string(recs.size());
    recs.push_back(nse_rec(sym, subject, "15-Jan-2024"));
    // The ingest trims the subject, so the expected text is trimmed too; otherwise a line break at
    // the end of the file would make them differ.
    want.push_back({sym, 20240115, kestrix::util::trim(subject)});
  }
  EXPECT_EQ(ca::ingest_records(store_, recs), 0u);
  EXPECT_TRUE(store_.corp_actions().empty());
  auto items = store_.review_items();
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
  EXPECT_EQ(items, want);
}

TEST_F(CorpFetch, FailedAndMisdatedYearsAreNotRecorded) {
  serve_nse();
  // A year outside the fetched range, to show that earlier entries are kept and new ones are added
  // after them.
  store_.set_meta("ca_years_done", "1999");
  years_[2016] = Json::array({nse_rec("ABC", "Bonus 1:1", "15-Jan-2016")});
  Json misdated = Json::array();
  for (int k = 0; k < 57; ++k) misdated.push_back(nse_rec("X", "Bonus 1:1", "15-Jan-2010"));
  years_[2017] = misdated;
  // Neither entry belongs to 2018: one has no readable date, the other is a bare number. Both are
  // still counted in the "2 events" of the warning.
  years_[2018] = Json::array({nse_rec("X", "Bonus 1:1", "bad date"), Json(3)});
  fail_[2019] = 500;
  years_[2020] = Json{{"info", "no data key"}};  // a complete year without actions
  LogCapture logs("kestrix.corpactions");
  ca::refresh_corp_actions(store_, client_, 2016, {}, nullptr, {}, {}, 20211231);
  // 2021 has no entry in years_ and so gets an empty list, which counts as a finished year. 2017
  // and 2018 are left out as misdated and 2019 as failed, so the next run asks for them again.
  EXPECT_EQ(years_done(), "1999,2016,2020,2021");
  const auto lines = logs.lines();
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("WARNING Corporate actions 2017: the exchange returned 57 events, none in 2017 - "
                  "ignored, will retry next run"));
  EXPECT_TRUE(has("WARNING Corporate actions 2018: the exchange returned 2 events, none in 2018 - "
                  "ignored, will retry next run"));
  EXPECT_TRUE(has("WARNING No corporate-action data for 2019 (will retry next run)"));
  // A failing year is asked once more (one retry), not with the client's default tries.
  EXPECT_EQ(std::count_if(asked_.begin(), asked_.end(), [](const auto& a) { return a.first == 20190101; }), 2);
  EXPECT_TRUE(has("INFO Corporate actions 2020: 0 split/bonus events"));
  // Two years, 2017 and 2018, were without a row of their own. That is too few for the summary
  // warning, which the next test gets with three.
  for (const auto& l : lines) EXPECT_EQ(l.find("does not answer by date"), std::string::npos) << l;
  EXPECT_EQ(store_.corp_actions().size(), 1u);
}

TEST_F(CorpFetch, ThreeMisdatedYearsGiveTheSummaryWarningUnlessStopped) {
  serve_nse();
  for (int y = 2021; y <= 2023; ++y) years_[y] = Json::array({nse_rec("X", "Bonus 1:1", "01-01-2000")});
  {
    LogCapture logs("kestrix.corpactions");
    ca::refresh_corp_actions(store_, client_, 2021, {}, nullptr, {}, {}, 20240301);
    // The summary comes after the warnings for the single years, so it must be the last line.
    EXPECT_EQ(logs.lines().back(),
              "WARNING The split/bonus list does not answer by date (3 years affected); "
              "adjustments for older years may be missing - please check for a tool update.");
    EXPECT_EQ(years_done(), "2024");
  }
  // Stop set during the third year: the fourth is not fetched, no summary.
  kestrix::util::Event stop;
  auto on_progress = [&](const std::string&, int i, int) {
    // The index counts from 0, so 2 is the year 2023. Its request is still made after the stop is
    // set, which is why three requests are expected below.
    if (i == 2) stop.set();
  };
  asked_.clear();
  LogCapture logs("kestrix.corpactions");
  ca::refresh_corp_actions(store_, client_, 2021, on_progress, &stop, {}, {}, 20240301);
  EXPECT_EQ(asked_.size(), 3u);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("does not answer by date"), std::string::npos);

  // A start year after today's year fetches nothing and calls no progress.
  asked_.clear();
  int calls = 0;
  // Today lies in 2024, so a start in 2025 leaves an empty range.
  ca::refresh_corp_actions(store_, client_, 2025, [&](const std::string&, int, int) { ++calls; },
                           nullptr, {}, {}, 20240301);
  EXPECT_EQ(asked_.size(), 0u);
  EXPECT_EQ(calls, 0);
}

TEST_F(CorpFetch, BlockedEndsTheCallKeepingCompletedYears) {
  serve_nse();
  years_[2001] = Json::array({nse_rec("ABC", "Bonus 1:1", "15-Jan-2001")});
  // Status 403 is not treated like the 500 of a failed year: it ends the refresh with Blocked
  // instead of moving on to the next year.
  fail_[2004] = 403;
  EXPECT_THROW(ca::refresh_corp_actions(store_, client_, 2000, {}, nullptr, {}, {}, 20100101),
               kestrix::nse_client::Blocked);
  // The years before the refusal stay recorded although the call threw, so a later run can go on
  // from 2004. The event of 2001 stays stored as well.
  EXPECT_EQ(years_done(), "2000,2001,2002,2003");
  EXPECT_EQ(store_.corp_actions().size(), 1u);
}

TEST_F(CorpFetch, BseYearsThroughTheBseAddressAndReader) {
  const std::string path = std::string(FakeExchange::BSE_API_PREFIX) + "/DefaultData/w";
  fx_.handle(path, [](const kestrix::testing::LoggedRequest& r) {
    // Records are returned just for the expected query: both dates as yyyymmdd, the end being
    // today, and the search value "S". A wrongly built address gets an empty list and fails the
    // comparisons below.
    if (r.param("Fdate") != "20240101" || r.param("TDate") != "20240301" ||
        r.param("strSearch") != "S") {
      return FakeResponse::json("[]");
    }
    return FakeResponse::json(R"({"Table": [
        {"SCRIP_CODE": 500209.0, "Purpose": "Stock  Split From Rs.5/- to Rs.1/-", "exdate": "20240115"},
        {"SCRIP_CODE": 500210, "Purpose": "Scheme of Arrangement", "Ex_date": "16 Jan 2024"}]})");
  });
  // A second client on the BSE address that shares the fixture's gate.
  kestrix::nse_client::NSEClient bse(1.5, 10, gate_, fx_.bse_www());
  // Here the address builder and the reader are given. The reader turns BSE's rows into the same
  // record form as NSE's, so the storing step needs no special case.
  ca::refresh_corp_actions(store_, bse, 2024, {}, nullptr, kestrix::nse_client::bse_corp_actions_url,
                           ca::bse_records, 20240301);
  // The symbol is the scrip code as text, 500209.0 becoming "500209". From Rs 5 to Rs 1 gives the
  // factor 1 / 5 = 0.2.
  EXPECT_EQ(store_.corp_actions(),
            (std::vector<CorpAction>{{"500209", 20240115, "split", 0.2,
                                      "Stock  Split From Rs.5/- to Rs.1/-"}}));
  EXPECT_EQ(store_.review_items(),
            (std::vector<ReviewItem>{{"500210", 20240116, "Scheme of Arrangement"}}));
  EXPECT_EQ(years_done(), "2024");
}

TEST_F(CorpFetch, SymbolChangesAreDownloadedAndStoredOnce) {
  const std::string path = std::string(FakeExchange::ARCHIVES_PREFIX) + "/content/equities/symbolchange.csv";
  // Latin-1 bytes: the list is not UTF-8.
  fx_.serve(path, FakeResponse::ok("SM_NAME_OF_COMPANY,SM_KEY_SYMBOL,SM_NEW_SYMBOL,SM_APPLICABLE_FROM\n"
                                   "Caf\xe9 Ltd,CAF\xc9,CAFE,15-JAN-2020\n"
                                   "Beta Ltd,BETA,BETANEW,2021-03-01\n"));
  LogCapture logs("kestrix.corpactions");
  ca::refresh_symbol_changes(store_, client_);
  ca::refresh_symbol_changes(store_, client_);
  // The byte C9 of the file is stored as the UTF-8 pair C3 89. The second refresh replaced or
  // skipped the same two changes, so there are no doubles, although it logged its count again.
  EXPECT_EQ(store_.symbol_changes(), (std::vector<ca::SymbolChange>{
                                         {"CAF\xc3\x89", "CAFE", 20200115},
                                         {"BETA", "BETANEW", 20210301}}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO Symbol changes: 2 records",
                                                     "INFO Symbol changes: 2 records"}));

  logs.clear();
  // An empty body counts as a failure even with status 200, hence the warning that names HTTP 200.
  fx_.serve(path, FakeResponse::ok(""));
  ca::refresh_symbol_changes(store_, client_);
  fx_.serve(path, status_only(404));
  ca::refresh_symbol_changes(store_, client_);
  // Forgets the earlier requests to this path, so that the count below covers just the tries
  // answered with 500.
  fx_.clear_log();
  fx_.serve(path, status_only(500));
  ca::refresh_symbol_changes(store_, client_);
  EXPECT_EQ(fx_.count(path), 2u);  // one retry
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "WARNING Could not fetch symbol changes (HTTP 200)",
                              "WARNING Could not fetch symbol changes (HTTP 404)",
                              "WARNING Could not fetch symbol changes (HTTP 500)"}));
  // Three failed refreshes leave the changes stored before in place.
  EXPECT_EQ(store_.symbol_changes().size(), 2u);
}

}  // namespace
