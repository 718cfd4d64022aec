#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::bars {
namespace {

namespace fs = std::filesystem;
using corpactions::OPEN_END;
using corpactions::SymbolPiece;
using Pieces = std::vector<SymbolPiece>;

// Twelve days in January 2024. AAA trades in EQ and, on some days, BE; OLD became NEW on the
// 10th (OLD still has a stray row that day); BZO trades only in BZ; XX only in a series never
// listed.
class RecentBarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = util::make_private_temp_dir("recent_bars_test");
    store_.emplace(dir_ / "kestrix.sqlite");
    for (std::int64_t d = 20240101; d <= 20240112; ++d) {
      const double k = static_cast<double>(d - 20240100);
      bhavcopy::ParsedDay day;
      auto row = [&](const char* sym, const char* series, double close) {
        bhavcopy::DayRow r;
        r.symbol = sym;
        r.series = series;
        r.date = d;
        r.open = close - 1;
        r.high = close + 1;
        r.low = close - 2;
        r.close = close;
        r.volume = static_cast<std::int64_t>(close * 10);
        r.isin = "INE000000001";
        day.push_back(r);
      };
      row("AAA", "EQ", 100 + k);
      if (d % 3 == 0) row("AAA", "BE", 200 + k);
      if (d <= 20240110) row("OLD", "EQ", 300 + k);
      if (d >= 20240110) row("NEW", "EQ", 400 + k);
      if (d % 2 == 0) row("BZO", "BZ", 500 + k);
      row("XX", "ZZ", 600 + k);
      store_->save_day(d, day);
    }
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::optional<store::Store> store_;
};

void expect_same(const Bars& got, const Bars& want) {
  EXPECT_EQ(got.d.to_vector(), want.d.to_vector());
  EXPECT_EQ(got.o.to_vector(), want.o.to_vector());
  EXPECT_EQ(got.h.to_vector(), want.h.to_vector());
  EXPECT_EQ(got.l.to_vector(), want.l.to_vector());
  EXPECT_EQ(got.c.to_vector(), want.c.to_vector());
  EXPECT_EQ(got.v.to_vector(), want.v.to_vector());
}

TEST_F(RecentBarsTest, ServesTheSameRowsAsThePerStockReader) {
  const std::map<std::string, Pieces> stocks{
      {"AAA", {{"AAA", 0, OPEN_END}}},
      {"NEW", {{"OLD", 0, 20240110}, {"NEW", 20240110, OPEN_END}}},
      {"BZO", {{"BZO", 0, OPEN_END}}},
      {"XX", {{"XX", 0, OPEN_END}}},
      {"MISSING", {{"NOPE", 0, OPEN_END}}},
      {"OVERLAP", {{"NEW", 20240111, OPEN_END}, {"OLD", 0, OPEN_END}, {"NEW", 0, OPEN_END}}},
  };
  // A code listed twice takes its later place in both readers.
  const std::vector<std::vector<std::string>> lists{{"EQ", "BE", "BZ"}, {"BE", "EQ"}, {"BE", "EQ", "BE"}, {"BZ"}, {}};
  // Read on the store's connection alone, or shared out by runs of symbols over more connections
  // (more of them than symbols too).
  std::vector<std::unique_ptr<store::BarReader>> others;
  for (int i = 0; i < 7; ++i) others.push_back(std::make_unique<store::BarReader>(dir_ / "kestrix.sqlite"));
  for (const auto& series : lists) {
    for (std::int64_t since : {0, 20240105}) {
      for (std::size_t n : {1, 2, 3, 8}) {
        std::vector<sqlite3*> cons = {store_->con()};
        for (std::size_t i = 1; i < n; ++i) cons.push_back(others[i - 1]->con());
        const RecentBars reader(cons, since, series);
        for (const auto& [name, pieces] : stocks) {
          for (std::int64_t lo : {since, std::int64_t{20240106}, std::int64_t{20240111}, std::int64_t{20240130}}) {
            SCOPED_TRACE(name + " since " + std::to_string(since) + " lo " + std::to_string(lo) + " series " +
                         std::to_string(series.size()) + " connections " + std::to_string(n));
            Pieces raised = pieces;
            for (auto& p : raised) p.from = std::max(p.from, lo);
            const std::optional<Bars> got = reader.get(pieces, lo);
            ASSERT_TRUE(got.has_value());
            expect_same(*got, store_->bars_for(raised, series));
          }
        }
      }
    }
  }
}

TEST_F(RecentBarsTest, SeriesPriorityAndWindow) {
  const Pieces aaa{{"AAA", 0, OPEN_END}};
  const RecentBars eq_first(store_->con(), 20240105, {"EQ", "BE", "BZ"});
  EXPECT_FALSE(eq_first.get(aaa, 20240104).has_value());  // not read that far back
  const Bars a = *eq_first.get(aaa, 20240105);
  EXPECT_EQ(a.d.to_vector(), (std::vector<std::int64_t>{20240105, 20240106, 20240107, 20240108, 20240109, 20240110,
                                                        20240111, 20240112}));
  EXPECT_EQ(a.c[1], 106);  // EQ wins on the 6th
  const RecentBars be_first(store_->con(), 20240105, {"BE", "EQ"});
  const Bars b = *be_first.get(aaa, 20240106);
  EXPECT_EQ(b.d[0], 20240106);
  EXPECT_EQ(b.c[0], 206);  // BE wins, never averaged
  EXPECT_EQ(b.c[1], 107);

  const Bars joined = *eq_first.get({{"OLD", 0, 20240110}, {"NEW", 20240110, OPEN_END}}, 20240108);
  EXPECT_EQ(joined.c.to_vector(), (std::vector<double>{308, 309, 410, 411, 412}));

  const std::optional<Bars> none = eq_first.get({{"XX", 0, OPEN_END}}, 20240105);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(eq_first.by().count("XX") == 0);  // a series not listed is never read

  const RecentBars no_series(store_->con(), 0, {});
  EXPECT_TRUE(no_series.by().empty());
  EXPECT_TRUE(no_series.get(aaa, 0)->empty());
  const RecentBars everything(store_->con(), 0, {"EQ"});
  EXPECT_EQ(everything.get(aaa, 0)->size(), 12u);
}

// A bar of a damaged database dated on no calendar day or outside the years handled, or with a
// price missing or negative, is left out, as the store's own reader leaves it out, on one
// connection or shared out over several.
TEST_F(RecentBarsTest, BarsOnNoCalendarDayAreLeftOut) {
  for (const char* row : {"'AAA', 'EQ', 20240132, 1, 1, 1, 1", "'AAA', 'BE', 20240230, 1, 1, 1, 1",
                          "'NEW', 'EQ', 20240100, 1, 1, 1, 1", "'AAA', 'EQ', 21000101, 1, 1, 1, 1",
                          "'AAA', 'EQ', 20240113, 1, 1, 1, NULL", "'AAA', 'BE', 20240114, 1, 1, -1, 1"}) {
    const std::string insert = std::string("INSERT INTO bars VALUES (") + row + ", 1, '')";
    ASSERT_EQ(sqlite3_exec(store_->con(), insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const Pieces aaa{{"AAA", 0, OPEN_END}}, nw{{"OLD", 0, 20240110}, {"NEW", 20240110, OPEN_END}};
  store::BarReader other(dir_ / "kestrix.sqlite");
  for (const std::vector<sqlite3*>& cons : {std::vector<sqlite3*>{store_->con()}, {store_->con(), other.con()}}) {
    const RecentBars reader(cons, 0, {"BE", "EQ"});
    const Bars a = *reader.get(aaa, 0);
    EXPECT_EQ(a.size(), 12u);
    EXPECT_EQ(a.last_date(), 20240112);
    expect_same(a, store_->bars_for(aaa, {"BE", "EQ"}));
    expect_same(*reader.get(nw, 0), store_->bars_for(nw, {"BE", "EQ"}));
    EXPECT_EQ(reader.get(nw, 0)->d[0], 20240101);
  }
}

}  // namespace
}  // namespace kestrix::bars
