/*
 * Checks the step that fetches BSE prices from before the first archive day, compares them with
 * the archive and stores the older bars. A test fills a real database with archive days, gives the
 * fake server price files, runs a pass and reads back marks, bars, progress and log lines. The
 * pass is started either through backfill_history, which first decides whether the step applies,
 * or on a Backfill object directly. The stored backfill_pass value separates the first pass, which
 * may be interrupted and resumed, from later retry passes, which are shorter and forgive refusals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "exchange/fake_bse.hpp"
#include "support/log_capture.hpp"
#include "kestrix/exchange/bse_history.hpp"

namespace bse_test {
namespace {

using kestrix::testing::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::int64_t CUT = 20070102;  // the first archive day

std::string price_path() {
  return std::string(kestrix::testing::FakeExchange::BSE_API_PREFIX) + "/StockPriceCSVDownload/w";
}

bh::BackfillResult counts(std::int64_t stocks, std::int64_t rows, std::int64_t mismatched) {
  return {.stocks = stocks, .rows = rows, .mismatched = mismatched};
}
// A pass that found nothing to ask: rows and mismatched stay unset. This differs from counts(0, 0,
// 0), a pass that asked and stored nothing.
const bh::BackfillResult NOTHING_PENDING{.stocks = 0, .rows = std::nullopt, .mismatched = std::nullopt};

class OlderHistory : public BseFixture {
 protected:
  OlderHistory() { list_current(); }
  // Marks the scrip list as complete today, so that a pass asks for no list.
  void list_current() {
    store_.set_meta("scrip_list_done", "2");
    // The date comes from the fake clock and holds for that day only, so a test that moves the
    // clock calls this again before the next pass.
    store_.set_meta("scrip_list_date",
                    kestrix::util::format_date(kestrix::util::local_now(clock_.wall()).date, "%Y-%m-%d"));
  }
  // The archive's first three days, every code at its close.
  void archive(const std::vector<std::pair<std::string, double>>& closes) {
    // The braces give all three values one type, which the list in a range-for needs.
    for (std::int64_t d : {CUT, std::int64_t{20070103}, std::int64_t{20070104}}) store_day(d, closes);
  }
  // Two days before the archive at close c, and the three archive days at c * ratio.
  static std::vector<PriceRow> file(double c, double ratio = 1.0) {
    // Only the two days before the archive can become new bars; the three shared days serve the
    // overlap check. A ratio of 1.5 puts them at 150 against a stored 100 and makes the file a
    // mismatch.
    return {{20061228, c}, {20061229, c}, {CUT, c * ratio}, {20070103, c * ratio}, {20070104, c * ratio}};
  }
  void scrips(const std::vector<std::pair<std::string, std::string>>& code_group) {
    std::vector<kestrix::store::ScripRow> rows;
    for (const auto& [code, grp] : code_group) rows.push_back({code, "T" + code, "N" + code, "Active", grp, "INE" + code});
    store_.save_scrips(rows);
  }
  // A completed first pass that stored one scrip: later passes are retry passes.
  void after_first_pass() {
    store_.mark_backfill("400000", "ok", 10);
    // This value makes the next pass a retry pass: one try for a scrip, a time limit, and a
    // refusal that is logged instead of thrown.
    store_.set_meta("backfill_pass", "1");
  }
  // Counts backfill rows as another connection sees them: what was committed.
  std::int64_t committed_marks() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(store_.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM backfill", -1, &st, nullptr);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }
  std::size_t price_requests(const std::string& code) {
    // asked() returns a new vector on each call, so both iterators must come from one copy.
    const auto all = asked();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), code));
  }
};

// ---- When the step runs ---------------------------------------------------------------------

TEST_F(OlderHistory, StepDoesNothingUntilItApplies) {
  // Work and a good price file are waiting, so an empty result below comes from the condition a
  // case sets and not from a lack of data.
  archive({{"500001", 100}});
  set_price("500001", file(100));
  struct Case {
    const char* what;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"an NSE run", [this] { run_.x = "NSE"; }},
      {"a stopped run", [this] { stop_->set(); }},
      {"no archive floor yet", [this] { run_.history_floor = 0; }},
      {"start on the first archive day", [this] { run_.start_date = "2007-01-02"; }},
      {"start after it", [this] { run_.start_date = "2008-01-01"; }},
  };
  for (const auto& c : cases) {
    // The setups change the shared run context, so each case starts by undoing the one before.
    run_.x = "BSE";
    run_.history_floor = CUT;
    run_.start_date = "1990-01-01";
    stop_->clear();
    c.setup();
    EXPECT_TRUE(bh::backfill_history(run_).empty()) << c.what;
  }
  EXPECT_THAT(fx_.requests(), IsEmpty());

  stop_->clear();
  run_.start_date = "1990-01-01";
  kestrix::store::Store empty(dir_ / "empty.sqlite");
  bh::RunContext no_days = run_;
  no_days.store = &empty;
  EXPECT_TRUE(bh::backfill_history(no_days).empty());
  EXPECT_THAT(fx_.requests(), IsEmpty());

  bh::RunContext bad_start = run_;
  bad_start.start_date = "01/01/1990";
  EXPECT_THROW(bh::backfill_history(bad_start), std::invalid_argument);
}

// ---- Which scrips are pending ---------------------------------------------------------------

TEST_F(OlderHistory, PendingScrips) {
  archive({{"500001", 10}});
  store_day(20070201, {{"500002", 10}});  // 30 days after the cutoff: still pending
  store_day(20070202, {{"500003", 10}});  // 31 days: listed later
  // The first two codes are known from stored bars alone and 500004 from the scrip list alone;
  // both sources count. 500003 is left out although listed, because its first bar lies 31 days
  // after the cutoff. The statuses ok, none and mismatch are final, and so is a third error.
  scrips({{"500004", "A"}, {"500003", "A"}, {"500005", "A"}, {"500006", "A"}, {"500007", "A"},
          {"500008", "A"}, {"500009", "A"}, {"500010", "A"}});
  store_.mark_backfill("500005", "ok", 3);
  store_.mark_backfill("500006", "none", 0);
  store_.mark_backfill("500007", "mismatch", 4);
  store_.mark_backfill("500009", "error3", 0);
  store_.backfill_error("500010");  // eight days old by the time of asking: asked again
  clock_.advance(8 * 86400);
  store_.backfill_error("500008");  // fresh: not yet

  bh::Backfill b(run_);
  EXPECT_THAT(b.pending(CUT), ElementsAre("500001", "500002", "500004", "500010"));
}

// ---- The overlap check ----------------------------------------------------------------------

TEST_F(OlderHistory, OverlapCheck) {
  // Ten archive days at close 100.
  std::vector<std::int64_t> days;
  for (std::int64_t d = CUT; days.size() < 10; d = kestrix::util::add_days(d, 1)) {
    days.push_back(d);
    store_day(d, {{"500001", 100}, {"500002", 0}});
  }
  auto file_with = [&](std::vector<double> closes, std::int64_t from = 0) {
    std::vector<PriceRow> rows{{20061229, 50}};
    for (std::size_t i = 0; i < closes.size(); ++i) rows.push_back({days[i + static_cast<std::size_t>(from)], closes[i]});
    return bh::parse_price_csv(price_csv(rows));
  };
  struct Case {
    const char* what;
    std::string code;
    kestrix::bars::BarFrame table;
    bool accepted;
    std::int64_t shared;
  };
  // A day is bad when the file's close is more than 2 % off the stored one, and a file is rejected
  // when at least half of its shared days are bad. 103 against 100 is bad, 102 is not; five bad
  // days of ten reject the file, four do not. With no shared day nothing contradicts the file, and
  // it is accepted.
  const Case cases[] = {
      {"five of ten bad", "500001", file_with({103, 103, 103, 103, 103, 100, 100, 100, 100, 100}), false, 10},
      {"four of ten bad", "500001", file_with({103, 97, 103, 103, 100, 100, 100, 100, 100, 100}), true, 10},
      {"exactly 2 % is not bad", "500001", file_with({102, 98, 102, 100}), true, 4},
      {"one of two bad is half", "500001", file_with({100, 150}), false, 2},
      {"stored close 0 is bad", "500002", file_with({1, 1, 1}), false, 3},
      {"no day from the cutoff", "500001", bh::parse_price_csv(price_csv({{20061228, 1}, {20061229, 1}})), true, 0},
      {"no stored close on its days", "500099", file_with({5, 5}), true, 0},
  };
  bh::Backfill b(run_);
  for (const auto& c : cases) {
    const auto [accepted, shared] = b._check_overlap(c.code, c.table, CUT);
    EXPECT_EQ(accepted, c.accepted) << c.what;
    EXPECT_EQ(shared, c.shared) << c.what;
  }
}

// ---- A first pass end to end ----------------------------------------------------------------

TEST_F(OlderHistory, FirstPassStoresCheckedOlderBars) {
  LogCapture log("kestrix.bse_history");
  // Eight scrips are listed. 600001 is known from the archive only and adds one, 500008 starts too
  // late and drops out, so eight are fetched. 500004 gets no price file, so the server answers 404
  // and it is marked none.
  scrips({{"500001", "A"}, {"530001", "MS"}, {"500003", "A"}, {"500004", "A"}, {"500005", "B"},
          {"500006", "B"}, {"500007", "B"}, {"500008", "A"}});
  archive({{"500001", 100}, {"530001", 20}, {"500003", 100}, {"500007", 7}, {"600001", 60}});
  store_day(20070205, {{"500008", 5}});
  set_price("500001", file(100));
  set_price("530001", file(20));
  set_price("500003", file(100, 1.5));
  set_price("500005", FakeResponse::with_status(500));
  set_price("500006", FakeResponse::ok("Open Price,Close Price\r\n1,2\r\n", "text/csv"));
  set_price("500007", std::vector<PriceRow>{{CUT, 7}, {20070103, 7}});
  set_price("600001", file(60));

  // The three stocks are 500001, 530001 and 600001, with two rows each. 500007 is marked ok but
  // its file has no older day, so it is not counted; the one mismatch is 500003.
  EXPECT_EQ(bh::backfill_history(run_), counts(3, 6, 1));

  const auto req = fx_.requests_to(price_path());
  ASSERT_FALSE(req.empty());
  // The request runs fourteen days past the first archive day, so that the file shares days with
  // the archive for the overlap check.
  EXPECT_EQ(req[0].query, "pageType=0&rbType=D&Scode=500001&FDates=01/01/1990&TDates=16/01/2007");
  EXPECT_EQ(price_requests("500005"), 4u);  // four tries in a first pass
  EXPECT_EQ(price_requests("500008"), 0u);  // listed after the archive began

  EXPECT_EQ(old_bars("500001", CUT), std::make_pair(std::int64_t{2}, std::string("EQ")));
  EXPECT_EQ(old_bars("530001", CUT), std::make_pair(std::int64_t{2}, std::string("SM")));
  EXPECT_EQ(old_bars("600001", CUT), std::make_pair(std::int64_t{2}, std::string("EQ")));
  EXPECT_EQ(old_bars("500003", CUT).first, 0);
  EXPECT_EQ(query_text("SELECT isin FROM bars WHERE symbol = ? AND date = 20061228", "530001"), "INE530001");
  EXPECT_EQ(query_text("SELECT isin FROM bars WHERE symbol = ? AND date = 20061228", "600001"), "");
  // The archive's own bars stay as the daily files gave them.
  EXPECT_EQ(query_text("SELECT open FROM bars WHERE symbol = ? AND date = 20070103", "500001"), "100.0");

  struct Mark {
    const char* code;
    const char* status;
    std::int64_t rows;
  };
  // For a mismatch the rows are the older ones that were turned down: 500003 shows 2 here,
  // although none of them is among the stored bars.
  for (const Mark& m : {Mark{"500001", "ok", 2}, Mark{"530001", "ok", 2}, Mark{"500003", "mismatch", 2},
                        Mark{"500004", "none", 0}, Mark{"500005", "error1", 0}, Mark{"500006", "error1", 0},
                        Mark{"500007", "ok", 0}, Mark{"600001", "ok", 2}}) {
    EXPECT_EQ(backfill_status(m.code), m.status) << m.code;
    EXPECT_EQ(backfill_rows(m.code), m.rows) << m.code;
  }
  EXPECT_EQ(store_.get_meta("backfill_pass"), "1");

  const auto lines = log.lines();
  EXPECT_THAT(lines, Contains("INFO BSE history before 2007-01-02: 8 stocks to fetch"));
  EXPECT_THAT(lines, Contains("WARNING BSE history for 500006 unreadable: not a BSE price-history CSV"));
  EXPECT_EQ(lines.back(), "INFO BSE history: 3 stocks with older data, 6 rows, 1 rejected (mismatch)");
  const auto prog = progress();
  EXPECT_THAT(prog, Contains(std::make_tuple(std::string("BSE older history: 8 stocks"), 0, 8)));
  EXPECT_THAT(prog, Contains(std::make_tuple(std::string("BSE history before 2007: 5 of 8 stocks"), 5, 8)));

  // Nothing left that may be asked now: the list was current, no pass starts.
  log.clear();
  fx_.clear_log();
  // The two errors are less than a week old and the other marks are final, so nothing is pending.
  EXPECT_EQ(bh::backfill_history(run_), NOTHING_PENDING);
  EXPECT_THAT(fx_.requests(), IsEmpty());
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("BSE history before"))));
}

TEST_F(OlderHistory, ProgressEveryFiveOutcomes) {
  std::vector<std::pair<std::string, double>> closes;
  for (int i = 0; i < 12; ++i) closes.emplace_back(std::to_string(500100 + i), 10);
  archive(closes);
  bh::Backfill b(run_);
  EXPECT_EQ(b.run(19900101, CUT), counts(0, 0, 0));
  std::vector<std::tuple<std::string, int, int>> hist;
  for (const auto& p : progress())
    if (std::get<0>(p).starts_with("BSE history before")) hist.push_back(p);
  // There is no line for the twelfth stock, since only each fifth outcome is reported. The last
  // two are committed all the same, as the 12 marks below show.
  EXPECT_THAT(hist, ElementsAre(std::make_tuple(std::string("BSE history before 2007: 5 of 12 stocks"), 5, 12),
                                std::make_tuple(std::string("BSE history before 2007: 10 of 12 stocks"), 10, 12)));
  EXPECT_EQ(committed_marks(), 12);
}

// ---- Failures, stop, time budget and refusals -----------------------------------------------

TEST_F(OlderHistory, FailedScripIsAskedWeeklyUntilItsThirdFailure) {
  archive({{"500001", 100}, {"500002", 50}});
  set_price("500001", file(100));
  set_price("500002", FakeResponse::with_status(503));
  // The first run completes the first pass, so later runs on the same object are retry passes:
  // four tries for a failing scrip become one.
  bh::Backfill b(run_);
  EXPECT_EQ(b.run(19900101, CUT), counts(1, 2, 0));
  EXPECT_EQ(backfill_status("500002"), "error1");
  EXPECT_EQ(price_requests("500002"), 4u);

  // Six days are not yet a week. The two days added further down make eight since the failure, and
  // the scrip is asked again.
  clock_.advance(6 * 86400);
  EXPECT_EQ(b.run(19900101, CUT), NOTHING_PENDING);
  clear_asked();
  clock_.advance(2 * 86400);
  list_current();
  EXPECT_EQ(b.run(19900101, CUT), counts(0, 0, 0));
  EXPECT_EQ(backfill_status("500002"), "error2");
  EXPECT_EQ(price_requests("500002"), 1u);  // a retry pass tries once
  clock_.advance(8 * 86400);
  list_current();
  b.run(19900101, CUT);
  EXPECT_EQ(backfill_status("500002"), "error3");
  clock_.advance(30 * 86400);
  EXPECT_THAT(b.pending(CUT), IsEmpty());
}

TEST_F(OlderHistory, StoppedPassResumesWhereItStopped) {
  std::vector<std::pair<std::string, double>> closes;
  for (int i = 1; i <= 6; ++i) {
    const std::string code = std::to_string(500000 + i);
    closes.emplace_back(code, 10);
    set_price(code, file(10));
  }
  archive(closes);
  // Runs on the server's thread while the third request is open, so the first two scrips are done
  // when Stop comes, and the third may or may not be.
  on_price([this](const std::string& code) {
    if (code == "500003") stop_->set();
  });
  bh::Backfill first(run_);
  // The request in flight when Stop comes may end either way; every later one is skipped.
  const auto stopped = first.run(19900101, CUT);
  EXPECT_GE(stopped.stocks.value_or(0), 2);
  EXPECT_LE(stopped.stocks.value_or(0), 3);
  EXPECT_TRUE(stop_->is_set());
  // An interrupted first pass must not count as done, or the remaining scrips would be fetched as
  // mere retries.
  EXPECT_EQ(store_.get_meta("backfill_pass"), std::nullopt);
  EXPECT_EQ(committed_marks(), *stopped.stocks);

  // 500003 may be asked again, and the old hook would then stop the resumed pass too.
  on_price(nullptr);
  stop_->clear();
  clear_asked();
  const auto resumed = bh::backfill_history(run_);
  EXPECT_EQ(*resumed.stocks, 6 - *stopped.stocks);
  const auto again = asked();
  EXPECT_THAT(again, Not(Contains("500001")));
  EXPECT_THAT(again, Not(Contains("500002")));
  EXPECT_THAT(again, Contains("500004"));
  EXPECT_THAT(again, Contains("500006"));
  EXPECT_EQ(store_.get_meta("backfill_pass"), "1");
  EXPECT_EQ(store_.backfill_stats(), (kestrix::store::BackfillStats{6, 12}));
}

TEST_F(OlderHistory, RetryPassStopsItselfAtTheTimeBudget) {
  LogCapture log("kestrix.bse_history");
  after_first_pass();
  std::vector<std::pair<std::string, double>> closes;
  for (int i = 1; i <= 5; ++i) closes.emplace_back(std::to_string(500000 + i), 10);
  archive(closes);
  on_price([this](const std::string& code) {
    // Moves the run's clock past the limit while the first request is being answered, so the pass
    // finds its time used up after one scrip.
    if (code == "500001") clock_.advance(bh::RETRY_BUDGET + 1);
    // The next request is answered only once the pass has stopped itself.
    if (code == "500002") stop_->wait(std::chrono::seconds(10));
  });
  // To end its own work early the pass sets the run's stop event, and it has to clear it again
  // afterwards, or the rest of the run would take it for the user's Stop.
  EXPECT_EQ(bh::backfill_history(run_), counts(0, 0, 0));
  EXPECT_FALSE(stop_->is_set());  // the run goes on
  EXPECT_EQ(store_.get_meta("backfill_pass"), "1");
  EXPECT_EQ(backfill_status("500001"), "none");
  const auto left = bh::Backfill(run_).pending(CUT);  // 500002 was in flight: either way
  EXPECT_THAT(left, Contains("500003"));
  EXPECT_THAT(left, Contains("500005"));
  EXPECT_THAT(left, Not(Contains("500001")));
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO BSE older history: time limit reached; the rest is retried next week"),
            1);
  EXPECT_THAT(lines, Contains("INFO BSE history before 2007-01-02: 5 stocks to fetch (retrying earlier failures)"));
}

// The user's Stop that comes before the budget runs out is not taken for a time-out.
TEST_F(OlderHistory, StopInARetryPassIsKeptWhenTheBudgetRunsOut) {
  LogCapture log("kestrix.bse_history");
  after_first_pass();
  archive({{"500001", 10}, {"500002", 10}, {"500003", 10}});
  on_price([this](const std::string& code) {
    if (code != "500001") return;
    // Set before the clock jumps: the pass must notice that Stop was there first, and so leave it
    // set and log no time limit.
    stop_->set();
    clock_.advance(bh::RETRY_BUDGET + 1);
  });
  EXPECT_EQ(bh::backfill_history(run_), counts(0, 0, 0));
  EXPECT_TRUE(stop_->is_set());
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("time limit"))));
}

TEST_F(OlderHistory, RefusalEndsAFirstPassAfterStoringWhatCameBefore) {
  archive({{"500001", 10}, {"500002", 10}, {"500003", 10}, {"500004", 10}});
  set_price("500001", file(10));
  set_price("500003", FakeResponse::with_status(403));
  try {
    bh::backfill_history(run_);
    ADD_FAILURE() << "no refusal";
  } catch (const kestrix::nse_client::Blocked& e) {
    EXPECT_THAT(e.what(), HasSubstr("HTTP 403"));
  }
  EXPECT_TRUE(stop_->is_set());
  EXPECT_EQ(committed_marks(), 2);  // 500001 "ok", 500002 "none"
  // No row at all, not an error: a refusal says nothing about the scrip itself, so it does not
  // count as one of its failures.
  EXPECT_EQ(backfill_status("500003"), "");
  EXPECT_EQ(price_requests("500004"), 0u);
  EXPECT_EQ(store_.get_meta("backfill_pass"), std::nullopt);
}

TEST_F(OlderHistory, RefusalInARetryPassIsToleratedAndLogged) {
  LogCapture log("kestrix.bse_history");
  after_first_pass();
  archive({{"500001", 10}, {"500002", 10}});
  // In a first pass this would be thrown as Blocked and leave the run stopped. In a retry pass it
  // is only logged, the stop event ends up clear and the scrip stays pending.
  set_price("500001", FakeResponse::with_status(429));
  set_price("500002", file(10));
  const auto result = bh::backfill_history(run_);
  EXPECT_FALSE(result.empty());
  EXPECT_FALSE(stop_->is_set());
  EXPECT_EQ(price_requests("500001"), 1u);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("WARNING BSE older history: BSE refused (NSE refused requests (HTTP 429)")));
  EXPECT_THAT(bh::Backfill(run_).pending(CUT), Contains("500001"));
}

// Several pool threads at once: every outcome is stored, and lines of the pool threads carry
// the exchange tag.
TEST_F(OlderHistory, PoolOfFourThreads) {
  LogCapture log("kestrix.bse_history");
  run_.threads = 4;
  std::vector<std::pair<std::string, double>> closes;
  for (int i = 0; i < 24; ++i) {
    const std::string code = std::to_string(500100 + i);
    closes.emplace_back(code, 10 + i);
    // Four files are junk, those with i = 5, 11, 17 and 23. That leaves 20 good ones with two
    // older rows each, 40 rows, and one warning for each junk file.
    if (i % 6 == 5)
      set_price(code, FakeResponse::ok("junk\r\n", "text/csv"));
    else
      set_price(code, file(10 + i));
  }
  archive(closes);
  EXPECT_EQ(bh::backfill_history(run_), counts(20, 40, 0));
  std::vector<std::string> tags;
  for (const auto& e : log.entries())
    if (e.level == kestrix::logging::Level::warning) tags.push_back(e.exch);
  EXPECT_EQ(store_.backfill_stats(), (kestrix::store::BackfillStats{20, 40}));
  // The four failed scrips are marked as well, so there are 24 marks against the 20 stocks counted
  // above.
  EXPECT_EQ(committed_marks(), 24);
  EXPECT_THAT(tags, ElementsAre("BSE", "BSE", "BSE", "BSE"));
}

}  // namespace
}  // namespace bse_test
