/*
 * Tests the comparison of exported stock files with a fresh rebuild from the database, from the
 * small decisions up to the whole check. The first tests call the planning function and the two
 * file comparisons directly, giving them small hand-made files or bars and pinning the exact
 * message. The later ones fill a test database, run the real export, alter chosen files and then
 * call check_rebuild. They read its outcome in four places: the returned stamp, the findings in
 * rep, the rows and the JSON list of stocks to write again. That flow needs its order, since bars
 * must be committed before the export and files can be altered only after it.
 */
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accuracy/accuracy_fixture.hpp"
#include "kestrix/exporters/ascii.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"
#include "support/fault_disk.hpp"

namespace kestrix::accuracy::testing {
namespace {

namespace fs = std::filesystem;
namespace ascii = exporters::ascii;
using kestrix::testing::read_file;
using Strings = std::vector<std::string>;

// ---- Kind and size ---------------------------------------------------------------------------

TEST(RebuildPlanTest, KindAndSize) {
  // The two values of want are whether the big check is due and how many stocks to sample.
  struct Case {
    const char* stamp;
    int sample;
    RebuildPlan want;
  };
  const std::int64_t today = 20240301;
  // An empty stamp or one at least 7 days old makes the check big, 60 stocks instead of 10. 2024
  // is a leap year, so 24 February to 1 March is 6 days and 23 February gives 7. A setting below
  // 10 is itself the size for both kinds (5 stays 5), while 10 already allows the full 60. A
  // negative setting counts as 0.
  for (const auto& c : std::vector<Case>{
           {"", 25, {true, 60}},
           {"2024-02-24", 25, {false, 10}},  // 6 days old
           {"2024-02-23", 25, {true, 60}},   // 7 days old
           {"2024-03-05", 25, {false, 10}},  // a stamp after today
           {"", 5, {true, 5}},
           {"2024-02-24", 5, {false, 5}},
           {"", 10, {true, 60}},
           {"", 0, {true, 0}},
           {"2024-02-24", -4, {false, 0}},
       })
    EXPECT_EQ(rebuild_plan(c.stamp, today, c.sample), c.want) << c.stamp << " " << c.sample;
  // Day first, a day the calendar lacks, no dashes, and plain words: each must throw and not pass
  // as an empty stamp, which would quietly start a big check.
  for (const char* bad : {"01-03-2024", "2024-02-30", "20240224", "last week"})
    EXPECT_THROW(rebuild_plan(bad, today, 25), std::invalid_argument) << bad;
}

// ---- Text comparison -------------------------------------------------------------------------

class TextDiffers : public ::testing::Test {
 protected:
  // Each call writes both files again, so cases do not affect each other. The first argument is
  // the rebuilt text, the second the exported one.
  std::string differs(const std::string& want, const std::string& have) {
    util::write_file_atomic(tmp / "want.csv", want);
    util::write_file_atomic(tmp / "have.csv", have);
    return _text_differs(tmp / "want.csv", tmp / "have.csv");
  }
  kestrix::testing::TempDir tmp;
};

// n numbered lines, each ending in LF.
std::string numbered(int n, const std::string& prefix = "2024,") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST_F(TextDiffers, Cases) {
  const std::string want = "Date,Close\n20240112,100\n20240115,101\n";
  struct Case {
    std::string have, expected;
  };
  const std::vector<Case> cases{
      {want, ""},
      {"Date,Close\n20240112,100\n20240115,102\n",
       "line 3 differs: '20240115,102' should be '20240115,101'"},
      {"date,close\n20240112,100\n20240115,101\n", "line 1 differs: 'date,close' should be 'Date,Close'"},
      {"Date,Close\r\n20240112,100\r\n20240115,101\r\n", "line endings differ"},
      {"Date,Close\n20240112,100\n20240115,101", "line endings differ"},
      {"Date,Close\r20240112,100\r20240115,101\r", "line endings differ"},  // a lone CR is a break
      {"Date,Close\n20240112,100\n", "2 lines in the file, 3 expected"},
      {"Date,Close\n20240112,100\n20240115,101\n20240115,101\n", "4 lines in the file, 3 expected"},
      {"Date,Close\n\xff\xfe,100\n", "line 2 differs: '\xEF\xBF\xBD\xEF\xBF\xBD,100' should be '20240112,100'"},
      {"Date,Close\x0c\n20240112,100\n20240115,101\n",  // a form feed is no break here
       "line 1 differs: 'Date,Close\x0c' should be 'Date,Close'"},
  };
  // The altered text is the failure message, as the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(differs(want, c.have), c.expected) << c.have;
}

TEST_F(TextDiffers, LongFilesLongLinesAndMissingFiles) {
  // Counts in the message carry a thousands separator, while the line number in the next case
  // (1235) does not.
  EXPECT_EQ(differs(numbered(2500), numbered(2500) + "2024,2500\n"), "2,501 lines in the file, 2,500 expected");
  std::string have = numbered(2500);
  // The line end belongs to the searched text, so that only the whole line matches. The 10 is its
  // length: 9 characters and the LF.
  have.replace(have.find("2024,1235\n"), 10, "2024,x\n");
  EXPECT_EQ(differs(numbered(2500), have), "line 1235 differs: '2024,x' should be '2024,1235'");

  // The two lines differ only in their 80th character, while the message quotes 60. Both quotes
  // therefore look alike, which proves that whole lines are compared and only the display is cut.
  const std::string a80(80, 'a'), b79 = std::string(79, 'a') + "b";
  EXPECT_EQ(differs(b79 + "\n", a80 + "\n"),
            "line 1 differs: '" + std::string(60, 'a') + "' should be '" + std::string(60, 'a') + "'");
  // Cut by characters, not bytes.
  const std::string rupee = "\xE2\x82\xB9";  // U+20B9
  // 70 characters of 3 bytes each make 210 bytes. The quote must keep 60 characters, or 180 bytes;
  // a cut at 60 bytes would leave only 20 characters.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += rupee;
  std::string wide60;
  for (int i = 0; i < 60; ++i) wide60 += rupee;
  EXPECT_EQ(differs("x\n", wide + "\n"), "line 1 differs: '" + wide60 + "' should be 'x'");

  fs::remove(tmp / "have.csv");
  EXPECT_EQ(_text_differs(tmp / "want.csv", tmp / "have.csv"), "file missing");
}

// ---- MetaStock comparison --------------------------------------------------------------------

namespace ms = exporters::metastock;

// n bars on consecutive days from 2024-01-15 (day numbers, not trading days), all at close.
bars::Bars days_at(std::size_t n, double close, std::int64_t first = 20240115) {
  std::vector<std::int64_t> d, v;
  std::vector<double> c;
  for (std::size_t i = 0; i < n; ++i) {
    // Each day is counted from the one before by calendar, so long series cross month ends
    // correctly: 20240131 is followed by 20240201.
    d.push_back(i == 0 ? first : util::add_days(d.back(), 1));
    c.push_back(close);
    v.push_back(1000);
  }
  return bars::Bars{d, c, c, c, c, v};
}

// Returns a copy of b in which all four price columns hold the changed closes, so the given day
// differs in every price and not just in the close. The position must lie within the bars, as it
// is not checked.
bars::Bars with_close(const bars::Bars& b, std::size_t at, double close) {
  std::vector<double> c = b.c.to_vector();
  c[at] = close;
  return bars::Bars{b.d, c, c, c, c, b.v};
}

// Sets one hand-made MetaStock data file against bars given in memory, without running an export.
class MsDiffers : public AccuracyDb {
 protected:
  // The stock "ABC" as F7 of folder 01_A-Z, its data file holding file_bars.
  std::string differs(const bars::Bars& file_bars, const bars::Bars& rebuilt) {
    // Writes over the file of the call before. The index entry stays the same, so its two dates do
    // not follow the bars written here.
    ms::write_data_file(ms::_data_path(folder, 7), file_bars);
    return acc()._ms_differs(idx, "ABC", rebuilt);
  }
  // Must stay above idx, which copies this path: members are initialised in the order they are
  // declared.
  fs::path folder = tmp / "01_A-Z";
  health::MsIndex idx{{"ABC", {folder, Json::array({7, "ABC LTD", 20240115, 20240116})}}};
  void SetUp() override { fs::create_directories(folder); }
};

// The number of days is compared before dates and prices, so a file with too many or too few days
// gets the count message alone.
TEST_F(MsDiffers, Cases) {
  const bars::Bars b1000 = days_at(1000, 100);
  EXPECT_EQ(differs(b1000, b1000), "");
  EXPECT_EQ(differs(days_at(1002, 100), b1000), "1,002 days in the file, 1,000 expected");
  // Past the records read for the comparison the file is counted whole.
  EXPECT_EQ(differs(days_at(1010, 100), b1000), "1,010 days in the file, 1,000 expected");
  // The count must also be exact when the file is far longer than the rebuild, here 3,555 days
  // against 24.
  EXPECT_EQ(differs(days_at(3555, 100), days_at(24, 100)), "3,555 days in the file, 24 expected");
  EXPECT_EQ(differs(days_at(999, 100), b1000), "999 days in the file, 1,000 expected");

  const bars::Bars two = days_at(2, 100, 20240115);
  // Both days are shifted by one, and the message names the first pair that disagrees, with the
  // file's date in front.
  EXPECT_EQ(differs(days_at(2, 100, 20240114), two), "date 14-01-2024 where 15-01-2024 expected");
  // A close may be off by a small amount that grows with the price. At 100, a gap of 0.04 passes
  // and 0.06 does not; at 5, 0.005 still passes and 0.006 does not.
  EXPECT_EQ(differs(with_close(two, 1, 100.04), two), "");
  EXPECT_EQ(differs(with_close(two, 1, 100.06), two), "16-01-2024 close 100.06, expected 100");
  const bars::Bars five = days_at(2, 5);
  EXPECT_EQ(differs(with_close(five, 0, 5.005), five), "");
  EXPECT_EQ(differs(with_close(five, 0, 5.006), five), "15-01-2024 close 5.006, expected 5");

  // A stock without an index entry and a stock whose data file is gone get different messages. The
  // index still lists ABC after its file is removed.
  EXPECT_EQ(acc()._ms_differs(idx, "XYZ", two), "not in MetaStock");
  fs::remove(ms::_data_path(folder, 7));
  EXPECT_EQ(acc()._ms_differs(idx, "ABC", two), "MetaStock file missing");
}

// These faults leave the comparison as exceptions, not as a difference text. DamagedFile stands
// for content that makes no sense and system_error for a failed read, so a caller can tell the two
// apart.
TEST_F(MsDiffers, ADamagedOrUnreadableFilePassesOn) {
  const bars::Bars two = days_at(2, 100);
  const fs::path f = ms::_data_path(folder, 7);
  util::write_file_atomic(f, "\x00\x00\x03");  // shorter than a header
  EXPECT_THROW(acc()._ms_differs(idx, "ABC", two), ms::DamagedFile);
  ms::write_data_file(f, two);
  std::string bytes = read_file(f);
  // The header takes 28 bytes and the date is the first 4-byte field of a record, so this is the
  // last byte of the first record's date.
  bytes[28 + 3] = 1;  // the first record's date has no value
  util::write_file_atomic(f, bytes);
  EXPECT_THROW(acc()._ms_differs(idx, "ABC", two), ms::DamagedFile);
  fs::remove(f);
  fs::create_directories(f);  // exists, but cannot be read
  EXPECT_THROW(acc()._ms_differs(idx, "ABC", two), std::system_error);
}

// ---- The check over exported folders ---------------------------------------------------------

class RebuildCheck : public AccuracyDb {
 protected:
  void SetUp() override {
    // Saved before setenv, since the old value is gone afterwards. Pointing TMPDIR at an empty
    // folder of its own lets no_temp_folder_left see whatever the check leaves behind.
    env.save("TMPDIR");
    fs::create_directories(tmp / "tmp");
    setenv("TMPDIR", (tmp / "tmp").c_str(), 1);
    // Switches three formats on and all others off, which is where the "3 program(s)" in the
    // expected titles comes from. A test that wants other formats must change this before it calls
    // exported.
    for (auto& [key, on] : s.exports) on = key == "csv" || key == "amibroker" || key == "corvtool";
  }

  // Zero padding makes the names sort in number order, which the expected lists rely on: S002
  // comes before S010.
  static std::string stock(int i) { return fmt::format("S{:03}", i); }

  // n stocks over three days with a 1:1 bonus of S001 on the last, exported by the export
  // run; the context then knows the export's display symbols.
  void exported(int n) {
    // Every stock gets its own prices, so mixed-up files would show. S001 has 52 and 53 on the
    // last day where the pattern would give 105 and 106, which fits the action factor of 0.5
    // below. The rebuild must therefore adjust history just as the export does.
    for (int i = 0; i < n; ++i) {
      bar(stock(i), 20240110, 100 + i, 101 + i);
      bar(stock(i), 20240111, 102 + i, 103 + i);
      bar(stock(i), 20240112, i == 1 ? 52 : 104 + i, i == 1 ? 53 : 105 + i);
    }
    action(stock(1), 20240112, 0.5);
    for (auto d : {20240110, 20240111, 20240112}) day(d);
    commit();
    pipeline::Runner exporter(s, nullptr, nullptr, nullptr, "NSE");  // the health check only reads
    exporter.export_(true);
    exporter.close();
    ctx().display = ctx()._display();
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_EQ(ctx().display.size(), static_cast<std::size_t>(n));
  }
  Strings fmts() const {
    Strings out;
    for (const auto& [key, on] : s.exports)
      if (on) out.push_back(key);
    return out;
  }
  fs::path csv(int i) { return ascii::csv_path(ctx().p.export_dir("csv"), stock(i)); }
  fs::path ami(int i) { return ascii::amibroker_path(ctx().p.export_dir("amibroker"), stock(i)); }
  // Replaces the first occurrence of from in the file.
  void edit(const fs::path& f, const std::string& from, const std::string& to) {
    std::string text = read_file(f);
    const auto at = text.find(from);
    // Without this, a text that is not found would leave the file as it was, and the test would
    // fail later for an unclear reason.
    ASSERT_NE(at, std::string::npos) << f << " has no " << from;
    text.replace(at, from.size(), to);
    util::write_file_atomic(f, text);
  }
  // Breaks the newest line of the CSV files of the first k stocks.
  void break_csv(int k) {
    for (int i = 0; i < k; ++i) {
      std::string text = read_file(csv(i));
      // Searching back from the second-last character skips the line end that closes the file and
      // finds the one before the last line. The 9 thus lands at the start of that line, and the
      // number of lines stays the same.
      text.insert(text.rfind('\n', text.size() - 2) + 1, "9");
      util::write_file_atomic(csv(i), text);
    }
  }
  // Names the stocks that are to be written again in full, with "*" standing for all of them.
  fs::path list() const { return tmp / "health" / "rebuild_NSE.json"; }
  bool no_temp_folder_left() const { return fs::is_empty(tmp / "tmp"); }

  kestrix::testing::EnvGuard env;
};

// No stamp is set, so this is a big check. It returns today as the new stamp, and its sample of up
// to 60 takes in all 3 stocks. Agreement writes one ok finding, but neither rows nor a list.
TEST_F(RebuildCheck, ExportedFilesAgreeAndABigCheckSetsTheStamp) {
  exported(3);
  ExchangeAccuracy& a = acc();
  EXPECT_EQ(a.check_rebuild(fmts()), "2024-03-01");
  EXPECT_EQ(titles(), Strings{"ok Rebuild check: files are exactly what a fresh rebuild makes (3 random stock(s) x 3 "
                              "program(s), every day of history)"});
  EXPECT_TRUE(a.rows.empty());
  EXPECT_FALSE(fs::exists(list()));
  EXPECT_TRUE(no_temp_folder_left());
}

TEST_F(RebuildCheck, EveryFormatOfTheExportRunAgreesUntilAFileDrifts) {
  for (auto& [key, on] : s.exports) on = true;
  exported(3);
  ExchangeAccuracy& a = acc();
  EXPECT_EQ(a.check_rebuild(fmts()), "2024-03-01");
  EXPECT_EQ(titles(), Strings{"ok Rebuild check: files are exactly what a fresh rebuild makes (3 random stock(s) x 5 "
                              "program(s), every day of history)"});

  // A day written twice in the NinjaTrader 8 file, a MetaStock file gone.
  const auto nt = ctx()._nt();
  const fs::path nt_file = nt->exp.path(stock(2));
  std::string text = read_file(nt_file);
  // Appends a copy of the last line. This format has no header line, so three days are 3 lines and
  // the copy makes 4.
  util::write_file_atomic(nt_file, text + text.substr(text.rfind('\n', text.size() - 2) + 1));
  const auto idx = ctx()._ms_index();
  fs::remove(ms::_data_path(idx.at(stock(0)).folder, idx.at(stock(0)).fno()));
  a.check_rebuild(fmts());
  // The finding of the first check is still in rep, so the newest one is read from the back. Its
  // title counts stocks, not files.
  EXPECT_EQ(rep.items().back().title,
            "Rebuild check: 2 stock file(s) differ from a fresh rebuild (3 random stock(s) x 5 program(s), every day "
            "of history)");
  Strings entries = util::split(rep.items().back().detail, "; ");
  // The stocks are drawn at random, so the order of the entries is not relied on.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (Strings{"MetaStock S000: MetaStock file missing",
                              "NinjaTrader 8 S002: 4 lines in the file, 3 expected"}));
}

// A damaged MetaStock file is a difference named with its path and what is wrong, as the other
// checks name it; the rebuild list makes the next update write it whole, which the fix says.
TEST_F(RebuildCheck, ADamagedMetaStockFileIsNamedWithItsPathAndTheFix) {
  for (auto& [key, on] : s.exports) on = key == "metastock" || key == "csv";
  exported(25);
  const auto idx = ctx()._ms_index();
  const fs::path file = ms::_data_path(idx.at(stock(3)).folder, idx.at(stock(3)).fno());
  std::string bytes = read_file(file);
  // Records are 28 bytes long and begin with the date, so this clears the first 4 bytes of the
  // last one.
  bytes.replace(bytes.size() - 28, 4, std::string(4, '\0'));  // the last record dated 0
  util::write_file_atomic(file, bytes);
  const std::string shown = file.lexically_relative(s.data_dir).generic_string();
  ASSERT_TRUE(shown.starts_with("exports/NSE/Stocks/MetaStock/")) << shown;

  acc().check_rebuild(fmts());
  const auto& f = rep.items().back();
  EXPECT_EQ(f.detail, "MetaStock S003: " + shown + " is damaged: record 3 of 3 is dated 0");
  EXPECT_EQ(f.fix,
            "The next update writes the damaged files whole; Re-export only writes them at once. Run Health status "
            "again; if it stays, send this report.");
  // One of 25 stocks is below a tenth, so the list names it instead of asking for all.
  EXPECT_EQ(read_file(list()), R"(["S003"])");

  // With other differences, both are said (2 of 25 stocks differ: not all are written again).
  rep = {};
  // Damages the CSV file of S000 while S003 stays damaged, so the fix text has to cover both
  // kinds. rep was emptied first, so its last finding belongs to the second check.
  break_csv(1);
  acc().check_rebuild(fmts());
  EXPECT_EQ(rep.items().back().fix,
            "The next update writes the damaged files whole. Click Re-export only: these stocks are then written "
            "again in full. Run Health status again; if it stays, send this report.");
}

TEST_F(RebuildCheck, AnOrdinaryCheckKeepsTheStampAndSamplesTen) {
  // The stamp is 2 days old, so the check is an ordinary one: it takes 10 of the 12 stocks and
  // returns the old stamp. Returning today instead would keep putting off the next big check.
  prev = {{"exchanges", {{"NSE", {{"rebuild_checked", "2024-02-28"}}}}}};
  exported(12);
  EXPECT_EQ(acc().check_rebuild(fmts()), "2024-02-28");
  EXPECT_EQ(titles(), Strings{"ok Rebuild check: files are exactly what a fresh rebuild makes (10 random stock(s) x "
                              "3 program(s), every day of history)"});
}

TEST_F(RebuildCheck, NothingToDoLeavesTheStampAndWritesNothing) {
  // The stamp is old enough for a big check, yet it must come back unchanged when nothing was
  // compared. The three calls cover no formats, no display symbols and a sample of 0.
  prev = {{"exchanges", {{"NSE", {{"rebuild_checked", "2024-01-01"}}}}}};
  exported(3);
  EXPECT_EQ(acc().check_rebuild({}), "2024-01-01");
  ctx().display = {};
  EXPECT_EQ(acc().check_rebuild(fmts()), "2024-01-01");
  sample = 0;
  ex.reset();
  // Filled again, so that the sample of 0 alone is what ends the last call.
  ctx().display = ctx()._display();
  EXPECT_EQ(acc().check_rebuild(fmts()), "2024-01-01");
  EXPECT_TRUE(rep.items().empty());
  EXPECT_FALSE(fs::exists(tmp / "health"));
  EXPECT_TRUE(no_temp_folder_left());
}

TEST_F(RebuildCheck, StocksWithoutBarsAreNotCounted) {
  exported(3);
  ctx().display.set("GONE", "GONE");  // exported once, no bars now
  sql("DELETE FROM bars WHERE symbol IN ('S000', 'S001')");
  // Taken between the two deletes: S002 still has bars at this point and has none when
  // check_rebuild runs. With nothing to compare, the empty stamp must stay empty.
  ExchangeAccuracy& a = acc();
  sql("DELETE FROM bars WHERE symbol='S002'");  // the pieces are kept; the bars are gone
  EXPECT_EQ(a.check_rebuild(fmts()), "");
  EXPECT_TRUE(rep.items().empty());
}

// Four files are altered over three stocks: S001 in both formats, S000 and S002 in one each. The
// title must therefore say 3 while details and rows hold 4 entries.
TEST_F(RebuildCheck, OneStockDifferingInTwoFormats) {
  exported(3);
  {
    std::string text = read_file(csv(1));  // written with CR LF: LF alone now
    std::erase(text, '\r');
    util::write_file_atomic(csv(1), text);
  }
  edit(ami(1), "S001,", "S001X,");
  std::string text = read_file(csv(2));
  // The CSV file has a header line, so three days make 4 lines and the repeated last day a fifth.
  util::write_file_atomic(csv(2), text + text.substr(text.rfind('\n', text.size() - 2) + 1));
  fs::remove(ami(0));
  ExchangeAccuracy& a = acc();
  a.check_rebuild({"csv", "amibroker"});
  ASSERT_EQ(rep.items().size(), 1u);
  const auto& f = rep.items()[0];
  EXPECT_EQ(f.level, "fail");
  EXPECT_EQ(f.title, "Rebuild check: 3 stock file(s) differ from a fresh rebuild (3 random stock(s) x 2 program(s), "
                     "every day of history)");
  EXPECT_EQ(f.fix,
            "Click Re-export only: so many differ that ALL NSE files are then written again in full (a few minutes). "
            "Run Health status again; if it stays, send this report.");
  Strings entries = util::split(f.detail, "; ");
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries.size(), 4u) << f.detail;
  EXPECT_EQ(entries[0], "AmiBroker S000: file missing");
  EXPECT_TRUE(entries[1].starts_with("AmiBroker S001: line 2 differs: 'S001X,")) << entries[1];
  EXPECT_EQ(entries[2], "General CSV S001: line endings differ");
  EXPECT_EQ(entries[3], "General CSV S002: 5 lines in the file, 4 expected");
  ASSERT_EQ(a.rows.size(), 4u);
  // Each differing file gives one row, whose last checked column starts with the program's name.
  // The row order is left open.
  for (const auto& row : a.rows) {
    EXPECT_EQ(row[0], "rebuild");
    EXPECT_EQ(row[2], "");
    EXPECT_TRUE(row[3].starts_with("AmiBroker: ") || row[3].starts_with("General CSV: ")) << row[3];
  }
  EXPECT_EQ(read_file(list()), R"(["*"])");
}

TEST_F(RebuildCheck, AllStocksFromAThresholdOfATenth) {
  struct Case {
    int stocks, differ;
    std::string list;
  };
  // From a tenth of the sample on, the list becomes "*" alone: 6 of 60 and 3 of 25 reach it, 5 of
  // 60 and 2 of 25 do not. One stock is not enough even when it is a tenth, as 1 of 10 shows.
  // Below the limit, new names join the ABC already listed; above it, "*" replaces ABC too.
  for (const auto& c : std::vector<Case>{{10, 1, R"(["ABC", "S000"])"},
                                         {10, 2, R"(["*"])"},
                                         {25, 2, R"(["ABC", "S000", "S001"])"},
                                         {25, 3, R"(["*"])"},
                                         {60, 5, R"(["ABC", "S000", "S001", "S002", "S003", "S004"])"},
                                         {60, 6, R"(["*"])"}}) {
    SCOPED_TRACE(fmt::format("{} of {}", c.differ, c.stocks));
    // These are released before the database files are deleted, so that the next round opens new
    // ones.
    step.reset();
    ex.reset();
    writer.reset();
    rep = {};
    // The -wal and -shm files go together with the database, because SQLite keeps unmerged changes
    // in them that belong to the old file.
    for (const char* name : {"kestrix.sqlite", "kestrix.sqlite-wal", "kestrix.sqlite-shm", "exports", "health"})
      fs::remove_all(tmp / name);
    exported(c.stocks);
    // No stamp is set, so up to 60 stocks are sampled and even the largest case is covered whole.
    // The broken stocks are thus certain to be drawn.
    break_csv(c.differ);
    fs::create_directories(list().parent_path());
    util::write_file_atomic(list(), R"(["ABC"])");
    acc().check_rebuild({"csv"});
    EXPECT_EQ(read_file(list()), c.list);
    EXPECT_EQ(rep.items().back().title,
              fmt::format("Rebuild check: {} stock file(s) differ from a fresh rebuild ({} random stock(s) x 1 "
                          "program(s), every day of history)",
                          c.differ, c.stocks));
  }
}

TEST_F(RebuildCheck, TheListKeepsAllStocksAndStaysWithoutDifferences) {
  exported(12);
  fs::create_directories(list().parent_path());
  util::write_file_atomic(list(), R"(["*", 5, "\u20b9X"])");
  acc().check_rebuild(fmts());  // no difference: the list is untouched
  EXPECT_EQ(read_file(list()), R"(["*", 5, "\u20b9X"])");

  break_csv(1);
  acc().check_rebuild(fmts());
  // The new name is merged in and the list sorted, the number is dropped as it is no stock name,
  // and "*" survives although only 1 of 12 stocks differs. The fix below still speaks of these
  // stocks, so it goes by this check's count and not by the list.
  EXPECT_EQ(read_file(list()), R"(["*", "S000", "\u20b9X"])");
  EXPECT_EQ(rep.items().back().fix,
            "Click Re-export only: these stocks are then written again in full. Run Health status again; if it "
            "stays, send this report.");
}

TEST_F(RebuildCheck, AFailedListWriteKeepsTheOldListAndTheFinding) {
  exported(3);
  break_csv(1);
  fs::create_directories(list().parent_path());
  util::write_file_atomic(list(), R"(["ABC"])");
  // The list is the one file here written with a sync: the rebuilt sample files are not.
  bool synced = false;
  std::optional<kestrix::testing::FaultDisk> disk(std::in_place);
  // The sync itself succeeds and only sets the flag; renames fail from then on. Renames before it
  // pass, so the sample files are still rebuilt and the fault hits the list alone.
  disk->fault = [&synced](std::string_view step, const std::filesystem::path&) {
    if (step == "sync") synced = true;
    return step == "rename" && synced ? 13 /* EACCES */ : 0;
  };
  const std::string stamp = acc().check_rebuild(fmts());
  disk.reset();
  // The failed write does not end the check: the new stamp is returned and the finding is still
  // reported.
  EXPECT_EQ(stamp, "2024-03-01");
  EXPECT_EQ(read_file(list()), R"(["ABC"])");
  EXPECT_EQ(rep.items().back().level, "fail");
}

TEST_F(RebuildCheck, TheTemporaryFolderGoesOnAnErrorToo) {
  exported(3);
  // The exported files cannot be read (a folder in a file's place is a difference the check
  // names, so a read error stands for the fault here).
  std::optional<kestrix::testing::FaultDisk> disk(std::in_place);
  // The comma operator sets errno first and then yields -1, just as a failing read would.
  disk->read_with = [](int, void*, std::size_t) -> ssize_t { return errno = EIO, -1; };
  EXPECT_THROW(acc().check_rebuild(fmts()), std::runtime_error);
  disk.reset();
  // An error midway must leave no finding, since a part of the files says nothing about the rest.
  EXPECT_TRUE(rep.items().empty());
  EXPECT_TRUE(no_temp_folder_left());
}

TEST_F(RebuildCheck, AStampThatIsNoDateEndsTheCheckBeforeAnything) {
  prev = {{"exchanges", {{"NSE", {{"rebuild_checked", "last week"}}}}}};
  exported(3);
  // The stamp is read before any work is done, so neither a finding nor a temporary folder is
  // left.
  EXPECT_THROW(acc().check_rebuild(fmts()), std::invalid_argument);
  EXPECT_TRUE(rep.items().empty());
  EXPECT_TRUE(no_temp_folder_left());
}

}  // namespace
}  // namespace kestrix::accuracy::testing
