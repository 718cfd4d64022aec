/*
 * Checks how BSE scrip lists and price files become rows, and how a refresh of the lists is
 * stored, marked as done and repeated. The first tests feed the parsers directly. The ScripList
 * tests then run Backfill against a fake exchange, with a clock, store and stop event that come
 * from the fixture. Two store entries, scrip_list_done and scrip_list_date, carry state from one
 * refresh to the next, so several tests call refresh_scrip_list() repeatedly and move the clock in
 * between.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/fake_bse.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "kestrix/exchange/bse_history.hpp"

namespace bse_test {
namespace {

using Json = nlohmann::ordered_json;
using kestrix::store::IndustryRow;
using kestrix::store::ScripRow;
using kestrix::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order of the rows, so ElementsAre on the result checks the order as well as the codes.
std::vector<std::string> codes_of(const std::vector<ScripRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.code);
  return out;
}

// ---- Addresses ------------------------------------------------------------------------------

TEST(Addresses, ScripListAndPriceFile) {
  const std::string api = kestrix::nse_client::BSE_API();
  EXPECT_EQ(bh::scrip_list_url("Active", "A"),
            api + "/ListofScripData/w?Group=A&Scripcode=&industry=&segment=Equity&status=Active");
  // Dates go in as yyyymmdd numbers and come out as dd/mm/yyyy. The end date shows which part is
  // the day, as 16 cannot be a month.
  EXPECT_EQ(bh::price_history_url("500209", 19900101, 20070116),
            api + "/StockPriceCSVDownload/w?pageType=0&rbType=D&Scode=500209&FDates=01/01/1990&TDates=16/01/2007");
}

// ---- List answers ---------------------------------------------------------------------------

TEST(ParseScrips, FindsTheElementsInEveryShapeOfAnswer) {
  const Json el = {{"SCRIP_CD", "500001"}, {"INDUSTRY", "Banks"}};
  struct Case {
    Json answer;
    std::size_t want;
  };
  // The elements may be a bare array or sit under "Table" or "data". An empty or null "Table" must
  // not end the search, or the rows under "data" would be lost. Array entries that are no objects
  // are skipped, and an answer of another kind gives no rows instead of an error.
  const Case cases[] = {
      {Json::array({el, "text", 5, el}), 2},
      {Json{{"Table", Json::array({el})}}, 1},
      {Json{{"Table", Json::array()}, {"data", Json::array({el, el})}}, 2},
      {Json{{"Table", nullptr}, {"data", Json::array({el})}}, 1},
      {Json{{"Table", nullptr}}, 0},
      {Json::object(), 0},
      {Json(nullptr), 0},
      {Json("Table"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bh::parse_scrips(c.answer).size(), c.want) << c.answer.dump();
    EXPECT_EQ(bh::parse_industries(c.answer).size(), c.want) << c.answer.dump();
  }
}

TEST(ParseScrips, CodesSegmentsAndFields) {
  const Json answer = Json::parse(R"({"Table": [
      {"SCRIP_CD": 500209.0, "Segment": "Equity"},
      {"SCRIP_CD": " 500210 ", "Segment": " EQUITY "},
      {"SCRIP_CD": 500211, "Segment": ""},
      {"SCRIP_CD": "500212.0"},
      {"SCRIP_CD": "50021A"},
      {"SCRIP_CD": ""},
      {"SCRIP_CD": null},
      {"Scrip_Name": "no code"},
      {"SCRIP_CD": "500213", "Segment": "Debt"},
      {"SCRIP_CD": "500214", "Segment": null},
      {"SCRIP_CD": "500215", "scrip_id": " ABC ", "Scrip_Name": "", "Issuer_Name": " Abc Limited ",
       "Status": "Delisted", "GROUP": "MS", "ISIN_NUMBER": null}
  ]})");
  const auto rows = bh::parse_scrips(answer);
  // Codes may be numbers or text: blanks and a trailing ".0" go, and what is left must be digits,
  // so "50021A" is dropped. The segment is compared without blanks or case. An empty or absent
  // segment passes as equity, but an explicit null does not, which is why 500214 is missing here.
  EXPECT_THAT(codes_of(rows), ElementsAre("500209", "500210", "500211", "500212", "500215"));
  const ScripRow& last = rows.back();
  EXPECT_EQ(last.ticker, "ABC");
  // The empty Scrip_Name makes the name fall back to Issuer_Name, trimmed.
  EXPECT_EQ(last.name, "Abc Limited");
  EXPECT_EQ(last.status, "Delisted");
  EXPECT_EQ(last.grp, "MS");
  // A null field is stored as empty text, just as the absent name of the first row is below.
  EXPECT_EQ(last.isin, "");
  EXPECT_EQ(rows[0].name, "");
}

TEST(ParseIndustries, KeepsValidCodesWithAnIndustryWhateverTheSegment) {
  const Json answer = Json::parse(R"([
      {"SCRIP_CD": 500001.0, "INDUSTRY": " Banks ", "Segment": "Debt"},
      {"SCRIP_CD": "500002", "INDUSTRY": ""},
      {"SCRIP_CD": "500003"},
      {"SCRIP_CD": "X1", "INDUSTRY": "Steel"},
      {"SCRIP_CD": "500004", "INDUSTRY": "Steel"}
  ])");
  const auto pairs = bh::parse_industries(answer);
  // 500001 stays although its segment is Debt, which parse_scrips would refuse. Rows with a blank
  // or absent industry go, and so does "X1", whose code is not valid.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].code, "500001");
  EXPECT_EQ(pairs[0].industry, "Banks");
  EXPECT_EQ(pairs[1].code, "500004");
  // A scrip without an industry is still a scrip.
  EXPECT_EQ(bh::parse_scrips(Json::array({Json{{"SCRIP_CD", "500002"}, {"INDUSTRY", ""}}})).size(), 1u);
}

// ---- Price files ----------------------------------------------------------------------------

const char* const HEAD = "Date,Open Price,High Price,Low Price,Close Price,No.of Shares\n";

TEST(ParsePriceCsv, ReadsTheExchangesLayout) {
  const auto b = bh::parse_price_csv(price_csv({{20040105, 1234.5, 1234567}, {20040106, 12.25, 0}}));
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.d.to_vector(), (std::vector<std::int64_t>{20040105, 20040106}));
  // The expected prices follow from the close of 1234.5: open is one below, high one above and low
  // two below, so a mix-up of columns would show.
  EXPECT_EQ(b.o[0], 1233.5);
  EXPECT_EQ(b.h[0], 1235.5);
  EXPECT_EQ(b.l[0], 1232.5);
  EXPECT_EQ(b.c[0], 1234.5);
  EXPECT_EQ(b.v[0], 1234567);
  EXPECT_EQ(b.c[1], 12.25);
}

TEST(ParsePriceCsv, DatesNumbersAndDroppedRows) {
  struct Case {
    std::string row;  // one data line after HEAD
    std::int64_t date;  // 0: the row is dropped
    double close = 0;
    std::int64_t volume = 0;
  };
  // Months may be full names or three letters in any case, but "Sept", two-digit years, ISO dates
  // and days that do not exist drop the row. Prices are strict: a blank, non-numeric or nan price,
  // or a close of zero or less, drops it too. Volume is lenient: blank or unreadable text becomes
  // 0 and 12.9 is cut to 12. Quoted numbers may hold thousands separators.
  const Case cases[] = {
      {"05-January-2004,1,2,1,1.5,10", 20040105, 1.5, 10},
      {"05-Jan-2004,1,2,1,1.5,10", 20040105, 1.5, 10},
      {"5-JANUARY-2004,1,2,1,1.5,10", 20040105, 1.5, 10},
      {" 05-sep-2004 ,1,2,1,1.5,10", 20040905, 1.5, 10},
      {"2004-01-05,1,2,1,1.5,10", 0},
      {"05-Sept-2004,1,2,1,1.5,10", 0},
      {"05-Jan-04,1,2,1,1.5,10", 0},
      {"31-February-2004,1,2,1,1.5,10", 0},
      {"05-Jan-2004,1,2,1,\"1,234.50\",\"1,000\"", 20040105, 1234.5, 1000},
      {"05-Jan-2004,1,2,1,1.5,", 20040105, 1.5, 0},
      {"05-Jan-2004,1,2,1,1.5,12.9", 20040105, 1.5, 12},
      {"05-Jan-2004,1,2,1,1.5,n/a", 20040105, 1.5, 0},
      {"05-Jan-2004,1,2,1,0,10", 0},
      {"05-Jan-2004,1,2,1,-3,10", 0},
      {"05-Jan-2004,,2,1,1.5,10", 0},
      {"05-Jan-2004,1,2,x,1.5,10", 0},
      {"05-Jan-2004,1,2,1,nan,10", 0},
  };
  for (const auto& c : cases) {
    const auto b = bh::parse_price_csv(std::string(HEAD) + c.row + "\n");
    if (c.date == 0) {
      EXPECT_TRUE(b.empty()) << c.row;
      continue;
    }
    ASSERT_EQ(b.size(), 1u) << c.row;
    EXPECT_EQ(b.d[0], c.date) << c.row;
    EXPECT_EQ(b.c[0], c.close) << c.row;
    EXPECT_EQ(b.v[0], c.volume) << c.row;
  }
}

TEST(ParsePriceCsv, FirstRowOfADateWinsAndDaysAscend) {
  const auto b = bh::parse_price_csv(std::string(HEAD) +
                                     "07-Jan-2004,1,2,1,7,1\n"
                                     "05-Jan-2004,1,2,1,5,1\n"
                                     "07-January-2004,1,2,1,99,1\n"
                                     "06-Jan-2004,1,2,1,6,1\n");
  // Both spellings of 7 January give 20040107, so duplicates are found by date and not by text.
  // The close of 7 from the earlier line is kept and the 99 is ignored, even though the result is
  // sorted afterwards.
  EXPECT_EQ(b.d.to_vector(), (std::vector<std::int64_t>{20040105, 20040106, 20040107}));
  EXPECT_EQ(b.c.to_vector(), (std::vector<double>{5, 6, 7}));
}

TEST(ParsePriceCsv, HeaderChecks) {
  // Byte-order marks and blanks around "Date" are read past; a header alone is an empty table.
  const auto b = bh::parse_price_csv("\xEF\xBB\xBF\xEF\xBB\xBF Date ,Open Price,High Price,Low Price,Close Price,No.of Shares\r\n"
                                     "05-Jan-2004,1,2,1,1.5,10\r\n");
  EXPECT_EQ(b.size(), 1u);
  EXPECT_TRUE(bh::parse_price_csv(HEAD).empty());
  EXPECT_TRUE(bh::parse_price_csv("Date\n").empty());

  // The first column must be "Date". A file with the right columns in another order, an empty body
  // and an HTML error page all raise NotPriceFile, so a caller can tell them from a price table
  // without rows.
  for (const char* bad : {"Open Price,Date,High Price\n1,05-Jan-2004,2\n", "", "<html><body>Error</body></html>\n"}) {
    try {
      bh::parse_price_csv(bad);
      ADD_FAILURE() << "no error for: " << bad;
    } catch (const bh::NotPriceFile& e) {
      EXPECT_STREQ(e.what(), "not a BSE price-history CSV");
    }
  }
  // This header does start with "Date", but the close column is missing while there is a row to
  // read, so the parse fails. The bare "Date" header above has no rows and passes as empty.
  EXPECT_THROW(bh::parse_price_csv("Date,Open Price,High Price,Low Price,No.of Shares\n05-Jan-2004,1,2,1,1\n"),
               std::runtime_error);
}

// ---- The scrip-list refresh against the fake exchange ---------------------------------------

class ScripList : public BseFixture {
 protected:
  // Taken from the fixture's clock, so the expected dates move along when a test advances it.
  std::int64_t today() { return kestrix::util::local_now(clock_.wall()).date; }
  std::string iso(std::int64_t d) { return kestrix::util::format_date(d, "%Y-%m-%d"); }
  std::string meta(std::string_view key) { return store_.get_meta(key, "<none>").value(); }
};

TEST_F(ScripList, StoresEveryListWithItsIndustries) {
  LogCapture log("kestrix.bse_history");
  set_list("Active", "A", Json::array({scrip_element("500209", "INFY", "A", "IT - Software"),
                                       scrip_element("500325", "RELIANCE", "A", "Refineries")}));
  set_list("Suspended", "MS", Json::array({scrip_element("530001", "SMEONE", "MS", "")}));
  Json delisted = Json::array({scrip_element("500209", "INFY", "A", "IT - Software")});
  delisted[0]["SCRIP_CD"] = 500209.0;  // the same scrip again, its code a number this time
  set_list("Delisted", "ZY", delisted);

  bh::Backfill b(run_);
  // The result counts rows over all lists, 2 + 1 + 1 = 4. INFY is listed twice, so the store and
  // the log line below have 3 scrips.
  EXPECT_EQ(b.refresh_scrip_list(), 4);

  const auto reqs = fx_.requests_to(std::string(kestrix::testing::FakeExchange::BSE_API_PREFIX) + "/ListofScripData/w");
  // Three statuses times 24 groups make 72 requests. The groups run inside each status, so index
  // 24 is the first Suspended list.
  ASSERT_EQ(reqs.size(), 72u);
  EXPECT_EQ(reqs.front().query, "Group=A&Scripcode=&industry=&segment=Equity&status=Active");
  EXPECT_EQ(reqs[24].param("status"), "Suspended");
  EXPECT_EQ(reqs.back().query, "Group=ZY&Scripcode=&industry=&segment=Equity&status=Delisted");

  EXPECT_THAT(store_.scrip_codes(), ::testing::UnorderedElementsAre("500209", "500325", "530001"));
  EXPECT_EQ(store_.scrip_groups().at("530001"), "MS");
  const auto ind = store_.industries();
  EXPECT_THAT(ind.at("IT - Software"), ElementsAre("500209"));
  EXPECT_THAT(ind.at("Refineries"), ElementsAre("500325"));
  // SMEONE has a blank industry and adds no entry of its own.
  EXPECT_EQ(ind.size(), 2u);
  EXPECT_EQ(meta("scrip_list_done"), "2");
  EXPECT_EQ(meta("scrip_list_date"), iso(today()));

  const auto prog = progress();
  ASSERT_EQ(prog.size(), 72u);
  EXPECT_EQ(prog.front(), std::make_tuple(std::string("BSE stock list (incl. delisted)"), 0, 72));
  // Progress gives the number of lists finished before each request, so it runs from 0 to 71 and
  // does not reach 72.
  EXPECT_EQ(std::get<1>(prog.back()), 71);
  EXPECT_THAT(log.lines(), ElementsAre("INFO BSE scrip list: 3 equity scrips (0 list requests failed)"));
}

TEST_F(ScripList, AskedAgainFromTheSeventhDay) {
  store_.set_meta("scrip_list_done", "2");
  store_.set_meta("scrip_list_date", iso(kestrix::util::add_days(today(), -6)));
  bh::Backfill b(run_);
  // Six days after a complete refresh the lists still count as current: no request goes out and
  // the result is 0. On the seventh day all 72 are asked again.
  EXPECT_EQ(b.refresh_scrip_list(), 0);
  EXPECT_EQ(list_requests(), 0u);

  store_.set_meta("scrip_list_date", iso(kestrix::util::add_days(today(), -7)));
  set_list("Active", "B", Json::array({scrip_element("500100", "BB", "B")}));
  EXPECT_EQ(b.refresh_scrip_list(), 1);
  EXPECT_EQ(list_requests(), 72u);
  EXPECT_EQ(meta("scrip_list_date"), iso(today()));
}

// A list that keeps failing is asked again alone until the list is due in full.
TEST_F(ScripList, OnlyTheFailedListsAreAskedAgainWithinTheWeek) {
  LogCapture log("kestrix.bse_history");
  set_list("Active", "A", Json::array({scrip_element("500209", "INFY", "A", "IT - Software")}));
  set_list("Suspended", "B", FakeResponse::with_status(500));
  // The status is 200 here, but the body is no JSON, so the list counts as failed just like the
  // one answered with 500.
  set_list("Delisted", "Z", FakeResponse::ok("<html>maintenance</html>", "text/html"));
  bh::Backfill b(run_);
  EXPECT_EQ(b.refresh_scrip_list(), 1);
  EXPECT_EQ(list_requests(), 72u);
  EXPECT_THAT(store_.scrip_codes(), ElementsAre("500209"));
  EXPECT_EQ(store_.industries().size(), 1u);
  // The lists that did answer are stored, while the done mark stays unset as long as a list is
  // still owed.
  EXPECT_EQ(meta("scrip_list_done"), "<none>");
  EXPECT_THAT(log.lines().back(), HasSubstr("(2 list requests failed)"));

  // Next run, two days later: only the two failed lists; one still fails.
  clock_.advance(2 * 86400);
  fx_.clear_log();
  set_list("Suspended", "B", Json::array({scrip_element("500300", "SUSP", "B", "Textiles")}));
  EXPECT_EQ(b.refresh_scrip_list(), 1);
  const auto reqs = fx_.requests_to(std::string(kestrix::testing::FakeExchange::BSE_API_PREFIX) + "/ListofScripData/w");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "Group=B&Scripcode=&industry=&segment=Equity&status=Suspended");
  EXPECT_EQ(reqs[1].query, "Group=Z&Scripcode=&industry=&segment=Equity&status=Delisted");
  EXPECT_THAT(store_.scrip_codes(), ::testing::UnorderedElementsAre("500209", "500300"));
  EXPECT_EQ(meta("scrip_list_done"), "<none>");
  // The progress total shrinks to the two lists that are asked again.
  EXPECT_EQ(std::get<2>(progress().back()), 2);

  // The last one answers: the list is complete, and current until a week after the full ask.
  fx_.clear_log();
  // An empty array is a valid answer: it adds no rows but settles the last failed list.
  set_list("Delisted", "Z", Json::array());
  EXPECT_EQ(b.refresh_scrip_list(), 0);
  EXPECT_EQ(list_requests(), 1u);
  EXPECT_EQ(meta("scrip_list_done"), "2");
  // The date is that of the full ask two days ago, not today. Otherwise retrying a single list
  // would put off the next full refresh.
  EXPECT_EQ(meta("scrip_list_date"), iso(kestrix::util::add_days(today(), -2)));
  EXPECT_EQ(b.refresh_scrip_list(), 0);
  EXPECT_EQ(list_requests(), 1u);

  clock_.advance(5 * 86400);
  // 2 + 5 days make seven since the full ask, so all 72 lists are due again. With the one request
  // already logged that gives 73, and the rows of 500209 and 500300 give the 2.
  EXPECT_EQ(b.refresh_scrip_list(), 2);
  EXPECT_EQ(list_requests(), 73u);
}

// An answer nested thousands deep is no JSON: that list counts as failed, the others stay.
TEST_F(ScripList, DeeplyNestedAnswerIsAFailedList) {
  LogCapture log("kestrix.bse_history");
  set_list("Active", "A", Json::array({scrip_element("500209", "INFY", "A", "IT - Software")}));
  const std::string deep = kestrix::testing::gunzip(kestrix::testing::read_file(
      std::filesystem::path(KESTRIX_SOURCE_DIR) / "tests/data/hostile/deep_array_8000.json.gz"));
  set_list("Suspended", "B", FakeResponse::json(deep));
  bh::Backfill b(run_);
  EXPECT_EQ(b.refresh_scrip_list(), 1);
  EXPECT_THAT(store_.scrip_codes(), ElementsAre("500209"));
  // Without the done mark this list can be asked again, as with the other kinds of failure.
  EXPECT_EQ(meta("scrip_list_done"), "<none>");
  EXPECT_THAT(log.lines().back(), HasSubstr("(1 list requests failed)"));
}

TEST_F(ScripList, StopDropsTheGatheredRowsAndWritesNoMarks) {
  LogCapture log("kestrix.bse_history");
  set_list("Active", "A", Json::array({scrip_element("500209", "INFY", "A", "IT - Software")}));
  // This handler answers for every list, including the Active A list set above, which is why
  // 500209 ends up under "Banks". It sets the stop event while the third request, for group E, is
  // being answered, so no fourth one follows.
  fx_.handle(std::string(kestrix::testing::FakeExchange::BSE_API_PREFIX) + "/ListofScripData/w",
             [this](const LoggedRequest& r) {
               if (r.param("Group") == "E") stop_->set();
               return FakeResponse::json(
                   Json{{"Table", Json::array({scrip_element(r.param("Group") == "A" ? "500209" : "500400", "X", "A",
                                                             "Banks")})}}
                       .dump());
             });
  bh::Backfill b(run_);
  EXPECT_EQ(b.refresh_scrip_list(), 0);
  EXPECT_EQ(list_requests(), 3u);
  // Scrip rows are gathered and written at the end, so a stop loses them, whereas industries are
  // already in the store. With no marks written, the cut-short run cannot pass for a complete one.
  EXPECT_TRUE(store_.scrip_codes().empty());
  EXPECT_EQ(store_.industries().at("Banks").size(), 2u);  // stored as each answer came
  EXPECT_EQ(meta("scrip_list_done"), "<none>");
  EXPECT_EQ(meta("scrip_list_date"), "<none>");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ScripList, ARefusalPassesThrough) {
  set_list("Active", "A", FakeResponse::with_status(403));
  bh::Backfill b(run_);
  // Unlike a 500, a 403 is not counted as one failed list. It leaves the refresh as Blocked and
  // sets the stop event, so other work that shares the event ends as well.
  EXPECT_THROW(b.refresh_scrip_list(), kestrix::nse_client::Blocked);
  EXPECT_TRUE(stop_->is_set());
  EXPECT_EQ(meta("scrip_list_date"), "<none>");
}

}  // namespace
}  // namespace bse_test
