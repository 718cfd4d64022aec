// End to end: a whole run against the fake exchange stores the days and a bonus from the
// exchange's own list and writes the CSV export; the spot-check sheet then shows the exported
// closes for the same days.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/online/support.hpp"
#include "kestrix/util/csv.hpp"
#include "run/fixture.hpp"
#include "support/files.hpp"

namespace kestrix::testing {
namespace {

namespace fs = std::filesystem;

// The fake clock's "now" is Monday 2024-07-08 in India: the run fetches up to Friday 2024-07-05.
const std::vector<std::int64_t> DAYS = weekdays(20240624, 20240705);
constexpr std::int64_t BONUS_DAY = 20240701;

// "YYYY-MM-DD" (the export) from "DD-MM-YYYY" (the sheet).
std::string iso(const std::string& dmy) { return dmy.substr(6, 4) + "-" + dmy.substr(3, 2) + "-" + dmy.substr(0, 2); }

class SpotCheckE2E : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    settings.start_date = "2024-06-24";
    settings.indices = false;
    for (auto& [key, on] : settings.exports) on = key == "csv";
    // Prices with at most two decimals, so the export's four-decimal text is exact. DEF's
    // 1:1 bonus halves its price from BONUS_DAY on.
    for (std::size_t n = 0; n < DAYS.size(); ++n) {
      const double k = static_cast<double>(n);
      const double def = DAYS[n] >= BONUS_DAY ? (200.5 + k) / 2 : 200.5 + k;
      std::vector<BhavRow> day;
      for (auto [sym, close] : {std::pair{"ABC", 100.25 + k}, {"DEF", def}, {"GHI", 30.5 - k}})
        day.push_back({.symbol = sym, .open = close, .high = close + 1, .low = close - 1, .close = close,
                       .volume = 100 + static_cast<std::int64_t>(n), .isin = std::string("INE000") + sym + "01011"});
      fx->serve_nse_day(DAYS[n], day);
    }
    fx->serve("/api/corporates-corporateActions",
              FakeResponse::json(R"([{"symbol": "DEF", "series": "EQ", "subject": "Bonus 1:1", "exDate": "01-Jul-2024"}])"));
    fx->serve("/nsearchives/content/equities/symbolchange.csv", FakeResponse::ok("SYMBOL,OLD,NEW,DATE\n"));
  }
};

TEST_F(SpotCheckE2E, SheetClosesEqualTheExportedCsvAfterARun) {
  {
    auto r = make_runner();
    const auto result = r->run_all();
    ASSERT_EQ(result["new_days"], static_cast<int>(DAYS.size()));
    r->close();
  }
  auto r = make_runner();
  ASSERT_EQ(r->store->corp_actions().size(), 1u);  // the bonus came through the exchange's list
  const std::string sheet = read_file(support::spot_check(*r, 50, 30, 7));

  // The sheet's stock rows, by symbol: (date, close).
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> shown;
  const auto table = util::read_table(sheet);
  for (const auto& rec : table.rows()) {
    const auto f = rec.strings();
    ASSERT_EQ(f.size(), 8u);
    if (f[0] == "stock") shown[f[1]].push_back({iso(f[2]), f[6]});
  }
  ASSERT_EQ(shown.size(), 3u);
  for (const auto& [sym, rows] : shown) {
    SCOPED_TRACE(sym);
    const auto csv = util::read_table(read_file(exporters::ascii::csv_path(r->p.export_dir("csv"), sym)));
    const int date = csv.col("Date"), close = csv.col("Close");
    ASSERT_GE(date, 0);
    ASSERT_GE(close, 0);
    ASSERT_EQ(rows.size(), DAYS.size());
    ASSERT_EQ(csv.rows().size(), DAYS.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].first, std::string(csv.rows()[i][date])) << i;
      EXPECT_EQ(std::stod(rows[i].second), std::stod(std::string(csv.rows()[i][close]))) << rows[i].first;
    }
  }
  // Both carry the bonus: DEF's first close is halved, not the exchange's raw price.
  EXPECT_EQ(std::stod(shown.at("DEF").front().second), 100.25);
}

}  // namespace
}  // namespace kestrix::testing
