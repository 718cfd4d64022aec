// The Health report page's view and health line, piece by piece and tag by tag, from report
// records built here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/gui/health_page.hpp"

namespace kestrix::gui {
namespace {

using health::HealthReport;
using nlohmann::ordered_json;
using P = std::vector<Piece>;

// Each item carries all five keys, even when detail and fix are left at their defaults. An empty
// detail or fix must add no piece to the view, so "Two days missing" below gives its title line
// and nothing under it.
ordered_json finding(const char* section, const char* level, const char* title, const char* detail = "",
                     const char* fix = "") {
  return {{"section", section}, {"level", level}, {"title", title}, {"detail", detail}, {"fix", fix}};
}

// The result and headline are not worked out from the items, so a test may pair them freely. The
// default empty exchanges object leaves section headings without their dates.
HealthReport report(std::string result, std::vector<ordered_json> items,
                    ordered_json exchanges = ordered_json::object()) {
  HealthReport r;
  // ISO form with seconds. Both the page and the health line show it day first and cut to the
  // minute, as 17-12-2026 19:45.
  r["created"] = "2026-12-17T19:45:09";
  r["data_dir"] = "/home/asha/Market Data";
  r["result"] = std::move(result);
  r["headline"] = "1 problem, 1 warning  \u00b7  3 checks passed";
  r["exchanges"] = std::move(exchanges);
  r["items"] = std::move(items);
  r["full"] = false;
  // A non-empty path here selects the footer that mentions the health folder.
  r["file"] = "/home/asha/Market Data/health/health_20261217_194509.txt";
  return r;
}

// The line feed is part of a piece's text, so the expected pieces must include it. The second
// value is the tag.
const Piece HEAD{"Health status\n", "title"};
const Piece SUB{"Checked 17-12-2026 19:45   \u00b7   data folder /home/asha/Market Data\n", "sub"};
const Piece FOOT{
    "\nThe full report is saved in the health folder. 'Send report' e-mails it to Corvantis; or paste it "
    "(Copy report) into a chat with your support person.\n",
    "sub"};

TEST(HealthPageText, ProblemsFirstThenEverySection) {
  // The items are mixed on purpose. The attention list must put the fail from General before the
  // two warnings, which keep their given order. Inside NSE, the input order ok, warn, info must
  // come out as warn, info, ok.
  const auto rep =
      report("fail",
             {finding("NSE", "ok", "Days complete", "", "hidden fix"),
              finding("NSE", "warn", "Export folder old", "Last written 10-12-2026", "Run Re-export only"),
              finding("NSE", "info", "Sample skipped", "not shown", "Tick more stocks"),
              finding("BSE", "warn", "Two days missing"),
              finding("General", "fail", "Disk almost full", "2.1 GB free", "Free some space"),
              finding("General", "info", "Note without fix")},
             {{"NSE", {{"last_day", 20261217}, {"new_days", {20261216, 20261217}}}}, {"BSE", ordered_json::object()}});
  // A problem's detail and fix appear once, in the attention list; its section repeats the title
  // with "(see above)". An info item shows its fix but not its detail, and an ok item shows
  // neither. Two new_days give a range and the count (2), while BSE's empty object gives a bare
  // heading.
  EXPECT_EQ(render_health(rep, false),
            (P{HEAD,
               SUB,
               {" \u2716  1 problem, 1 warning  \u00b7  3 checks passed \n", "res_fail"},
               {"Needs attention\n", "sec"},
               {"\u2716   General:  Disk almost full\n", "fail"},
               {"2.1 GB free\n", "detail"},
               {"What to do: Free some space\n", "fix"},
               {"!   NSE:  Export folder old\n", "warn"},
               {"Last written 10-12-2026\n", "detail"},
               {"What to do: Run Re-export only\n", "fix"},
               {"!   BSE:  Two days missing\n", "warn"},
               {"NSE   -   data up to 17-12-2026; days checked 16-12-2026 to 17-12-2026 (2)\n", "sec"},
               {"!   Export folder old  (see above)\n", "warn"},
               {"i   Sample skipped\n", "info"},
               {"Tick more stocks\n", "fix"},
               {"\u2714   Days complete\n", "ok"},
               {"BSE\n", "sec"},
               {"!   Two days missing  (see above)\n", "warn"},
               {"General\n", "sec"},
               {"\u2716   Disk almost full  (see above)\n", "fail"},
               {"i   Note without fix\n", "info"},
               FOOT}));
}

// A finding whose title already begins with its section's name gets it once in the attention
// list, not "Data quality:  Data quality: ...".
TEST(HealthPageText, ASectionNamedByItsTitleIsSaidOnce) {
  // The second title starts with the section's name but has no colon after it, so it still gets
  // the prefix.
  const auto rep = report("warn", {finding("Data quality", "warn", "Data quality: 605 exchange record(s) to check"),
                                   finding("Data quality", "warn", "Data quality notes")});
  const P pieces = render_health(rep, false);
  // Four pieces come before the findings: title, subtitle, result and "Needs attention". The size
  // check stops the test before indexes 4 and 5 could run past the end.
  ASSERT_GE(pieces.size(), 6u);
  EXPECT_EQ(pieces[4], (Piece{"!   Data quality: 605 exchange record(s) to check\n", "warn"}));
  EXPECT_EQ(pieces[5], (Piece{"!   Data quality:  Data quality notes\n", "warn"}));
}

TEST(HealthPageText, NoAttentionBlockWithoutProblemsAndTheDaysOfOneOrThirty) {
  std::vector<std::int64_t> thirty;
  // Days are yyyymmdd integers: 20261100 + 1 is 20261101 and 20261100 + 30 is 20261130, the whole
  // of November.
  for (int d = 1; d <= 30; ++d) thirty.push_back(20261100 + d);
  auto rep = report("ok", {finding("NSE", "ok", "A"), finding("BSE", "ok", "B"), finding("NSE vs BSE", "ok", "C")},
                    {{"NSE", {{"last_day", 20261130}, {"new_days", thirty}}},
                     {"BSE", {{"last_day", 20261217}, {"new_days", {20261217}}}}});
  rep["headline"] = "All 3 checks passed";
  // Thirty days show as first, last and count; a single day shows as one date with no count. The
  // setting is on here, but the report is not full, so the plain title stays.
  EXPECT_EQ(render_health(rep, true),
            (P{HEAD,
               SUB,
               {" \u2714  All 3 checks passed \n", "res_ok"},
               {"NSE   -   data up to 30-11-2026; days checked 01-11-2026 to 30-11-2026 (30)\n", "sec"},
               {"\u2714   A\n", "ok"},
               {"BSE   -   data up to 17-12-2026; days checked 17-12-2026\n", "sec"},
               {"\u2714   B\n", "ok"},
               {"NSE vs BSE\n", "sec"},
               {"\u2714   C\n", "ok"},
               FOOT}));
}

TEST(HealthPageText, FullReportSuffixOnlyWhenTheReportIsFullAndTheSettingIsOn) {
  auto rep = report("warn", {finding("General", "warn", "W")});
  const std::string full_title = "Health status  -  FULL REPORT (Ctrl+click Health status for the normal one)\n";
  // All four combinations run, and just true with true may change the title. The result line must
  // stay the same in each.
  for (const bool full : {false, true})
    for (const bool setting : {false, true}) {
      rep["full"] = full;
      const auto pieces = render_health(rep, setting);
      EXPECT_EQ(pieces[0], (Piece{full && setting ? full_title : "Health status\n", "title"})) << full << setting;
      EXPECT_EQ(pieces[2], (Piece{" !  1 problem, 1 warning  \u00b7  3 checks passed \n", "res_warn"}));
    }
}

// A report that could not be saved (no data folder to save it in, a full disk) has no file:
// its footer does not send the user to the health folder for it.
TEST(HealthPageText, TheFooterSaysWhetherTheReportIsInTheHealthFolder) {
  auto rep = report("fail", {finding("General", "fail", "Data folder /media/usb/Daybook cannot be found")});
  EXPECT_EQ(render_health(rep, false).back(), FOOT);
  // The null entry is a marker for removing the key, and the second pass puts the key back as an
  // empty string. Both must give the same footer.
  for (const ordered_json& none : {ordered_json(), ordered_json("")}) {
    if (none.is_null()) rep.erase("file");
    else rep["file"] = none;
    EXPECT_EQ(render_health(rep, false).back(),
              (Piece{"\nThis report could not be saved in the health folder. 'Send report' e-mails it to Corvantis; "
                     "or paste it (Copy report) into a chat with your support person.\n",
                     "sub"}))
        << none;
  }
}

TEST(HealthPageText, RecordsThisProgramNeverMakesAreRefused) {
  // The items are empty, so the day-first time is what must cause the throw, in the page and in
  // the health line alike.
  auto bad_time = report("ok", {});
  bad_time["created"] = "17-12-2026 19:45";
  EXPECT_THROW(render_health(bad_time, false), std::invalid_argument);
  EXPECT_THROW(health_line(bad_time), std::invalid_argument);
  EXPECT_THROW(render_health(report("ok", {finding("NSE", "severe", "x")}), false), std::invalid_argument);
  // "info" is accepted as a finding's level but not as the result of a whole report.
  EXPECT_THROW(render_health(report("info", {}), false), std::invalid_argument);
}

TEST(HealthPageText, HealthLine) {
  // A default-made report and an empty object both count as not checked yet, so neither may throw
  // for its missing keys.
  EXPECT_EQ(health_line(HealthReport()), (HealthLine{"Health: not checked yet - click Health status", "#555555"}));
  EXPECT_EQ(health_line(HealthReport::object()),
            (HealthLine{"Health: not checked yet - click Health status", "#555555"}));
  // The text after "Health: " is the same for all three results; the result changes the mark and
  // the colour.
  const std::string tail =
      "1 problem, 1 warning  \u00b7  3 checks passed   (checked 17-12-2026 19:45 - click for details)";
  EXPECT_EQ(health_line(report("ok", {})), (HealthLine{"\u2714 Health: " + tail, "#1e7a46"}));
  EXPECT_EQ(health_line(report("warn", {})), (HealthLine{"! Health: " + tail, "#a05f00"}));
  EXPECT_EQ(health_line(report("fail", {})), (HealthLine{"\u2716 Health: " + tail, "#c00000"}));
}

}  // namespace
}  // namespace kestrix::gui
