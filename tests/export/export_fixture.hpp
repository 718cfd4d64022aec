// Shared set-up of the export tests: the pipeline fixture with only the ticked formats asked
// for, and small day rows saved through the store.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/exchange/bhavcopy.hpp"
#include "kestrix/export/export.hpp"
#include "run/fixture.hpp"

namespace kestrix::testing {

class ExportTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    tick({"csv"});
  }

  // Ticks exactly the given formats.
  void tick(std::initializer_list<std::string_view> fmts) {
    for (auto& [key, on] : settings.exports) on = std::find(fmts.begin(), fmts.end(), key) != fmts.end();
  }

  // One row of a daily file (NSE symbol or BSE scrip code).
  static bhavcopy::DayRow bar(std::string symbol, std::int64_t date, double close = 100, std::string isin = "",
                              std::string name = "", std::string ticker = "", std::string series = "EQ") {
    bhavcopy::DayRow r;
    r.symbol = std::move(symbol);
    r.series = std::move(series);
    r.date = date;
    r.open = r.high = r.low = r.close = close;
    r.volume = 10;
    r.isin = std::move(isin);
    r.name = std::move(name);
    r.ticker = std::move(ticker);
    return r;
  }

  // Saves one day; every row gets the day's date.
  static void save(pipeline::Runner& r, std::int64_t day, std::vector<bhavcopy::DayRow> rows) {
    for (auto& row : rows) row.date = day;
    r.store->save_day(day, rows);
  }
};

}  // namespace kestrix::testing
