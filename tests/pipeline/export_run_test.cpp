// A whole export, run after run: appending the new day, rewriting a stock whose past changed,
// the writer pool against direct writes, an interrupted export, a locked file, Stop, and an
// error that must leave nothing of the closing behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <stdexcept>

#include "kestrix/exporters/ascii.hpp"
#include "pipeline/export_fixture.hpp"
#include "support/files.hpp"

namespace kestrix::testing {
namespace {

namespace fs = std::filesystem;
namespace ascii = exporters::ascii;
using Files = std::map<std::string, std::string>;
using pipeline::Record;

// Exports a small database of made-up stocks and compares the resulting files with those of a
// fresh export of the same database. save_day() and first_runs() fill the store through a runner,
// snapshot() turns a folder into a map from path to bytes, and fresh_export() builds the reference
// in a second data folder. By default DAYS[12] is held back, so that a later run has one new bar
// to append. The store's meta keys and the token file in the review folder show whether a run
// reached its end.
const std::vector<std::int64_t> DAYS = weekdays(20240101, 20240117);  // 13 weekdays
// This is DAYS[5], so S001 has five bars at the full price and the later ones at half, matching
// the factor 0.5 that first_runs() stores for this day.
constexpr std::int64_t BONUS_DAY = 20240108;

// Every file below root, by path relative to it.
Files snapshot(const fs::path& root) {
  // Keyed by relative path and sorted, so two folders compare with == wherever they lie and in
  // whatever order the file system lists them.
  Files out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  return out;
}

// Whether a line of the log holds text; the log itself otherwise, for the failure message.
::testing::AssertionResult logged(const LogLines& log, std::string_view text) {
  if (!log.with(text).empty()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& line : log.lines()) all += line + "\n";
  return ::testing::AssertionFailure() << "not logged: " << text << "\n" << all;
}

// The one exported file whose path ends with `tail`.
const std::string& file(const Files& files, std::string_view tail) {
  // The reference points into the map passed in, so a temporary map serves just within the same
  // full expression. If several paths match, the first in path order is returned.
  for (const auto& [path, bytes] : files)
    if (path.ends_with(tail)) return bytes;
  throw std::out_of_range(std::string(tail));
}

// The zero padding keeps names in number order when sorted, up to 999.
std::string stock(int i) { return fmt::format("S{:03}", i); }

// gtest calls SetUp() and TearDown() once around a test body, so tests that loop over several
// cases call TearDown() and then SetUp() themselves to give each case an empty data folder.
class ExportRunTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    tick({"metastock", "nt8", "csv", "amibroker", "corvtool"});
  }

  // Day `n` (0-based) of n_stocks stocks; S001 had a 1:1 bonus before BONUS_DAY, and S000
  // a bar with its high below its close on the 13th day (a range fix to note).
  void save_day(pipeline::Runner& r, std::size_t n, int n_stocks) {
    std::vector<bhavcopy::DayRow> rows;
    for (int i = 0; i < n_stocks; ++i) {
      double close = 100 + i + static_cast<double>(n);
      // The saved prices are unadjusted and halve on the bonus day: on DAYS[5] S001 closes at (100
      // + 1 + 5) / 2 = 53 instead of 106.
      if (i == 1 && DAYS[n] >= BONUS_DAY) close /= 2;
      auto row = bar(stock(i), 0, close);
      if (i == 0 && n == 12) row.high = close - 1;
      rows.push_back(row);
    }
    save(r, DAYS[n], rows);
  }

  // Saves the days and then the bonus, but exports nothing: the first export is left to the
  // caller.
  std::unique_ptr<pipeline::Runner> first_runs(int n_stocks, std::size_t days = 12) {
    auto r = make_runner();
    for (std::size_t n = 0; n < days; ++n) save_day(*r, n, n_stocks);
    r->store->add_corp_actions({{stock(1), BONUS_DAY, "bonus", 0.5, "Bonus 1:1"}});
    return r;
  }

  // The export folders of a fresh export of r's database into an empty data folder.
  Files fresh_export(std::unique_ptr<pipeline::Runner>& r) {
    const fs::path db = r->p.db_path, rel = fs::relative(db, dir);
    // The runner is closed before its database is copied. The caller's pointer is replaced further
    // down, so references into the old runner or its store must not be used after this call.
    r.reset();
    const fs::path other = dir / "fresh";
    // The copy keeps its path relative to the data folder, so a runner whose data_dir is the new
    // folder finds it.
    fs::create_directories((other / rel).parent_path());
    fs::copy_file(db, other / rel);
    config::Settings kept = settings;
    // make_runner() reads the fixture's settings, so they are switched for the reference run and
    // put back before the caller's runner is made again.
    settings.data_dir = other.string();
    auto f = make_runner();
    f->export_(true);
    Files out = snapshot(f->p.export_root());
    settings = kept;
    r = make_runner();
    return out;
  }

  Files exported(pipeline::Runner& r) {
    Files out = snapshot(r.p.export_root());
    // fresh_export() puts its data folder inside dir; paths below it are dropped so the reference
    // is not taken for output.
    std::erase_if(out, [](const auto& kv) { return kv.first.starts_with("fresh"); });
    return out;
  }
};

TEST_F(ExportRunTest, NewDayIsAppendedAndEqualsAFreshExport) {
  // Few stocks with eight workers, many with eight and many with one: the number of workers must
  // not show in the files.
  for (auto [n_stocks, workers] : {std::pair{3, 8}, {51, 8}, {51, 1}}) {
    SCOPED_TRACE(fmt::format("{} stocks, {} workers", n_stocks, workers));
    TearDown();
    SetUp();
    settings.export_workers = workers;
    auto r = first_runs(n_stocks);
    EXPECT_EQ(r->export_(false)["symbols"], n_stocks);
    save_day(*r, 12, n_stocks);
    // Created after the first export, so it holds the lines of the second run alone.
    LogLines log;
    const auto result = r->export_(false);
    EXPECT_TRUE(logged(log, fmt::format("NSE export: {0} stocks, {0} updated with new bars only, 0 rewritten in full",
                                         n_stocks)));
    EXPECT_EQ(result["locked"], Record::array());
    EXPECT_EQ(result["changed"], Record::array());

    const std::string token = read_file(r->p.review_dir / "export_token.txt");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    // The same token in the file and in the store marks an export that reached its end. After an
    // unfinished one the tests below find "0" here.
    EXPECT_EQ(r->store->get_meta("export_clean"), token);
    EXPECT_EQ(r->store->get_meta("notes_ready"), "1");
    // The first 20 characters cover S000 and the start of the next name, so the same text fits 3
    // stocks and 51.
    EXPECT_EQ(r->store->get_meta("display_map").value_or("").substr(0, 20), R"({"S000": "S000", "S0)");

    const Files appended = exported(*r);
    // Makes sure there is content, so the comparison below cannot pass on two empty maps.
    EXPECT_FALSE(file(appended, "/S000.csv").empty());
    EXPECT_EQ(appended, fresh_export(r));
    // fresh_export() has put a new runner into r, so the knowledge that nothing changed comes from
    // the data folder, not from the old object.
    EXPECT_EQ(r->export_(false)["skipped"], true);
  }
}

TEST_F(ExportRunTest, InterruptedExportAppendsNothingTwice) {
  auto r = first_runs(3);
  r->export_(false);
  const auto states = r->store->export_states();
  save_day(*r, 12, 3);
  r->export_(false);
  const Files after = exported(*r);
  const auto notes = r->store->notes_all({"S000", "S001", "S002"});
  // Without any notes the comparison at the end would prove nothing. The bar of S000 on the 13th
  // day supplies one.
  ASSERT_FALSE(notes.empty());

  // A run killed after its appends: its states never stored, its token never drawn.
  std::vector<store::ExportStateRow> rows;
  // Puts back the states from before the 13th day while the files already hold its bars, so the
  // files are one day ahead of the store.
  for (const auto& [key, st] : states) rows.push_back({key, st.sig, st.last_date});
  r->store->save_export_states(rows, true);
  r->store->set_meta("export_clean", "0");
  LogLines log;
  r->export_(true);
  EXPECT_TRUE(logged(log, "NSE export: 3 stocks, 3 updated with new bars only"));
  // The log counts these stocks as appended to, not rewritten, so equal files mean that a bar
  // already there was not added again.
  EXPECT_EQ(exported(*r), after);
  EXPECT_EQ(r->store->notes_all({"S000", "S001", "S002"}), notes);
}

TEST_F(ExportRunTest, LockedTextFileSkipsTheStockUntilItCanBeWritten) {
  auto r = first_runs(3);
  // A folder at the file's path makes opening it for writing fail, which stands in for a file held
  // by another program.
  const fs::path blocker = ascii::csv_path(r->p.export_dir("csv"), "S001");
  fs::create_directories(blocker);
  LogLines log;
  const auto result = r->export_(false);
  EXPECT_TRUE(logged(log, "Could not write S001"));
  EXPECT_EQ(result["locked"], Record::array({"S001"}));
  // One file that cannot be written holds back the stock's other text file too, while S002 goes
  // on.
  EXPECT_FALSE(fs::exists(ascii::amibroker_path(r->p.export_dir("amibroker"), "S001")));
  EXPECT_TRUE(fs::exists(ascii::amibroker_path(r->p.export_dir("amibroker"), "S002")));
  // The state is stored blank rather than left out. This and the emptied export_inputs make the
  // next export do the work, although the data has not changed.
  EXPECT_EQ(r->store->export_states().at("S001"), (store::ExportState{"", 0}));
  EXPECT_EQ(r->store->get_meta("export_inputs"), "");
  EXPECT_EQ(r->store->get_meta("export_clean"), "0");
  EXPECT_FALSE(fs::exists(r->p.review_dir / "export_token.txt"));
  const std::string warning = result["warnings"].back();
  EXPECT_EQ(warning,
            "1 text file(s) were open in another program and were skipped (will be written on the next run): S001");

  fs::remove(blocker);
  LogLines again;
  EXPECT_EQ(r->export_(false)["locked"], Record::array());
  EXPECT_TRUE(logged(again, "NSE export: 3 stocks, 2 updated with new bars only, 1 rewritten in full"));
  // The stock's reset state differs from its signature, so it also gets a REIMPORT copy: the
  // first run never wrote its NinjaTrader 8 file.
  Files now = exported(*r), fresh = fresh_export(r);
  EXPECT_TRUE(now.contains("Stocks/NinjaTrader8/REIMPORT/S001.Last.txt"));
  std::erase_if(now, [](const auto& kv) { return kv.first.find("REIMPORT") != std::string::npos; });
  // AmiBroker's latest-day file holds only the stocks this export gave a bar: here the one
  // rewritten, where a fresh export writes every stock.
  EXPECT_EQ(file(now, "/_latest_day.txt"),
            "Ticker,Date,Open,High,Low,Close,Volume\r\nS001,20240116,56.0000,56.0000,56.0000,56.0000,10\r\n");
  now.erase("Stocks/AmiBroker/_latest_day.txt");
  fresh.erase("Stocks/AmiBroker/_latest_day.txt");
  EXPECT_EQ(now, fresh);
}

TEST_F(ExportRunTest, NewSplitRewritesThatStockWithAReimportCopy) {
  auto r = first_runs(3);
  r->export_(false);
  // Dated DAYS[7], inside the days already exported: earlier prices of S002 change, so appending
  // would leave old bars wrong.
  r->store->add_corp_actions({{stock(2), 20240110, "split", 0.2, "Split 1:5"}});
  LogLines log;
  const auto result = r->export_(false);
  EXPECT_EQ(result["changed"], Record::array({"S002"}));
  // No day was added, yet the other two stocks count as updated with new bars: the number tells
  // which way a stock was handled, not that it gained a bar.
  EXPECT_TRUE(logged(log, "NSE export: 3 stocks, 2 updated with new bars only, 1 rewritten in full"));
  bool reimport = false;
  for (const auto& [path, bytes] : exported(*r)) reimport |= path.find("REIMPORT") != std::string::npos && path.find("S002") != std::string::npos;
  EXPECT_TRUE(reimport);
  // Taken before fresh_export() replaces the runner.
  const Files now = exported(*r);
  EXPECT_EQ(file(now, "/S002.csv"), file(fresh_export(r), "/S002.csv"));
}

TEST_F(ExportRunTest, StopAfterTheFirstStockKeepsWhatWasNotReached) {
  auto stop = std::make_shared<util::Event>();
  ProgressLog progress;
  auto r = first_runs(3);
  r->export_(false);
  const auto inputs = r->store->get_meta("export_inputs");
  const auto display = r->store->get_meta("display_map");
  const auto before = r->store->export_states();
  const std::size_t ms_files = snapshot(r->p.export_dir("metastock")).size();
  save_day(*r, 12, 3);
  // Closes the first runner before another one with the callback and the stop event opens the same
  // database.
  r.reset();

  auto cb = progress.callback();
  r = make_runner("NSE", [&](const std::string& m, int i, int n) {
    cb(m, i, n);
    // Set at the first "Exporting" message: the stock in hand is still finished and the next is
    // not begun, hence 1 symbol below.
    if (m.starts_with("Exporting")) stop->set();
  }, stop);
  const auto result = r->export_(false);
  EXPECT_EQ(result["symbols"], 1);
  EXPECT_EQ(result["quality"], Record::object());
  EXPECT_EQ(snapshot(r->p.export_dir("metastock")).size(), ms_files);
  const auto states = r->store->export_states();
  EXPECT_EQ(states.at("S000").last_date, DAYS[12]);
  EXPECT_EQ(states.at("S001"), before.at("S001"));
  EXPECT_TRUE(r->store->get_meta("export_fp"));
  // The inputs and display map still describe the last complete export, so a stopped run does not
  // pass for a finished one.
  EXPECT_EQ(r->store->get_meta("export_inputs"), inputs);
  EXPECT_EQ(r->store->get_meta("display_map"), display);
  EXPECT_EQ(r->store->get_meta("export_clean"), "0");
  const auto calls = progress.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().message, "Export finished");
  // The closing message reports 3 of 3 although one stock was exported, so a progress bar still
  // ends full.
  EXPECT_EQ(calls.back().i, 3);
  EXPECT_EQ(calls.back().n, 3);
}

TEST_F(ExportRunTest, WriterErrorEndsTheExportWithNothingOfTheClosingStored) {
  for (int n_stocks : {3, 51}) {
    SCOPED_TRACE(n_stocks);
    TearDown();
    SetUp();
    tick({"csv", "corvtool"});
    // A delimiter of two characters makes the writer throw std::invalid_argument, and with either
    // number of stocks the error must reach the caller of export_().
    settings.corvtool.delimiter = ";;";
    auto r = first_runs(n_stocks);
    EXPECT_THROW(r->export_(false), std::invalid_argument);
    EXPECT_TRUE(r->store->export_states().empty());
    // These keys are absent, not empty as export_inputs is after a locked file: this is the
    // database's first export and it never came to store them.
    for (auto key : {"export_fp", "export_inputs", "display_map"}) EXPECT_FALSE(r->store->get_meta(key)) << key;
    EXPECT_EQ(r->store->get_meta("export_clean"), "0");
    EXPECT_FALSE(fs::exists(r->p.review_dir / "export_token.txt"));
  }
}

}  // namespace
}  // namespace kestrix::testing
