// The spot-check sheet on a small store: which stocks qualify, how they are adjusted, the index
// blocks, repeatability and the replacement of the day's sheet.
#include "kestrix/online/support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrix/adjust/adjust.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/exporters/ascii.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/adjust/quality.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/sample.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "support/zip_files.hpp"

namespace kestrix::support {
namespace {

namespace fs = std::filesystem;
using kestrix::testing::FakeClock;
using kestrix::testing::read_file;
using kestrix::testing::TempDir;
using kestrix::testing::write_bytes;

// Ten trading days; the fake clock's local date (TZ is UTC) names the sheet.
const std::vector<std::int64_t> DAYS{20240102, 20240103, 20240104, 20240105, 20240108,
                                     20240109, 20240110, 20240111, 20240112, 20240115};
const std::string SHEET_NAME = "spot_check_20240708.csv";

bhavcopy::DayRow row(const std::string& symbol, std::int64_t date, double close) {
  bhavcopy::DayRow r;
  r.symbol = symbol;
  r.series = "EQ";
  r.date = date;
  r.open = close - 1;
  r.high = close + 1;
  r.low = close - 2;
  r.close = close;
  r.volume = 1000;
  return r;
}

struct Sheet {
  std::vector<std::string> header;
  // One block per symbol in sheet order: (type, symbol) and its rows (date, open, ..., volume).
  std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::vector<std::string>>>> blocks;

  const std::vector<std::vector<std::string>>& rows(const std::string& symbol) const {
    for (const auto& [id, rows] : blocks)
      if (id.second == symbol) return rows;
    throw std::runtime_error("no block " + symbol);
  }
  std::vector<std::string> symbols(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& [id, rows] : blocks)
      if (id.first == type) out.push_back(id.second);
    return out;
  }
};

Sheet parse(const std::string& text) {
  Sheet s;
  const auto t = util::read_table(text);
  s.header = t.header().strings();
  for (const auto& rec : t.rows()) {
    const std::vector<std::string> r = rec.strings();
    if (s.blocks.empty() || s.blocks.back().first != std::pair(r[0], r[1])) s.blocks.push_back({{r[0], r[1]}, {}});
    s.blocks.back().second.push_back(std::vector<std::string>(r.begin() + 2, r.end()));
  }
  return s;
}

// A data folder with one NSE database, local time UTC.
class SpotCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC0", 1);
    tzset();
    s_.data_dir = dir_.path().string();
  }
  void TearDown() override {
    runner_.reset();
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

  // AAA trades every day with a split on the last day; DEAD stopped after three days; OLDX was
  // renamed NEWX on the fourth day and stopped after the fifth, and another company took the
  // symbol OLDX from the seventh day on; CCC has a stored event that the manual file cancels;
  // DDD has an event only the other exchange confirmed; SHORT traded on the last two days only.
  void fill() {
    store::Store st(s_.paths("NSE").db_path);
    for (std::size_t i = 0; i < DAYS.size(); ++i) {
      const std::int64_t d = DAYS[i];
      const double k = static_cast<double>(i);
      bhavcopy::ParsedDay day{row("AAA", d, 100 + k), row("CCC", d, 300 + k), row("DDD", d, 400 + k)};
      if (i < 3) day.push_back(row("DEAD", d, 50 + k));
      if (i < 3) day.push_back(row("OLDX", d, 70 + k));
      if (i == 3 || i == 4) day.push_back(row("NEWX", d, 80 + k));
      if (i >= 6) day.push_back(row("OLDX", d, 900 + k));
      if (i >= 8) day.push_back(row("SHORT", d, 10.25 + k));
      st.save_day(d, day);
    }
    st.set_symbol_changes({{"OLDX", "NEWX", DAYS[3]}});
    st.add_corp_actions({{"AAA", DAYS[9], "split", 0.5, "Split 2:1"},
                         {"CCC", DAYS[9], "bonus", 0.5, "Bonus 1:1"}});
    std::vector<store::IndexRow> idx;
    for (const char* name : {"NIFTY 50", "NIFTY IT", "NIFTY BANK", "OTHER"})
      for (std::size_t i = 0; i < DAYS.size(); ++i)
        idx.push_back({name, DAYS[i], 1000.5, 1010.0, 990.0, 1000.0 + static_cast<double>(i), 0});
    st.save_index_rows(idx);
    st.commit();
    write_bytes(s_.paths("NSE").manual_actions_path, "symbol,ex_date,factor,note\nCCC,2024-01-15,1,not a bonus\n");
    write_bytes(s_.paths("NSE").review_dir / "auto_corporate_actions.csv", "symbol,ex_date,factor\nDDD,20240115,0.5\n");
  }

  pipeline::Runner& runner() {
    if (!runner_)
      runner_ = std::make_unique<pipeline::Runner>(s_, nullptr, nullptr, nullptr, "NSE",
                                                   pipeline::RunnerOptions{&clock_, nullptr});
    return *runner_;
  }

  TempDir dir_;
  config::Settings s_;
  FakeClock clock_;
  std::unique_ptr<pipeline::Runner> runner_;
  std::optional<std::string> old_tz_;
};

TEST_F(SpotCheck, SamplesTheTradingStocksAdjustedAsTheExportAndTheMainIndices) {
  fill();
  const fs::path path = spot_check(runner(), 50, 3, 7);
  EXPECT_EQ(path, s_.paths("NSE").review_dir / SHEET_NAME);
  const std::string text = read_file(path);
  EXPECT_EQ(text.substr(0, 45), "type,symbol,date,open,high,low,close,volume\r\n");
  const Sheet sheet = parse(text);

  // DEAD is never drawn; NEWX qualifies through its old symbol's piece.
  auto stocks = sheet.symbols("stock");
  EXPECT_EQ(std::set<std::string>(stocks.begin(), stocks.end()),
            (std::set<std::string>{"AAA", "CCC", "DDD", "NEWX", "OLDX", "SHORT"}));
  EXPECT_EQ(stocks, util::sample_seeded(std::vector<std::string>{"AAA", "CCC", "DDD", "NEWX", "OLDX", "SHORT"}, 50, 7));

  using Rows = std::vector<std::vector<std::string>>;
  // The split on the last day halves the bars before it; volume doubles.
  EXPECT_EQ(sheet.rows("AAA"), (Rows{{"11-01-2024", "53.0", "54.0", "52.5", "53.5", "2000"},
                                     {"12-01-2024", "53.5", "54.5", "53.0", "54.0", "2000"},
                                     {"15-01-2024", "108.0", "110.0", "107.0", "109.0", "1000"}}));
  // The manual factor 1 cancels CCC's stored bonus; DDD's event was only confirmed elsewhere.
  EXPECT_EQ(sheet.rows("CCC").front()[4], "307.0");
  EXPECT_EQ(sheet.rows("DDD").front()[4], "407.0");
  // NEWX shows its own last bars, under both symbols, however old.
  EXPECT_EQ(sheet.rows("NEWX"), (Rows{{"04-01-2024", "71.0", "73.0", "70.0", "72.0", "1000"},
                                      {"05-01-2024", "82.0", "84.0", "81.0", "83.0", "1000"},
                                      {"08-01-2024", "83.0", "85.0", "82.0", "84.0", "1000"}}));
  EXPECT_EQ(sheet.rows("OLDX").back()[4], "909.0");
  // Fewer bars than asked for: all of them.
  EXPECT_EQ(sheet.rows("SHORT"), (Rows{{"12-01-2024", "17.25", "19.25", "16.25", "18.25", "1000"},
                                       {"15-01-2024", "18.25", "20.25", "17.25", "19.25", "1000"}}));

  // Two index blocks, in the store's order, values as stored.
  std::vector<std::string> want_idx;
  for (const auto& name : runner().store->index_names())
    if (name == "NIFTY 50" || name == "NIFTY BANK") want_idx.push_back(name);
  EXPECT_EQ(sheet.symbols("index"), want_idx);
  EXPECT_EQ(sheet.rows("NIFTY 50").back(), (std::vector<std::string>{"15-01-2024", "1000.5", "1010.0", "990.0",
                                                                      "1009.0", "0"}));
  EXPECT_EQ(sheet.blocks.back().second.size(), 3u);
  // The manual file was read, not rewritten.
  EXPECT_NE(read_file(s_.paths("NSE").manual_actions_path).find("CCC"), std::string::npos);
}

TEST_F(SpotCheck, SameSeedSameSheetAndCountsAreClipped) {
  fill();
  const std::string a = read_file(spot_check(runner(), 3, 30, 11));
  const std::string b = read_file(spot_check(runner(), 3, 30, 11));
  EXPECT_EQ(a, b);
  EXPECT_EQ(parse(a).symbols("stock").size(), 3u);
  EXPECT_EQ(parse(a).rows("NIFTY 50").size(), DAYS.size());
  const Sheet none = parse(read_file(spot_check(runner(), -1, 30, 11)));
  EXPECT_TRUE(none.symbols("stock").empty());
  EXPECT_EQ(none.symbols("index").size(), 2u);
}

TEST_F(SpotCheck, AStoreWithoutOkDaysLetsEveryStockQualify) {
  {
    store::Store st(s_.paths("NSE").db_path);
    st.save_day(DAYS[0], {row("AAA", DAYS[0], 10)});
    st.save_day(DAYS[1], {row("BBB", DAYS[1], 20)});
    st.mark_day(DAYS[0], "error");
    st.mark_day(DAYS[1], "error");
  }
  EXPECT_EQ(parse(read_file(spot_check(runner(), 50, 30, 1))).blocks.size(), 2u);
}

TEST_F(SpotCheck, AnEmptyDatabaseGivesTheHeaderAloneAndASecondSheetReplacesTheFirst) {
  const fs::path path = s_.paths("NSE").review_dir / SHEET_NAME;
  write_bytes(path, "earlier sheet of the day\r\n");
  EXPECT_EQ(spot_check(runner()), path);
  EXPECT_EQ(read_file(path), "type,symbol,date,open,high,low,close,volume\r\n");
}

TEST_F(SpotCheck, AFailureKeepsTheDaysEarlierSheet) {
  fill();
  const fs::path path = s_.paths("NSE").review_dir / SHEET_NAME;
  write_bytes(path, "earlier\r\n");
  write_bytes(s_.paths("NSE").manual_actions_path, "symbol,ex_date,factor\n\xff\xfe\n");  // not UTF-8 text
  EXPECT_THROW(spot_check(runner(), 50, 30, 1), std::exception);
  EXPECT_EQ(read_file(path), "earlier\r\n");
}

// The sheet's prices are the exported file's: the CSV export writes the same recipe's bars.
TEST_F(SpotCheck, PricesEqualTheExportedCsvOfTheSameBarsAndEvents) {
  fill();
  const Sheet sheet = parse(read_file(spot_check(runner(), 50, 30, 3)));
  store::Store& st = *runner().store;
  const corpactions::SymbolMap smap(st.symbol_changes());
  const corpactions::EventMap events =
      corpactions::events_by_symbol(st, smap, runner()._manual(runner().display_symbols({"AAA"})));
  const auto pieces = smap.pieces({"AAA"});
  const bars::BarFrame clean =
      quality::check(adjust::apply(st.bars_for(*pieces.find("AAA"), s_.series), *events.find("AAA"))).first;
  const fs::path out = dir_.path() / "csv";
  fs::create_directories(out);
  exporters::ascii::write_csv(out, "AAA", clean);
  const auto exported = util::read_table(read_file(exporters::ascii::csv_path(out, "AAA")));
  const int close = exported.col("Close") >= 0 ? exported.col("Close") : exported.col("close");
  ASSERT_GE(close, 0);
  const auto& rows = sheet.rows("AAA");
  ASSERT_EQ(rows.size(), exported.rows().size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(std::stod(rows[i][4]), std::stod(std::string(exported.rows()[i][close]))) << i;
}

}  // namespace
}  // namespace kestrix::support
