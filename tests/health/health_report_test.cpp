/*
 * Checks how health findings become a result, a headline and a printed text, with no real health
 * run. The helper record() joins the steps: it picks the full or the folded list of findings,
 * takes result and headline from that list, and only then renders the text from the finished
 * record. The first tests take the counting, date and number helpers one by one, the next ones the
 * folding of review findings into one line. The last ones compare whole texts byte for byte, so a
 * changed space or line end fails them.
 */
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/health/health.hpp"
#include "kestrix/product.hpp"

namespace kestrix::health {
namespace {

using Json = nlohmann::ordered_json;
using Items = std::vector<HealthFinding>;

// Level constants and string views need an explicit conversion before they can fill a finding's
// string fields or be compared as a pair of strings.
const std::string S(std::string_view v) { return std::string(v); }

HealthFinding finding(std::string section, std::string_view level, std::string title, std::string detail = "",
                      std::string fix = "") {
  return {std::move(section), S(level), std::move(title), std::move(detail), std::move(fix)};
}

// A record as the health run makes it: the shown view's result and headline, the simple view's
// extra keys, and its text.
HealthReport record(const Items& all, bool full, Json exchanges = Json::object(),
                    std::string created = "2025-12-05T19:30:12", std::string data_dir = "") {
  const Items shown = full ? all : simple_items(all);
  // Result and headline come from the shown list, so in a simple record the folded review findings
  // count as one.
  const auto [result, headline] = _view(shown);
  HealthReport r = Json::object();
  r["app"] = APP_NAME;
  r["version"] = VERSION;
  r["created"] = created;
  r["data_dir"] = data_dir;
  r["result"] = result;
  r["headline"] = headline;
  r["exchanges"] = exchanges;
  r["items"] = shown;
  r["full"] = full;
  // Folding drops the single review findings, so a simple record also carries the whole list with
  // its own result and headline; full_text() needs "all_items" to print the full report later.
  if (!full) {
    const auto [full_result, full_headline] = _view(all);
    r["all_items"] = all;
    r["full_result"] = full_result;
    r["full_headline"] = full_headline;
  }
  // Must stay last: to_text() reads the keys set above and throws when "created" or "items" is
  // missing.
  r["text"] = to_text(r);
  return r;
}

// None of these sections and titles makes a review finding, so the numbers asked for are the
// numbers counted.
Items of_levels(int fail, int warn, int ok, int info) {
  Items items;
  for (int i = 0; i < fail; ++i) items.push_back(finding("General", FAIL, "f"));
  for (int i = 0; i < warn; ++i) items.push_back(finding("NSE", WARN, "w"));
  for (int i = 0; i < ok; ++i) items.push_back(finding("BSE", OK, "o"));
  for (int i = 0; i < info; ++i) items.push_back(finding("NSE", INFO, "i"));
  return items;
}

// One FAIL makes the result "fail" whatever else is there, otherwise one WARN makes it "warn",
// otherwise it is "ok", even with no findings. For 2, 3, 9 and 1 the headline speaks of 2
// problems, 3 warnings and 9 checks; the INFO finding appears nowhere.
TEST(HealthReport, ResultAndHeadlineCountFailWarnAndOkButNeverInfo) {
  struct Row {
    int fail, warn, ok, info;
    const char* result;
    const char* headline;
  };
  // The rows also fix the wording: "All" appears only without problems and warnings, the singular
  // only for exactly 1, and a zero count of passed checks is still written out.
  const Row rows[] = {
      {0, 0, 23, 4, "ok", "All 23 checks passed"},
      {1, 0, 12, 0, "fail", "1 problem  \u00b7  12 checks passed"},
      {2, 3, 9, 1, "fail", "2 problems, 3 warnings  \u00b7  9 checks passed"},
      {0, 1, 1, 0, "warn", "1 warning  \u00b7  1 check passed"},
      {0, 0, 0, 2, "ok", "All 0 checks passed"},
      {0, 0, 0, 0, "ok", "All 0 checks passed"},
      {0, 0, 1, 0, "ok", "All 1 check passed"},
      {1, 1, 0, 0, "fail", "1 problem, 1 warning  \u00b7  0 checks passed"},
      {0, 7, 2, 3, "warn", "7 warnings  \u00b7  2 checks passed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.headline);
    // Checks add findings in any order; the counts alone decide.
    Items items = of_levels(row.fail, row.warn, row.ok, row.info);
    std::reverse(items.begin(), items.end());
    const Report rep(items);
    EXPECT_EQ(rep.result(), row.result);
    EXPECT_EQ(rep.headline(), row.headline);
    EXPECT_EQ(_view(items), std::make_pair(S(row.result), S(row.headline)));
  }
}

TEST(HealthReport, AddKeepsValuesAndCountComparesLevelsExactly) {
  Report rep;
  rep.add("NSE", "ok", "Fresh");
  // A level is stored as given, without folding its case: "OK" is a different level from the
  // constant OK, so each of the two counts below is 1.
  rep.add("General", "OK", "Odd level", "d", "f");
  ASSERT_EQ(rep.items().size(), 2u);
  EXPECT_EQ(rep.items()[0], finding("NSE", OK, "Fresh", "", ""));
  EXPECT_EQ(rep.items()[1], finding("General", "OK", "Odd level", "d", "f"));
  EXPECT_EQ(rep.count(OK), 1);
  EXPECT_EQ(rep.count("OK"), 1);
  EXPECT_EQ(rep.count(FAIL), 0);
  EXPECT_EQ(rep.count("anything"), 0);
}

// The ordered JSON type keeps insertion order, so comparing the dumped string checks the key order
// too. Reading back needs the keys to be there: a missing one throws and is not filled with an
// empty string.
TEST(HealthReport, FindingJsonHasTheFiveKeysInOrder) {
  const Json j = finding("NSE", WARN, "t", "d", "f");
  EXPECT_EQ(j.dump(), R"({"section":"NSE","level":"warn","title":"t","detail":"d","fix":"f"})");
  EXPECT_EQ(j.get<HealthFinding>(), finding("NSE", WARN, "t", "d", "f"));
  EXPECT_THROW(Json::parse(R"({"section":"NSE"})").get<HealthFinding>(), nlohmann::json::exception);
}

// A day is eight digits, year first, given as a number or as text, and is printed day first. Seven
// or nine digits, zero, an empty text and no value all give "-".
TEST(HealthReport, DayText) {
  EXPECT_EQ(_d(20240105), "05-01-2024");
  EXPECT_EQ(_d(0), "-");
  EXPECT_EQ(_d(std::nullopt), "-");
  EXPECT_EQ(_d(""), "-");
  EXPECT_EQ(_d(2024010), "-");
  EXPECT_EQ(_d(202401050), "-");
  EXPECT_EQ(_d("20251205"), "05-12-2025");
  EXPECT_EQ(_d("2025125"), "-");
}

// Commas between digits are skipped whatever the grouping, so "12,34" reads as 1234, while a point
// ends the number and a minus sign is ignored. A title without a digit gives 1, so that such a
// finding still counts as one record, and a number too large for 64 bits stops at the maximum.
TEST(HealthViews, FirstNumberOfATitle) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"Ex-date check: 1,234 records differ, 5 more", 1234},
      {"12,34 odd", 1234},
      {"ratio 2.5", 2},
      {"change of -7", 7},
      {"no digit here", 1},
      {"0 records", 0},
      {"1,", 1},
      {"99999999999999999999999 records", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(_first_number(title), want) << title;
}

// The section must match exactly and the title must begin with the known words, both with the same
// case; a number in front of "Symbol changes" is enough to keep a finding out.
TEST(HealthViews, ReviewFindingsAreChosenBySectionOrTitlePrefix) {
  EXPECT_TRUE(is_review(finding("NSE vs BSE", OK, "Prices agree")));
  EXPECT_TRUE(is_review(finding("NSE", WARN, "Ex-date check: 3 differ")));
  EXPECT_TRUE(is_review(finding("BSE", OK, "Previous-close check passed")));
  EXPECT_TRUE(is_review(finding("BSE", OK, "Symbol changes agree")));
  EXPECT_FALSE(is_review(finding("BSE", WARN, "3 Symbol changes differ")));
  EXPECT_FALSE(is_review(finding("BSE", WARN, "symbol changes differ")));
  EXPECT_FALSE(is_review(finding("nse vs bse", WARN, "x")));
}

// The summary line is added only when there is something to fold.
TEST(HealthViews, SimpleViewWithoutReviewFindingsIsTheListItself) {
  const Items items = {finding("NSE", WARN, "a"), finding("General", OK, "b")};
  EXPECT_EQ(simple_items(items), items);
  EXPECT_EQ(simple_items({}), Items{});
}

// The review findings leave their places and the summary goes to the end. The count of 3 takes in
// the INFO finding as well as the two OK ones.
TEST(HealthViews, SimpleViewFoldsAgreeingReviewFindingsIntoOneOkLine) {
  const Items items = {finding("NSE", OK, "Ex-date check: 40 agree"), finding("NSE", OK, "Fresh"),
                       finding("NSE vs BSE", INFO, "Compared 40"), finding("BSE", OK, "Symbol changes agree")};
  const Items want = {
      finding("NSE", OK, "Fresh"),
      finding("Data quality", OK, "Splits, bonuses and symbol changes agree with the exchanges (3 checks)")};
  EXPECT_EQ(simple_items(items), want);
}

// Only WARN and FAIL review findings add to the sum: 1,200 + 34 + 1 + 1 = 1,236. The two ones come
// from titles without a number; the 500 of the OK finding, the 77 of the INFO one and the "3
// files" after the first number are left out.
TEST(HealthViews, SimpleViewCountsTheRecordsOfWarningAndFailingReviewFindingsAtTheWorstLevel) {
  const Items items = {finding("NSE", WARN, "Ex-date check: 1,200 records differ from 3 files"),
                       finding("BSE", OK, "Symbol changes: 500 agree"),
                       finding("NSE vs BSE", WARN, "Splits: 34 differ"),
                       finding("NSE vs BSE", INFO, "Compared 77"),
                       finding("General", OK, "Disk space"),
                       finding("BSE", WARN, "Previous-close check: some differ"),
                       finding("NSE vs BSE", FAIL, "The comparison could not run")};
  const Items shown = simple_items(items);
  const Items want = {
      finding("General", OK, "Disk space"),
      finding("Data quality", FAIL,
              "1,236 exchange record(s) to check: see the full report (Ctrl+click Health status) and the review "
              "folder")};
  EXPECT_EQ(shown, want);
  // Folded, not hidden: the FAIL of "NSE vs BSE" makes the simple result "fail" too.
  EXPECT_EQ(_view(shown).first, "fail");
  // Four warning or failing review findings have become one FAIL line, hence 1 problem, and the
  // disk check is the one that passed.
  EXPECT_EQ(_view(shown).second, "1 problem  \u00b7  1 check passed");
  EXPECT_EQ(_view(items).first, "fail");
}

// A zero that is really in the title is kept and not replaced by the 1 used for titles without a
// number. The level, not the sum, selects the "to check" wording.
TEST(HealthViews, SimpleViewSaysZeroRecordsForAWarningWhoseFirstNumberIsZero) {
  const Items shown = simple_items({finding("NSE", WARN, "Ex-date check: 0 records, 5 files")});
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title,
            "0 exchange record(s) to check: see the full report (Ctrl+click Health status) and the review folder");
  EXPECT_EQ(shown[0].level, WARN);
}

// An empty data folder is printed as "-", and an empty detail leaves no line between the title and
// its "What to do".
TEST(HealthText, NoDataFolderReportMatchesTheLayoutByteForByte) {
  const HealthReport r =
      record({finding("General", FAIL, "No data folder chosen", "", "Choose it in Settings.")}, /*full=*/false);
  EXPECT_EQ(r["text"],
            "Corvantis Daybook 1.3.24 - HEALTH STATUS\n"
            "Checked 05-12-2025 19:30   Data folder: -\n"
            "RESULT: 1 problem  \u00b7  0 checks passed\n"
            "\n"
            "General\n"
            "  [FAIL] No data folder chosen\n"
            "           What to do: Choose it in Settings.\n");
}

// Seconds are cut off, not rounded: 03:04:59 prints as 03:04. Without findings no blank line
// follows the result.
TEST(HealthText, RecordWithoutFindingsIsTheThreeHeadLines) {
  const HealthReport r = record({}, /*full=*/true, Json::object(), "2026-01-02T03:04:59", "/data/day book");
  EXPECT_EQ(r["text"],
            "Corvantis Daybook 1.3.24 - HEALTH STATUS (FULL REPORT)\n"
            "Checked 02-01-2026 03:04   Data folder: /data/day book\n"
            "RESULT: All 0 checks passed\n");
}

TEST(HealthText, ExchangeHeadersSummaryLinesAndLevelOrder) {
  Json ex = Json::object();
  // The header takes the first and last of the new days as the range and their number as the
  // count.
  ex["NSE"] = {{"last_day", 20251205},
               {"new_days", {20251201, 20251202, 20251203, 20251204, 20251205}},
               {"rebuild_checked", ""}};
  // With a single new day the header shows that date alone, with neither a range nor a count.
  ex["BSE"] = {{"last_day", 20251205}, {"new_days", {20251205}}, {"rebuild_checked", "2025-12-01"}};
  ex["General"] = Json::object();
  // The levels are mixed on purpose: the text must sort them FAIL, WARN, INFO, OK and keep f1
  // before f2. The details test line splitting: both kinds of line end work, an empty line inside
  // is kept as bare indentation, and a final line end adds nothing. The fix of an OK finding is
  // not printed.
  const Items items = {
      finding("NSE", OK, "o1", "", "never shown"),
      finding("NSE", FAIL, "f1", "a\n\nb"),
      finding("NSE", INFO, "i1", "", "Note this."),
      finding("NSE", WARN, "w1", "one\r\ntwo\n"),
      finding("NSE", FAIL, "f2"),
      finding("BSE", OK, "Ex-date check: 6 agree"),
      finding("General", OK, "Disk"),
  };
  // BSE has only a review finding, so folding leaves it without a section although it has an entry
  // in the exchanges. The 3 passed checks are o1, Disk and the summary line.
  const HealthReport r = record(items, /*full=*/false, ex);
  EXPECT_EQ(r["text"],
            "Corvantis Daybook 1.3.24 - HEALTH STATUS\n"
            "Checked 05-12-2025 19:30   Data folder: -\n"
            "RESULT: 2 problems, 1 warning  \u00b7  3 checks passed\n"
            "\n"
            "NSE   (data up to 05-12-2025; days checked: 01-12-2025 to 05-12-2025, 5 day(s))\n"
            "  [FAIL] f1\n"
            "           a\n"
            "           \n"
            "           b\n"
            "  [FAIL] f2\n"
            "  [WARN] w1\n"
            "           one\n"
            "           two\n"
            "  [INFO] i1\n"
            "           What to do: Note this.\n"
            "  [OK  ] o1\n"
            "\n"
            "General\n"
            "  [OK  ] Disk\n"
            "\n"
            "Data quality\n"
            "  [OK  ] Splits, bonuses and symbol changes agree with the exchanges (1 checks)\n");

  // The full view shows BSE with its one-day header and no summary line.
  const std::string full = full_text(r);
  EXPECT_NE(full.find("BSE   (data up to 05-12-2025; days checked: 05-12-2025)\n  [OK  ] Ex-date check: 6 agree\n"),
            std::string::npos);
  EXPECT_EQ(full.find("Data quality"), std::string::npos);
}

TEST(HealthText, ExchangeWithoutDataHasTheBareHeader) {
  // A last day that is absent, zero or null means no data, and the header is then the section name
  // alone. The line ends around "BSE" in the searched text prove that nothing follows the name.
  for (const Json& info : {Json::object(), Json{{"last_day", 0}, {"new_days", Json::array()}},
                           Json{{"last_day", nullptr}, {"new_days", Json::array()}}}) {
    Json ex = Json::object();
    ex["BSE"] = info;
    const HealthReport r = record({finding("BSE", FAIL, "No data downloaded yet")}, true, ex);
    EXPECT_NE(r["text"].get<std::string>().find("\n\nBSE\n  [FAIL] No data downloaded yet\n"), std::string::npos)
        << info.dump();
  }
}

// The number is read from the title as 1234 and grouped again for printing. NSE has no other
// finding, so its section disappears.
TEST(HealthText, ReviewFormOfTheSummaryLine) {
  const HealthReport r = record({finding("NSE", WARN, "Ex-date check: 1,234 records differ")}, false);
  EXPECT_EQ(r["text"],
            "Corvantis Daybook 1.3.24 - HEALTH STATUS\n"
            "Checked 05-12-2025 19:30   Data folder: -\n"
            "RESULT: 1 warning  \u00b7  0 checks passed\n"
            "\n"
            "Data quality\n"
            "  [WARN] 1,234 exchange record(s) to check: see the full report (Ctrl+click Health status) and the "
            "review folder\n");
}

TEST(HealthText, FullTextOfASimpleViewShowsEveryFinding) {
  const Items items = {finding("NSE", OK, "Fresh"), finding("NSE vs BSE", FAIL, "Prices differ", "x"),
                       finding("General", WARN, "Disk low", "", "Free space.")};
  const HealthReport simple = record(items, false);
  const HealthReport full = record(items, true);
  // The text rebuilt from a simple record must equal that of a record made full from the start,
  // including title and headline.
  EXPECT_EQ(full_text(simple), full["text"]);
  EXPECT_NE(full_text(simple).find("HEALTH STATUS (FULL REPORT)\n"), std::string::npos);
  EXPECT_NE(full_text(simple).find("RESULT: 1 problem, 1 warning  \u00b7  1 check passed\n"), std::string::npos);
  EXPECT_NE(simple["text"].get<std::string>().find("RESULT: 1 problem, 1 warning  \u00b7  1 check passed\n"),
            std::string::npos);
  // The record itself is left as it was.
  EXPECT_EQ(simple["full"], false);
  // One review finding gives way to one summary line, so the simple list still has three entries.
  EXPECT_EQ(simple["items"].size(), 3u);

  EXPECT_EQ(full_text(full), to_text(full));
  // Without "all_items" there is nothing to expand, and the record is printed as it stands.
  HealthReport no_all = simple;
  no_all.erase("all_items");
  EXPECT_EQ(full_text(no_all), to_text(no_all));
  // A missing "full" key is no error: the record is neither expanded nor titled as a full report.
  HealthReport no_full = simple;
  no_full.erase("full");
  EXPECT_EQ(full_text(no_full), to_text(no_full));
  EXPECT_EQ(to_text(no_full).find("FULL REPORT"), std::string::npos);
}

// Each kind of bad record must end in the same exception type, missing keys and wrong JSON types
// included, so a caller has one thing to catch.
TEST(HealthText, RecordsThisProgramNeverMakesAreRefused) {
  const HealthReport good = record({finding("General", OK, "x")}, true);
  // Shows that the starting record is accepted, so each refusal below comes from the one change
  // made to it.
  EXPECT_NO_THROW(to_text(good));
  // Works on a copy, which keeps the cases independent of each other.
  const auto broken = [&](auto change) {
    HealthReport r = good;
    change(r);
    return r;
  };
  const HealthReport cases[] = {
      broken([](Json& r) { r.erase("created"); }),
      broken([](Json& r) { r["created"] = "05-12-2025 19:30"; }),
      broken([](Json& r) { r["created"] = "2025-13-05T19:30:12"; }),
      broken([](Json& r) { r["created"] = "2025-12-05T19:30:12.5"; }),
      broken([](Json& r) { r["created"] = 20251205; }),
      broken([](Json& r) { r.erase("items"); }),
      broken([](Json& r) { r["items"][0]["level"] = "severe"; }),
      broken([](Json& r) { r["items"][0].erase("fix"); }),
      broken([](Json& r) { r["exchanges"] = Json::array(); }),
      broken([](Json& r) {
        // The finding moves to NSE so that the header of that exchange is needed. A last day with
        // an empty list of new days is refused, while the same empty list with a last day of zero
        // or null is accepted as no data.
        r["items"][0]["section"] = "NSE";
        r["exchanges"]["NSE"] = {{"last_day", 20251205}, {"new_days", Json::array()}};
      }),
      Json::array(),
  };
  for (const auto& r : cases) EXPECT_THROW(to_text(r), std::invalid_argument) << r.dump();
}

}  // namespace
}  // namespace kestrix::health
