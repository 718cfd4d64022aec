// The Log tab's summary of a run result and the progress area's rules (no display needed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/gui/progress.hpp"
#include "app/gui/run.hpp"
#include "kestrix/store/config.hpp"

namespace kestrix::gui {
namespace {

using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// Hand-made run results go through summary_lines and the whole list of lines is compared, so an
// extra line, a missing one or another order fails as much as a wrong word. The progress area is
// checked the same way: maps of entries go to bar_value, progress_status and clock_parts, and bare
// messages to progress_key. symbols and joined belong together: the first makes the names S1 to Sn
// as the result carries them, the second the same names as the Log tab prints them. Nothing is
// shared between the tests, and the time is passed in as a number, so they can run in any order.
Json symbols(int n) {
  Json out = Json::array();
  for (int i = 1; i <= n; ++i) out.push_back("S" + std::to_string(i));
  return out;
}

// The first name gets no comma before it: joined(3) is "S1, S2, S3". A list that is cut short is
// expected as joined of the number named, followed by the count of the rest.
std::string joined(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i > 1 ? ", S" : "S") + std::to_string(i);
  return out;
}

// A result holds just the keys its case is about. A missing count is expected as 0, a missing or
// zero last day as "-", and a missing section gives no line at all.
TEST(RunSummary, LinesOfEachResult) {
  // name is there for the failure message alone; result goes in, and lines is what has to come
  // out, in this order.
  struct Case {
    const char* name;
    Json result;
    Lines lines;
  };
  // Two limits are traced here. Of 12 locked names 10 are printed and "2 more" counted; of 60
  // changed names 50 are printed and "10 more" counted, while a list of exactly 50 ends without a
  // count. refused is a part of not_written and is taken off it: 3 not written with 1 refused
  // gives a line for 2 files and one for 1 file, and 1200 with 1200 refused leaves the second line
  // alone. ordered_json keeps the keys as written, which is why zero_volume is expected before
  // fixed_range.
  const std::vector<Case> cases = {
      {"no last day", {{"exchange", "NSE"}, {"new_days", 0}, {"symbols", 5}, {"gaps", 1}},
       {"NSE finished. New days: 0, symbols exported: 5, price jumps to review: 1, last trading day -"}},
      {"missing counts and a zero day", {{"exchange", "BSE"}, {"last_day", 0}},
       {"BSE finished. New days: 0, symbols exported: 0, price jumps to review: 0, last trading day -"}},
      {"skipped, later lines still follow",
       {{"exchange", "BSE"}, {"skipped", true}, {"last_day", 20251212}, {"locked", symbols(12)}},
       {"BSE finished. Nothing new - data and exports up to date (last trading day 12-12-2025).",
        "BSE: some output was open in another program (usually MetaStock) and was skipped: " + joined(10) +
            " and 2 more. Close it and click Re-export only."}},
      {"BSE index rows", {{"exchange", "BSE"}, {"new_days", 2}, {"last_day", 20250107},
                          {"indices", {{"days", 0}, {"rows", 4321}, {"lists", Json::object()}}}},
       {"BSE finished. New days: 2, symbols exported: 0, price jumps to review: 0, last trading day 07-01-2025",
        "BSE indices: 4,321 new rows, 0 watchlists"}},
      {"NSE index days", {{"exchange", "NSE"}, {"new_days", 3}, {"symbols", 1800}, {"last_day", 20250107},
                          {"indices", {{"days", 3}}}},
       {"NSE finished. New days: 3, symbols exported: 1800, price jumps to review: 0, last trading day 07-01-2025",
        "NSE indices: 3 new days, 0 watchlists"}},
      {"watchlists counted", {{"exchange", "NSE"}, {"skipped", true},
                              {"indices", {{"days", 0}, {"lists", {{"Nifty 50", 50}, {"Nifty Bank", 12}}}}}},
       {"NSE finished. Nothing new - data and exports up to date (last trading day -).",
        "NSE indices: 0 new days, 2 watchlists"}},
      {"changed lists fifty and the rest as a count", {{"exchange", "NSE"}, {"skipped", true}, {"changed", symbols(60)}},
       {"NSE finished. Nothing new - data and exports up to date (last trading day -).",
        "NSE split/bonus since last export (re-import these in your charting software): " + joined(50) +
            " and 10 more"}},
      // Exactly as many as are named: nothing more to tell.
      {"days added apart from splits", {{"exchange", "NSE"}, {"skipped", true}, {"changed", Json::array()},
                                        {"days_added", symbols(50)}},
       {"NSE finished. Nothing new - data and exports up to date (last trading day -).",
        "NSE stocks rewritten in full because days were added to their history (re-import these in your "
        "charting software): " +
            joined(50)}},
      {"quality in map order, BSE folder",
       {{"exchange", "BSE"}, {"skipped", true}, {"quality", {{"zero_volume", 3}, {"fixed_range", 12}}}},
       {"BSE finished. Nothing new - data and exports up to date (last trading day -).",
        "BSE quality: zero_volume 3, fixed_range 12 (fixes apply to exported files; see "
        "review/BSE/quality_report.csv)"}},
      {"quality of NSE, empty quality of none", {{"exchange", "NSE"}, {"skipped", true},
                                                 {"quality", {{"fixed_range", 12}}}},
       {"NSE finished. Nothing new - data and exports up to date (last trading day -).",
        "NSE quality: fixed_range 12 (fixes apply to exported files; see review/quality_report.csv)"}},
      {"moved, its error, low space, history",
       {{"exchange", "BSE"}, {"skipped", true}, {"moved", true}, {"moved_error", "Access denied"},
        {"safety", "low_space"}, {"quality", Json::object()},
        {"history", {{"stocks", 12}, {"rows", 34567}, {"mismatched", 2}}}},
       {"BSE finished. Nothing new - data and exports up to date (last trading day -).",
        "BSE: export folders reorganised (moved, nothing re-downloaded): exports/BSE/Stocks/<program>, "
        "exports/BSE/Indices/<program>, exports/BSE/Watchlists. Point MetaStock, AmiBroker and NinjaTrader at the "
        "new folders once.",
        "BSE: Access denied",
        "WARNING BSE: the data drive is almost full (under 1 GB free). Free some space or move the data folder to "
        "a bigger drive - a full disk can damage the database.",
        "BSE older history: 12 stocks, 34,567 days added; 2 not used (see review/BSE/old_history_not_used.csv)"}},
      {"files not written, and none",
       {{"exchange", "NSE"}, {"new_days", 1}, {"symbols", 2634}, {"last_day", 20250829}, {"not_written", 2634}},
       {"NSE finished. New days: 1, symbols exported: 2634, price jumps to review: 0, last trading day 29-08-2025",
        "Problem: NSE: 2,634 file(s) could not be written (the log says which and why); they are written on the next "
        "run."}},
      // Files with something that is no file in their place wait for it to go, not for the next run.
      {"one pipe in a file's place, and two other files",
       {{"exchange", "NSE"}, {"new_days", 1}, {"symbols", 5}, {"last_day", 20250829}, {"not_written", 3},
        {"refused", 1}},
       {"NSE finished. New days: 1, symbols exported: 5, price jumps to review: 0, last trading day 29-08-2025",
        "Problem: NSE: 2 file(s) could not be written (the log says which and why); they are written on the next "
        "run.",
        "Problem: NSE: 1 file could not be written: a named pipe or a device stands in its place (the log names "
        "it); the file is written once the pipe or device is removed."}},
      {"pipes alone",
       {{"exchange", "NSE"}, {"new_days", 1}, {"symbols", 5}, {"last_day", 20250829}, {"not_written", 1200},
        {"refused", 1200}},
       {"NSE finished. New days: 1, symbols exported: 5, price jumps to review: 0, last trading day 29-08-2025",
        "Problem: NSE: 1,200 files could not be written: a named pipe or a device stands in the place of each (the "
        "log names them); each file is written once its pipe or device is removed."}},
      {"the weekly backup not made",
       {{"exchange", "NSE"}, {"skipped", true}, {"last_day", 20250829}, {"safety", "backup_failed"}},
       {"NSE finished. Nothing new - data and exports up to date (last trading day 29-08-2025).",
        "Problem: NSE: the weekly backup of the database could not be made (the log says why); it is made at the "
        "next update once that is put right."}},
      {"a damaged database no backup restored",
       {{"exchange", "BSE"}, {"skipped", true}, {"last_day", 20250829}, {"safety", "damaged"}},
       {"BSE finished. Nothing new - data and exports up to date (last trading day 29-08-2025).",
        "Problem: BSE: the database is damaged and no backup could restore it; this update went on with it as it "
        "is."}},
      {"export folders away, read-only and missing on a drive of no identity",
       {{"exchange", "NSE"}, {"new_days", 1}, {"symbols", 5}, {"last_day", 20250829},
        {"lost_folders", {"/media/u/D/CSV"}}, {"read_only_folders", {"/media/u/R/MS"}},
        {"unknown_drive_folders", {"/media/u/F/NT8"}}},
       {"NSE finished. New days: 1, symbols exported: 5, price jumps to review: 0, last trading day 29-08-2025",
        "Problem: NSE: " + config::lost_export_folder_message("/media/u/D/CSV") +
            ". Its files are brought up to date once it is back.",
        "Problem: NSE: " + config::unknown_export_folder_message("/media/u/F/NT8") +
            ". Its files are brought up to date once the folder is there.",
        "Problem: NSE: " + config::read_only_export_folder_message("/media/u/R/MS") +
            ". Its files are brought up to date once it can be written again."}},
      {"files the disk did not take",
       {{"exchange", "NSE"}, {"new_days", 1}, {"symbols", 5}, {"last_day", 20250829},
        {"not_saved", "/media/u/D/exports/NSE/Stocks/CSV"}},
       {"NSE finished. New days: 1, symbols exported: 5, price jumps to review: 0, last trading day 29-08-2025",
        "Problem: NSE: the exported files could not be saved to the disk (/media/u/D/exports/NSE/Stocks/CSV; the log "
        "says why); they are written again on the next run."}},
      {"no file left unwritten", {{"exchange", "BSE"}, {"skipped", true}, {"not_written", 0}},
       {"BSE finished. Nothing new - data and exports up to date (last trading day -)."}},
      {"restored, history without mismatches, no exchange",
       {{"skipped", true}, {"safety", "restored"}, {"history", {{"stocks", 4}, {"rows", 900}, {"mismatched", 0}}}},
       {" finished. Nothing new - data and exports up to date (last trading day -).",
        ": database problem found and repaired from backup.", " older history: 4 stocks, 900 days added"}},
  };
  for (const auto& c : cases) {
    // The trace adds the case's name to a failure; without it the message would point at the same
    // line for each row of the table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary_lines(c.result), c.lines);
  }
}

// last is a time in seconds on the same scale as the now given to clock_parts. Its default of 0
// suits the bar and status checks, which pass no time. An entry meant for the clock needs a real
// value: with now at 1000, a last of 0 would read as 1000 seconds of silence.
ProgressEntry entry(const std::string& msg, long long i, long long n, double last = 0, std::string left = "",
                    bool done = false) {
  ProgressEntry e;
  e.msg = msg;
  e.i = i;
  e.n = n;
  e.last = last;
  e.left = std::move(left);
  e.done = done;
  return e;
}

// The bar runs from 0 to 1000, so 20 of 100 is 200. Each entry with more than one step weighs the
// same, however many steps it has.
TEST(ProgressRules, BarIsThePlainAverageOfStepsLargerThanOne) {
  struct Case {
    ProgressMap per_x;
    int value;
  };
  std::vector<Case> cases;
  // With no entries there is nothing to average; the bar stands at 0 and no division by zero may
  // happen.
  cases.push_back({{}, 0});
  cases.push_back({{{"NSE", entry("NSE: a", 20, 100)}}, 200});
  // 50/100 is 0.5 and 1/4 is 0.25; their average 0.375 gives 375. Adding up the steps instead
  // would give 51/104, about 490, so this row tells the two ways apart.
  cases.push_back({{{"NSE", entry("NSE: a", 50, 100)}, {"BSE", entry("BSE: b", 1, 4)}}, 375});
  // An entry with n = 0 has no known length. It is left out of the sum and of the number divided
  // by: 30/60 alone gives 500, where counting NSE as zero would give 250.
  cases.push_back({{{"NSE", entry("NSE: a", 0, 0)}, {"BSE", entry("BSE: b", 30, 60)}}, 500});
  // A single step is left out as well, so n = 1 is the edge of the rule: the result is again 500
  // and not 250.
  cases.push_back({{{"NSE", entry("NSE: a", 0, 1)}, {"BSE", entry("BSE: b", 30, 60)}}, 500});
  // Entries exist but none of them counts, which has to end at 0 just like the empty map.
  cases.push_back({{{"NSE", entry("NSE: a", 0, 0)}, {"BSE", entry("BSE: b", 0, 0)}}, 0});
  cases.push_back({{{"NSE", entry("NSE: a", 2, 3)}}, 666});  // the fraction is dropped
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // These rows have no names, so a failure is told by its index, counted from 0.
    SCOPED_TRACE(i);
    EXPECT_EQ(bar_value(cases[i].per_x), cases[i].value);
  }
  // The entries are written as NSE, BSE, "-" but expected as "-", BSE, NSE: the status shows one
  // message per line in key order, and "-" sorts before the letters. The step counts play no part
  // in this text.
  const ProgressMap both{{"NSE", entry("NSE: a", 50, 100)}, {"BSE", entry("BSE: b", 1, 4)},
                         {"-", entry("Preparing", 0, 0)}};
  EXPECT_EQ(progress_status(both), "Preparing\nBSE: b\nNSE: a");
  // The key is the exchange in capitals before the colon; a blank after the colon is not needed.
  // Without a colon, or in small letters, the message falls under "-", the key for messages of no
  // exchange.
  EXPECT_EQ(progress_key("NSE: Downloaded"), "NSE");
  EXPECT_EQ(progress_key("BSE:x"), "BSE");
  EXPECT_EQ(progress_key("NSE Downloaded"), "-");
  EXPECT_EQ(progress_key("nse: x"), "-");
}

TEST(ProgressRules, ClockPartsPerExchange) {
  // A fixed time instead of the real clock makes each age exact: now - 20.5 is an age of 20.5
  // seconds on every run.
  const double now = 1000;
  struct Case {
    const char* name;
    ProgressMap per_x;
    std::string parts;
  };
  // An age above 20 seconds replaces the time left with the "same step" text; at exactly 20 the
  // time left still shows. Seconds are cut, not rounded: 20.5 prints as 20 and 45.9 as 45. The
  // weekly backup has its own text, which wins although 45.9 is past the limit. A done entry gives
  // nothing even after 60 seconds, and neither does a recent one with no time left to show. Such
  // empty parts leave no separator behind, and the others are joined in key order, with "-" first.
  const std::vector<Case> cases = {
      {"silent step", {{"NSE", entry("NSE: Downloaded 3 days", 3, 10, now - 20.5, "about 3 min left")}},
       "NSE: same step for 20 s (see the log)"},
      {"exactly twenty seconds shows the time left",
       {{"NSE", entry("NSE: Downloaded 3 days", 3, 10, now - 20, "about 3 min left (done around 19:52)")}},
       "NSE: about 3 min left (done around 19:52)"},
      {"weekly backup", {{"NSE", entry("NSE: Weekly database check and backup\u2026", 0, 0, now - 45.9)}},
       "NSE: weekly backup, 45 s (once a week, nothing is downloaded meanwhile)"},
      {"done and empty entries give nothing",
       {{"NSE", entry("NSE: x", 1, 2, now - 60, "", true)}, {"BSE", entry("BSE: y", 1, 2, now - 1)}}, ""},
      {"joined in key order",
       {{"NSE", entry("NSE: x", 1, 2, now - 1, "less than a minute left (done around 10:00)")},
        {"-", entry("other", 0, 0, now - 30)},
        {"BSE", entry("BSE: y", 1, 2, now - 21)}},
       "-: same step for 30 s (see the log)  \u00b7  BSE: same step for 21 s (see the log)  \u00b7  NSE: less than "
       "a minute left (done around 10:00)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // now is passed in rather than read inside, so the age of an entry depends on the case alone.
    EXPECT_EQ(clock_parts(c.per_x, now), c.parts);
  }
}

}  // namespace
}  // namespace kestrix::gui
