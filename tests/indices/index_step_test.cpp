// The run's index step against the fake exchange: NSE index values and member lists, BSE's
// industry lists, key search and index history, refusals and Stop.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "kestrix/indices/indices.hpp"
#include "kestrix/util/dates.hpp"
#include "run/fixture.hpp"

namespace kestrix::indices {
namespace {

using pipeline::Record;
using testing::FakeExchange;
using testing::FakeResponse;
using testing::IndexValueRow;
using testing::LoggedRequest;
using testing::LogLines;
using testing::weekdays;

// Registers canned answers on a fake exchange, runs the whole pipeline or the index step alone,
// and then compares the returned record, the rows and marks left in the store, and the log of
// requests. Answers must be registered before the run that needs them. Several tests run more than
// once on the same stored data, because what one run saves decides what the next one asks for;
// clearing the request log in between makes the counts belong to the later run. The BSE fixture
// builds on the NSE one and adds a scrip list, an index list and SENSEX history.
const std::string INDEX_DAY_PREFIX = std::string(FakeExchange::ARCHIVES_PREFIX) + "/content/indices/ind_close_all_";

// Two indices per day, so the number of stored rows is twice the number of days.
std::vector<IndexValueRow> index_rows(double close = 22000) {
  return {{.name = "Nifty 50", .open = close - 10, .high = close + 10, .low = close - 20, .close = close, .volume = 5},
          {.name = "Nifty Bank", .open = 47000, .high = 47100, .low = 46900, .close = 47050, .volume = 7}};
}

// date -> status of every row of index_days.
std::map<std::int64_t, std::string> index_day_rows(store::Store& st) {
  std::map<std::int64_t, std::string> out;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(st.con(), "SELECT date, status FROM index_days", -1, &q, nullptr);
  // SQLite owns the returned text only until the next step, so it is copied into the map's string
  // at once.
  while (sqlite3_step(q) == SQLITE_ROW)
    out[sqlite3_column_int64(q, 0)] = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
  // A statement left open would keep the database connection from closing.
  sqlite3_finalize(q);
  return out;
}

class IndexStepTest : public testing::PipelineTest {
 protected:
  void SetUp() override {
    // The base class goes first: the fake exchange and the clock used below come from it.
    PipelineTest::SetUp();
    // These answers belong to other parts of the run. They hold no data, so that run_all can pass
    // through without affecting the index results.
    fx->serve("/api/corporates-corporateActions", FakeResponse::json("[]"));
    fx->serve("/nsearchives/content/equities/symbolchange.csv", FakeResponse::ok("SYMBOL,OLD,NEW,DATE\n"));
    fx->serve("/bseapi/BseIndiaAPI/api/DefaultData/w", FakeResponse::json(R"({"Table": []})"));
    // Today comes from the test clock, not the machine's, so the date marks expected below match
    // those the run writes.
    today = util::local_now(clock.wall()).date;
    today_text = util::format_date(today, "%Y-%m-%d");
  }

  // Daily share-price files of every weekday in [from, to].
  void serve_days(std::int64_t from, std::int64_t to) {
    for (auto d : weekdays(from, to)) fx->serve_nse_day(d, rows());
  }
  // Counts requests, not successes: a day answered with an error is included.
  std::size_t index_day_requests() const {
    std::size_t n = 0;
    for (const auto& r : fx->requests())
      if (r.path.starts_with(INDEX_DAY_PREFIX)) ++n;
    return n;
  }
  // The list files of both hosts end this way, so a list refused by the provider and then fetched
  // from the archive counts twice.
  std::size_t list_requests() const {
    std::size_t n = 0;
    for (const auto& r : fx->requests())
      if (r.path.ends_with("list.csv")) ++n;
    return n;
  }
  // Runs the full pipeline, which is why tests using it also serve daily price files, and hands
  // back only the index part of the result.
  Record run(std::unique_ptr<pipeline::Runner>& r) {
    Record out = r->run_all();
    return out["indices"];
  }

  std::int64_t today = 0;
  std::string today_text;
};

// ---- NSE index values ------------------------------------------------------------------------

TEST_F(IndexStepTest, FirstRunFindsTheArchiveStartAndASecondRunAsksForNothing) {
  // The start date lies three months before the first index file served, so the run has to
  // discover where the archive begins.
  settings.start_date = "2024-01-01";
  serve_days(20240101, 20240705);
  for (auto d : weekdays(20240401, 20240705)) serve_nse_index_day(*fx, d, index_rows());
  for (const auto& list : NSE_LISTS) {
    // Two members per list, one of them the list's own name, so a list stored under the wrong name
    // would show.
    const std::vector<std::string> members{"AAA", std::string(list.name)};
    if (list.name == "NIFTY50")
      fx->serve(testing::archive_list_path(list.file), FakeResponse::ok(testing::index_list_csv(members)));
    else
      fx->serve(testing::provider_list_path(list.file), FakeResponse::ok(testing::index_list_csv(members)));
  }
  LogLines log;
  auto r = make_runner();
  Record first = run(r);
  EXPECT_EQ(first["days"], 70);  // 14 weeks from 2024-04-01
  ASSERT_EQ(first["lists"].size(), 24u);
  EXPECT_EQ(first["lists"]["NIFTY50"], 2);
  // The discovered start is saved, so the days before it are not asked for again.
  EXPECT_EQ(r->store->get_meta("index_floor"), R"({"scheme": 1, "date": 20240401})");
  EXPECT_EQ(r->store->get_meta("lists_date"), today_text);
  EXPECT_EQ(log.with("INFO NSE index archive starts at 20240401").size(), 1u);
  auto rows = index_day_rows(*r->store);
  EXPECT_EQ(rows.size(), 70u);
  EXPECT_EQ(rows.begin()->first, 20240401);
  // 70 days with two indices each make 140 rows.
  EXPECT_EQ(r->store->index_stats(), (store::IndexStats{140, 20240705}));
  EXPECT_EQ(r->store->last_index_date("NIFTY 50"), 20240705);
  // Every list from the provider, NIFTY50 from the archive host after the provider's 404.
  EXPECT_EQ(fx->count(testing::provider_list_path("ind_nifty50list.csv")), 1u);
  EXPECT_EQ(fx->count(testing::archive_list_path("ind_nifty50list.csv")), 1u);
  // 24 requests to the provider plus one to the archive host for NIFTY50.
  EXPECT_EQ(list_requests(), 25u);
  EXPECT_EQ(r->store->watchlists()["NIFTY50"], (std::vector<std::string>{"AAA", "NIFTY50"}));
  r->close();

  fx->clear_log();
  auto again = make_runner();
  // The result has no "lists" entry at all, since lists_date already holds today; the first run
  // had one.
  EXPECT_EQ(run(again), (Record{{"days", 0}}));
  EXPECT_EQ(index_day_requests(), 0u);
  EXPECT_EQ(list_requests(), 0u);
}

TEST_F(IndexStepTest, UnpublishedNewestDayIsAskedAgainAndOlderHolesSettle) {
  settings.start_date = "2024-06-24";
  serve_days(20240624, 20240705);
  // Of the ten weekdays, 1 July is a hole in the middle and 5 July, the newest, is not served
  // either, which leaves eight.
  for (auto d : weekdays(20240624, 20240704))
    if (d != 20240701) serve_nse_index_day(*fx, d, index_rows());
  auto r1 = make_runner();
  Record first = run(r1);
  EXPECT_EQ(first["days"], 8);
  // No list could be had: nothing saved, the day is not recorded and the next run tries again.
  EXPECT_EQ(first["lists"], Record::object());
  EXPECT_EQ(r1->store->get_meta("lists_date"), std::nullopt);
  // A gap is settled only against days that were already stored when a run began, so this first
  // run leaves it open.
  EXPECT_EQ(index_day_rows(*r1->store).count(20240701), 0u);  // nothing settled before this run
  r1->close();

  fx->clear_log();
  auto r2 = make_runner();
  EXPECT_EQ(run(r2)["days"], 0);
  auto rows = index_day_rows(*r2->store);
  EXPECT_EQ(rows[20240701], "missing");  // older than the newest day held: not in the archive
  EXPECT_EQ(rows.count(20240705), 0u);   // newest: not published yet
  // 24 lists at two hosts each.
  EXPECT_EQ(list_requests(), 48u);       // asked again, at both hosts
  r2->close();

  serve_nse_index_day(*fx, 20240705, index_rows());
  fx->clear_log();
  auto r3 = make_runner();
  EXPECT_EQ(run(r3)["days"], 1);
  EXPECT_EQ(index_day_rows(*r3->store)[20240705], "ok");
  // The single request is for 5 July. The day marked "missing" is not asked for again, which is
  // why that mark must not be given too early.
  EXPECT_EQ(index_day_requests(), 1u);
}

TEST_F(IndexStepTest, LastingRefusalSkipsTheStepWithOneWarningAndTheRunGoesOn) {
  settings.start_date = "2024-07-01";
  serve_days(20240701, 20240705);
  // One answer for every index day, so no date can succeed and the refusal lasts.
  fx->serve_prefix(INDEX_DAY_PREFIX, FakeResponse::with_status(403));
  LogLines log;
  auto r = make_runner();
  // An empty record means the step was skipped; a run with nothing new reports "days" as 0
  // instead.
  EXPECT_EQ(run(r), Record::object());
  EXPECT_EQ(log.with("WARNING NSE indices/lists not available now (NSE refused requests (HTTP 403). Try again later "
                     "or choose a slower download speed.); retried next run")
                .size(),
            1u);
  EXPECT_FALSE(r->stop->is_set());
  // The refusal ends the step before the member lists are tried.
  EXPECT_EQ(list_requests(), 0u);
  EXPECT_EQ(log.with("starting: export").size(), 1u);
  // A refusal says nothing about whether a file exists. Marking these days as missing would stop
  // later runs from asking for them.
  EXPECT_TRUE(index_day_rows(*r->store).empty());
}

TEST_F(IndexStepTest, StopInAChunkKeepsTheDaysFinished) {
  settings.start_date = "2024-06-24";
  // With a single worker the order is fixed: 5, 4 and 3 July finish, and the fourth request, for 2
  // July, is the one cut off.
  settings.download_speed = "Safe";  // one worker: newest day first
  serve_days(20240624, 20240705);
  auto stop = std::make_shared<util::Event>();
  auto asked = std::make_shared<std::atomic<int>>(0);
  // Stop is pressed while the fourth day is under way: the client drops that transfer, so the
  // handler can outlive the run; it holds what it uses.
  fx->handle_prefix(INDEX_DAY_PREFIX, [stop, asked](const LoggedRequest&) {
    // The test is for exactly four, so Stop is set once, by that request.
    if (++*asked == 4) stop->set();
    // Each day gets a file dated 5 July, yet the rows checked below carry three different dates:
    // the day recorded is the one asked for.
    return FakeResponse::ok(testing::nse_index_csv(20240705, index_rows()));
  });
  auto r = make_runner("NSE", nullptr, stop);
  Record got = run(r);
  EXPECT_EQ(got, (Record{{"days", 3}, {"lists", Record::object()}}));
  EXPECT_TRUE(stop->is_set());
  // No fifth request went out after Stop.
  EXPECT_EQ(asked->load(), 4);
  r->close();
  // Opens the database afresh after the runner has closed it, so only committed rows can be seen.
  store::Store st(settings.paths("NSE").db_path);  // what was committed
  EXPECT_EQ(index_day_rows(st),
            (std::map<std::int64_t, std::string>{{20240703, "ok"}, {20240704, "ok"}, {20240705, "ok"}}));
  EXPECT_EQ(st.get_meta("lists_date"), std::nullopt);
}

TEST_F(IndexStepTest, SwitchedOffDoesNothing) {
  settings.indices = false;
  auto r = make_runner();
  // A row saved beforehand shows that switching the step off leaves stored values in place.
  store::IndexRow row{.name = "X", .date = 20240105, .close = 1};
  r->store->save_index_rows({row});
  EXPECT_EQ(r->refresh_indices(), Record::object());
  EXPECT_EQ(fx->requests().size(), 0u);
  EXPECT_EQ(r->store->index_stats().rows, 1);
}

// A result of 0 means no floor is known. A mark without a scheme is still accepted, one with
// scheme 0 is ignored, and one without a date gives no floor; text that is not JSON is not an
// error.
TEST_F(IndexStepTest, FloorMarksOfOtherSchemesAndBadTextAreNoFloor) {
  auto r = make_runner();
  Indices ix(*r);
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 0}, {"not json", 0}, {R"({"scheme": 1, "date": 20240102})", 20240102},
      {R"({"date": 20240103})", 20240103}, {R"({"scheme": 0, "date": 20240102})", 0}, {R"({"scheme": 1})", 0},
  };
  for (const auto& [text, want] : cases) {
    r->store->set_meta("index_floor", text);
    EXPECT_EQ(ix._floor(), want) << text;
  }
}

// ---- BSE -------------------------------------------------------------------------------------

const std::string HISTORY = testing::bse_index_history_path();

// Adds the BSE side to the shared fixture. Only the name SENSEX has history, so asking by the code
// 16 finds nothing and the key search has to go on to the name field.
class BseIndexTest : public IndexStepTest {
 protected:
  void SetUp() override {
    IndexStepTest::SetUp();
    settings.bse_start_date = "2010-03-15";
    // The scrip list: two spellings of one industry and one other.
    const std::string api(FakeExchange::BSE_API_PREFIX);
    fx->handle(api + "/ListofScripData/w", [](const LoggedRequest& q) {
      // Answers for one status and group only; otherwise the same scrips would come back for each
      // combination asked.
      if (q.param("status") != "Active" || q.param("Group") != "A") return FakeResponse::json(R"({"Table": []})");
      nlohmann::ordered_json table = nlohmann::ordered_json::array();
      const std::pair<const char*, const char*> scrips[] = {
          {"500001", "Oil & Gas"}, {"500002", "Banks"}, {"500003", "Oil - Gas"}, {"500004", ""}};
      for (const auto& [code, industry] : scrips)
        table.push_back({{"SCRIP_CD", code}, {"Scrip_Name", "X"}, {"Status", "Active"}, {"GROUP", "A"},
                         {"INDUSTRY", industry}, {"scrip_id", std::string("T") + code}, {"Segment", "Equity"}});
      return FakeResponse::json(nlohmann::ordered_json{{"Table", table}}.dump());
    });
    // The last two records differ only in blanks around the name. They count as one index, so BSE
    // 500 is asked for once per window.
    fx->serve(testing::bse_index_list_path(),
              FakeResponse::json(R"({"Table": [{"ind_code": "16", "IndexName": "SENSEX", "Flag": 1},)"
                                 R"( {"ind_code": "17", "IndexName": "SENSEX 50"},)"
                                 R"( {"ind_code": "22", "IndexName": " BSE 500 "},)"
                                 R"( {"ind_code": "23", "IndexName": "BSE 500"}]})"));
    // One row each 15 January from 2010 to 2024, and 5 July 2024 added below: 16 in all. A start
    // on 15 March 2010 leaves out the first, hence the 15 rows expected later.
    for (int y = 2010; y <= 2024; ++y) sensex.push_back({.open = 1, .high = 2, .low = 1, .close = 1.5, .date = util::ymd(y, 1, 15)});
    sensex.push_back({.open = 1, .high = 2, .low = 1, .close = 1.5, .date = 20240705});
  }
  // The hook sees each history request first; returning nullopt lets the normal answer through.
  void serve_history(testing::IndexHistoryHook hook = nullptr) {
    testing::serve_bse_index_history(*fx, {{"SENSEX", sensex}}, std::move(hook));
  }
  // (index, from, to) of every history request.
  std::vector<std::string> history_requests() const {
    std::vector<std::string> out;
    for (const auto& q : fx->requests_to(HISTORY))
      out.push_back(q.param("strIndex").value_or("") + " " + q.param("dtFromDate").value_or("") + "-" +
                    q.param("dtToDate").value_or(""));
    return out;
  }
  std::vector<IndexValueRow> sensex;
};

TEST_F(BseIndexTest, FirstRunFindsTheKeyAndLoadsHistoryInFiveYearWindows) {
  serve_history();
  for (auto d : weekdays(20240701, 20240705)) fx->serve_bse_day(d, {{.symbol = "500001", .series = "A", .open = 1, .high = 1, .low = 1, .close = 1, .volume = 1, .ticker = "T500001"}});
  // Replaces the 2010 start from SetUp, so each index needs a single window and only the 5 July
  // row falls inside it.
  settings.bse_start_date = "2024-07-01";
  LogLines log;
  auto r = make_runner("BSE");
  // The run's own start date is the archive's; the index history starts at the same date.
  Record got = run(r);
  EXPECT_EQ(got["rows"], 1);
  EXPECT_EQ(got["lists"], (Record{{"IND_BANKS", 1}, {"IND_OIL_GAS", 2}}));
  // Members are scrip codes, and the two spellings of the industry are merged into one list.
  EXPECT_EQ(r->store->watchlists()["IND_OIL_GAS"], (std::vector<std::string>{"500001", "500003"}));
  // Saving the field that worked lets later runs skip the search.
  EXPECT_EQ(r->store->get_meta("bse_index_key"), R"({"key": "IndexName"})");
  EXPECT_EQ(log.with("INFO BSE index history: using field 'IndexName' (SENSEX)").size(), 1u);
  // The first two requests are the search, over a recent two-week window; the other three are the
  // downloads, in order of index name.
  const std::vector<std::string> want{
      "16 24/06/2024-08/07/2024",         "SENSEX 24/06/2024-08/07/2024",  // code first, then the name
      "BSE%20500 01/07/2024-08/07/2024",  "SENSEX 01/07/2024-08/07/2024",
      "SENSEX%2050 01/07/2024-08/07/2024",
  };
  EXPECT_EQ(history_requests(), want);
}

TEST_F(BseIndexTest, WindowsFromTheStartDateThenFromTheNewestStoredDay) {
  serve_history();
  auto r = make_runner("BSE");
  Indices ix(*r);
  EXPECT_EQ(ix.download_bse(20100315), 15);
  // Windows end on 31 December of their fifth calendar year: 2010 to 2014, 2015 to 2019, then 2020
  // to the last day asked. Two search requests and three windows for each of three indices make
  // 11.
  EXPECT_EQ(history_requests(), (std::vector<std::string>{
                                    "16 24/06/2024-08/07/2024",
                                    "SENSEX 24/06/2024-08/07/2024",
                                    "BSE%20500 15/03/2010-31/12/2014",
                                    "BSE%20500 01/01/2015-31/12/2019",
                                    "BSE%20500 01/01/2020-08/07/2024",
                                    "SENSEX 15/03/2010-31/12/2014",
                                    "SENSEX 01/01/2015-31/12/2019",
                                    "SENSEX 01/01/2020-08/07/2024",
                                    "SENSEX%2050 15/03/2010-31/12/2014",
                                    "SENSEX%2050 01/01/2015-31/12/2019",
                                    "SENSEX%2050 01/01/2020-08/07/2024",
                                }));
  fx->clear_log();
  EXPECT_EQ(ix.download_bse(20100315), 0);
  auto again = history_requests();
  // The search is not repeated. BSE 500 and SENSEX 50 have no rows stored and start over with
  // three windows each, while SENSEX needs one: 3 + 1 + 3.
  ASSERT_EQ(again.size(), 7u);
  // It starts on the day after the newest stored one, 5 July.
  EXPECT_EQ(again[3], "SENSEX 06/07/2024-08/07/2024");
}

TEST_F(BseIndexTest, ServerFailureEndsThatIndexForTheRunAndTheNextRunStartsThere) {
  // The hook holds this flag by reference, so clearing it later heals the server without
  // registering the answers again.
  std::atomic<bool> failing{true};
  serve_history([&](const LoggedRequest& q) -> std::optional<FakeResponse> {
    if (failing && q.param("strIndex") == "SENSEX" && q.param("dtFromDate") == "15/03/2010")
      return FakeResponse::with_status(500);
    return std::nullopt;
  });
  auto r = make_runner("BSE");
  // With the key already known there is no search, and SENSEX's first request is the window that
  // fails.
  r->store->set_meta("bse_index_key", R"({"key": "IndexName"})");
  Indices ix(*r);
  EXPECT_EQ(ix.download_bse(20100315), 0);
  // The later windows must not be loaded once an earlier one fails. Downloads resume after the
  // newest stored day, so rows from 2015 would hide the gap before them for good.
  for (const auto& q : history_requests()) EXPECT_FALSE(q.starts_with("SENSEX 01/01/2015")) << q;
  EXPECT_EQ(r->store->last_index_date("SENSEX"), std::nullopt);
  failing = false;
  // The second call starts again at the first window and gets all 15 rows.
  EXPECT_EQ(ix.download_bse(20100315), 15);
}

TEST_F(BseIndexTest, FailedSearchWaitsThirtyDays) {
  serve_history();
  // Neither the field names nor the index are the usual ones, so the search falls back to the
  // first record and tries each of its fields.
  fx->serve(testing::bse_index_list_path(), FakeResponse::json(R"({"Table": [{"code": "99", "name": "Other"}]})"));
  auto r = make_runner("BSE");
  Indices ix(*r);
  LogLines log;
  EXPECT_EQ(ix.download_bse(20100315), 0);
  // The same meta entry holds either the field that worked or the day the search failed.
  EXPECT_EQ(r->store->get_meta("bse_index_key"), R"({"failed_on": ")" + today_text + R"("})");
  EXPECT_EQ(history_requests(), (std::vector<std::string>{"99 24/06/2024-08/07/2024",  // no SENSEX: the first record
                                                          "Other 24/06/2024-08/07/2024"}));
  EXPECT_EQ(log.with("BSE index history could not be read").size(), 1u);

  const std::string list = testing::bse_index_list_path();
  fx->clear_log();
  // At 29 days the wait still holds, and not even the index list is fetched.
  r->store->set_meta("bse_index_key", R"({"failed_on": ")" + util::format_date(util::add_days(today, -29), "%Y-%m-%d") + R"("})");
  EXPECT_EQ(ix.download_bse(20100315), 0);
  EXPECT_EQ(fx->requests().size(), 0u);
  // At 30 days the search runs again: one request for the list and one for each of the record's
  // two fields.
  r->store->set_meta("bse_index_key", R"({"failed_on": ")" + util::format_date(util::add_days(today, -30), "%Y-%m-%d") + R"("})");
  EXPECT_EQ(ix.download_bse(20100315), 0);
  EXPECT_EQ(fx->count(list), 1u);
  EXPECT_EQ(history_requests().size(), 2u);
}

TEST_F(BseIndexTest, SearchGivesUpAfterNinetySeconds) {
  serve_history([&](const LoggedRequest&) -> std::optional<FakeResponse> {
    // Moves the test clock, so the time limit passes without real waiting.
    clock.advance(91);
    return std::nullopt;
  });
  auto r = make_runner("BSE");
  EXPECT_EQ(Indices(*r).download_bse(20100315), 0);
  // The name SENSEX would have worked, but the time ran out after the code was tried. That counts
  // as a failed search and is marked as one.
  EXPECT_EQ(history_requests(), (std::vector<std::string>{"16 24/06/2024-08/07/2024"}));
  EXPECT_EQ(r->store->get_meta("bse_index_key"), R"({"failed_on": ")" + today_text + R"("})");
}

TEST_F(BseIndexTest, StopDuringTheSearchLeavesNoMark) {
  auto stop = std::make_shared<util::Event>();
  serve_history([&](const LoggedRequest& q) -> std::optional<FakeResponse> {
    // Stop arrives during the first attempt, before any field has been shown to work.
    if (q.param("strIndex") == "16") stop->set();
    return std::nullopt;
  });
  auto r = make_runner("BSE", nullptr, stop);
  Record got = r->refresh_indices();
  EXPECT_EQ(got["rows"], 0);
  EXPECT_TRUE(got.contains("lists"));
  // A search cut short proves nothing. Marking it as failed would block the next one for thirty
  // days.
  EXPECT_EQ(r->store->get_meta("bse_index_key"), std::nullopt);
  EXPECT_EQ(history_requests().size(), 1u);
  EXPECT_TRUE(stop->is_set());
}

TEST_F(BseIndexTest, UnavailableIndexListChangesNothing) {
  // Takes the place of the index list that SetUp registered on the same path.
  fx->serve(testing::bse_index_list_path(), FakeResponse::with_status(404));
  auto r = make_runner("BSE");
  LogLines log;
  EXPECT_EQ(Indices(*r).download_bse(20100315), 0);
  EXPECT_EQ(log.with("WARNING BSE index list not available; BSE indices skipped this run").size(), 1u);
  // No failure mark is written here, so the next run may search at once.
  EXPECT_EQ(r->store->get_meta("bse_index_key"), std::nullopt);
}

}  // namespace
}  // namespace kestrix::indices
