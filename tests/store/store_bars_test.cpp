// Saving a day and reading stocks back: bars over symbol pieces and series priority, previous
// closes, names and latest info, the summary readers and closes.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "store/fixture.hpp"

namespace kestrix::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testing::row;
using testing::rows;
using testing::sql;
using testing::StoreTest;
using corpactions::SymbolPiece;

constexpr std::int64_t OPEN = corpactions::OPEN_END;

class DailyBars : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_.emplace(db_path());
  }
  Store& s() { return *s_; }
  std::vector<std::int64_t> dates(const bars::BarFrame& f) { return f.d.to_vector(); }
  std::vector<double> closes_of(const bars::BarFrame& f) { return f.c.to_vector(); }

  std::optional<Store> s_;
};

TEST_F(DailyBars, SavedDayComesBackExactly) {
  bhavcopy::DayRow r = row("RELIANCE", "EQ", 20240708, 0, "INE002A01018", "Reliance Industries");
  r.open = 3170.05;
  r.high = 3195.3;
  r.low = 3152.1;
  r.close = 3177.9500000000003;
  r.volume = 5'123'456'789'012LL;
  s().save_day(20240708, {r});
  auto f = s().bars_for({{"RELIANCE", 0, OPEN}}, {"EQ"});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f.d[0], 20240708);
  EXPECT_EQ(f.o[0], 3170.05);
  EXPECT_EQ(f.h[0], 3195.3);
  EXPECT_EQ(f.l[0], 3152.1);
  EXPECT_EQ(f.c[0], 3177.9500000000003);
  EXPECT_EQ(f.v[0], 5'123'456'789'012LL);
  EXPECT_THAT(rows(s().con(), "SELECT isin FROM bars"), ElementsAre("INE002A01018"));
  EXPECT_THAT(rows(s().con(), "SELECT status, rows FROM days"), ElementsAre("ok|1"));
}

TEST_F(DailyBars, SeriesPriorityPicksOneRowPerDate) {
  s().save_day(20240102, {row("ABC", "EQ", 20240102, 100), row("ABC", "BE", 20240102, 200)});
  s().save_day(20240103, {row("ABC", "BE", 20240103, 201)});
  s().save_day(20240104, {row("ABC", "BZ", 20240104, 302), row("ABC", "XX", 20240104, 999)});
  struct Case {
    std::vector<std::string> series;
    std::vector<std::int64_t> dates;
    std::vector<double> closes;
  };
  const Case cases[] = {
      {{"EQ", "BE", "BZ"}, {20240102, 20240103, 20240104}, {100, 201, 302}},
      {{"BE", "EQ"}, {20240102, 20240103}, {200, 201}},
      {{"EQ"}, {20240102}, {100}},
      // A code listed twice takes its later position.
      {{"BE", "EQ", "BE"}, {20240102, 20240103}, {100, 201}},
      {{}, {}, {}},
      {{"N1"}, {}, {}},
  };
  for (const auto& c : cases) {
    auto f = s().bars_for({{"ABC", 0, OPEN}}, c.series);
    EXPECT_EQ(dates(f), c.dates) << ::testing::PrintToString(c.series);
    EXPECT_EQ(closes_of(f), c.closes) << ::testing::PrintToString(c.series);
  }
}

TEST_F(DailyBars, PiecesJoinARenamedStockInDateOrder) {
  // OLD trades until the rename on 20240104; NEW from then on. A stray OLD bar after the
  // rename and a NEW bar before it lie outside their pieces.
  s().save_day(20240102, {row("OLD", "EQ", 20240102, 10), row("NEW", "EQ", 20240102, 99)});
  s().save_day(20240103, {row("OLD", "EQ", 20240103, 11)});
  s().save_day(20240104, {row("NEW", "EQ", 20240104, 12), row("OLD", "EQ", 20240104, 98)});
  s().save_day(20240105, {row("NEW", "EQ", 20240105, 13)});
  // Pieces given newest first still give ascending dates.
  auto f = s().bars_for({{"NEW", 20240104, OPEN}, {"OLD", 0, 20240104}}, {"EQ"});
  EXPECT_THAT(dates(f), ElementsAre(20240102, 20240103, 20240104, 20240105));
  EXPECT_THAT(closes_of(f), ElementsAre(10, 11, 12, 13));
  // from is inclusive, to exclusive.
  EXPECT_THAT(dates(s().bars_for({{"OLD", 20240103, 20240104}}, {"EQ"})), ElementsAre(20240103));
  // Overlapping pieces: the earlier piece's bar of a date stays.
  EXPECT_THAT(closes_of(s().bars_for({{"OLD", 0, OPEN}, {"NEW", 0, OPEN}}, {"EQ"})),
              ElementsAre(10, 11, 98, 13));
  EXPECT_THAT(closes_of(s().bars_for({{"NEW", 0, OPEN}, {"OLD", 0, OPEN}}, {"EQ"})),
              ElementsAre(99, 11, 12, 13));
  EXPECT_TRUE(s().bars_for({}, {"EQ"}).empty());
  EXPECT_TRUE(s().bars_for({{"OLD", 20240201, OPEN}, {"NONE", 0, OPEN}}, {"EQ"}).empty());
}

// The export's reader threads read through a connection of their own: the same rows as the
// store's own reads, over several series, pieces and missing prices.
TEST_F(DailyBars, ReaderConnectionReadsWhatTheStoreReads) {
  s().save_day(20240102, {row("OLD", "EQ", 20240102, 10), row("OLD", "BE", 20240102, 50), row("NEW", "EQ", 20240102, 99)});
  s().save_day(20240103, {row("OLD", "BE", 20240103, 11)});
  s().save_day(20240104, {row("NEW", "EQ", 20240104, 12), row("OLD", "EQ", 20240104, 98)});
  sql(s().con(), "INSERT INTO bars VALUES ('NEW', 'EQ', 20240105, NULL, 2, 1, 1.5, 10, '')");
  BarReader reader(db_path());
  const std::vector<std::vector<SymbolPiece>> pieces = {
      {{"NEW", 20240104, OPEN}, {"OLD", 0, 20240104}}, {{"OLD", 0, OPEN}, {"NEW", 0, OPEN}}, {{"NONE", 0, OPEN}}, {}};
  const std::vector<std::vector<std::string>> series = {{"EQ"}, {"BE", "EQ"}, {"EQ", "BE", "EQ"}, {}};
  for (const auto& p : pieces)
    for (const auto& ser : series) {
      const auto want = s().bars_for(p, ser), got = reader.bars_for(p, ser);
      const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](double x, double y) { return x == y || (x != x && y != y); });
      };
      EXPECT_EQ(got.d.to_vector(), want.d.to_vector()) << ::testing::PrintToString(ser);
      EXPECT_TRUE(same(got.o.to_vector(), want.o.to_vector()));
      EXPECT_EQ(got.c.to_vector(), want.c.to_vector());
      EXPECT_EQ(got.v.to_vector(), want.v.to_vector());
    }
  EXPECT_THAT(closes_of(reader.bars_for({{"NEW", 0, OPEN}}, {"EQ"})), ElementsAre(99, 12));  // no open: left out
  EXPECT_THROW(BarReader(db_path().parent_path() / "missing.db"), StoreError);
}

// A damaged database's bar with a price that is missing, negative, not finite or above what a
// daily file may give, a close of 0, or a negative volume, would put "nan", a wrong level or
// hundreds of digits into the files: every reader leaves it out, naming it once with the value
// at fault. A price of exactly the daily files' limit, an open, high and low of 0 (as a daily
// file may give them) and a volume of 0 stay.
TEST_F(DailyBars, BarWithAValueNoFileCanCarryIsLeftOutAndNamedOnce) {
  s().save_day(20240102, {row("N", "EQ", 20240102, 11.5)});
  s().save_day(20240110, {row("N", "EQ", 20240110, 12.5)});
  struct Bad {
    const char* values;  // open, high, low, close, volume
    const char* why;
  };
  const std::vector<Bad> bad = {{"NULL, 2, 1, 1.5, 10", "its open is missing"},
                                {"1, NULL, 1, 1.5, 10", "its high is missing"},
                                {"1, 2, 1, NULL, 10", "its close is missing"},
                                {"1, 2, -0.5, 1.5, 10", "its low is negative"},
                                {"1, 2, 1, -1.5, 10", "its close is negative"},
                                {"1, 9e999, 1, 1.5, 10", "its high is not finite"},
                                {"-9e999, 2, 1, 1.5, 10", "its open is negative"},
                                {"-1, NULL, 1, 1.5, 10", "its open is negative"},
                                {"1, 2, 1, 0, 10", "its close is 0"},
                                {"0, 0, 0, -0.0, 10", "its close is 0"},
                                {"1, 1e308, 1, 1.5, 10", "its high is too large"},
                                {"1, 2, 1, 1000000000.01, 10", "its close is too large"},
                                {"1, 2, 1, 1.5, -5", "its volume is negative"}};
  std::vector<std::string> named;
  for (std::size_t k = 0; k < bad.size(); ++k) {
    const std::int64_t date = 20240201 + static_cast<std::int64_t>(k);
    sql(s().con(), fmt::format("INSERT INTO bars VALUES ('N', 'EQ', {}, {}, '')", date, bad[k].values));
    named.push_back(fmt::format("WARNING N: the stored bar dated {} is left out of the exports and checks: {} (the "
                                "database is damaged)",
                                date, bad[k].why));
  }
  sql(s().con(), "INSERT INTO bars VALUES ('N', 'EQ', 20240301, 1e9, 1e9, 1e9, 1e9, 0, '')");
  sql(s().con(), "INSERT INTO bars VALUES ('N', 'EQ', 20240304, 0, 0, 0, 3.5, 10, '')");
  const testing::StoreLog log;
  BarReader reader(db_path());
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_THAT(dates(s().bars_for({{"N", 0, OPEN}}, {"EQ"})), ElementsAre(20240102, 20240110, 20240301, 20240304));
    EXPECT_THAT(closes_of(reader.bars_for({{"N", 0, OPEN}}, {"EQ"})), ElementsAre(11.5, 12.5, 1e9, 3.5));
  }
  EXPECT_THAT(log.lines(), UnorderedElementsAreArray(named));
}

// A damaged database's bar whose date is no calendar day, or lies outside the years 1900 to 2099,
// can be given to no file: every reader leaves it out, and the first read of it in the process
// names the symbol and the date.
TEST_F(DailyBars, BarOnNoCalendarDayIsLeftOutAndNamedOnce) {
  s().save_day(20240228, {row("ABC", "EQ", 20240228, 10)});
  s().save_day(20240229, {row("ABC", "EQ", 20240229, 11)});
  s().save_day(20240301, {row("ABC", "EQ", 20240301, 12)});
  for (const char* bad : {"20240230", "20240100", "20241301", "0", "18991231", "21000101", "99991231"})
    sql(s().con(), std::string("INSERT INTO bars VALUES ('ABC', 'EQ', ") + bad + ", 9, 9, 9, 9, 9, '')");
  sql(s().con(), "INSERT INTO bars VALUES ('ABC', 'BE', 20230229, 9, 9, 9, 9, 9, '')");
  sql(s().con(), "INSERT INTO bars VALUES ('ONLY', 'EQ', 20240431, 9, 9, 9, 9, 9, '')");
  const testing::StoreLog log;
  BarReader reader(db_path());
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_THAT(dates(s().bars_for({{"ABC", 0, OPEN}}, {"EQ", "BE"})), ElementsAre(20240228, 20240229, 20240301));
    EXPECT_THAT(dates(reader.bars_for({{"ABC", 0, OPEN}}, {"BE", "EQ"})), ElementsAre(20240228, 20240229, 20240301));
    // The stored dates span the bars the readers give: the export appends after the last of them.
    const auto ranges = s().symbol_ranges({"EQ", "BE"});
    EXPECT_EQ(ranges, (std::map<std::string, DateRange>{{"ABC", {20240228, 20240301}}}));
    EXPECT_EQ(s().symbol_ranges({"BE"}), (std::map<std::string, DateRange>{}));
  }
  const auto named = [](const std::string& sym, const char* date) {
    return "WARNING " + sym + ": the stored bar dated " + date +
           " is left out of the exports and checks: that is not a calendar day (the database is damaged)";
  };
  const auto far = [](const char* date) {
    return std::string("WARNING ABC: the stored bar dated ") + date +
           " is left out of the exports and checks: that lies outside the years 1900 to 2099 (the database is damaged)";
  };
  EXPECT_THAT(log.lines(), UnorderedElementsAre(named("ABC", "0"), named("ABC", "20240100"), named("ABC", "20240230"),
                                                named("ABC", "20241301"), named("ABC", "20230229"),
                                                named("ONLY", "20240431"), far("18991231"), far("21000101"),
                                                far("99991231")));
}

TEST_F(DailyBars, PrevCloseStoredOnlyWhenPositive) {
  s().save_day(20240102, {row("A", "EQ", 20240102, 1, "", "", "", 101.5),
                          row("B", "EQ", 20240102, 1, "", "", "", 0.0),
                          row("C", "EQ", 20240102, 1, "", "", "", std::nullopt),
                          row("D", "EQ", 20240102, 1, "", "", "", -3.0)});
  EXPECT_THAT(rows(s().con(), "SELECT symbol, series, date, prev FROM prev_close"),
              ElementsAre("A|EQ|20240102|101.5"));
}

TEST_F(DailyBars, NamesFollowTheLastSavedFileAndLatestInfoTheNewestDay) {
  s().save_day(20240105, {row("S", "EQ", 20240105, 1, "INE1", "Name One", "TICK1")});
  s().save_day(20240102, {row("S", "EQ", 20240102, 1, "INE0", "Name Zero", "TICK0")});
  EXPECT_THAT(rows(s().con(), "SELECT name, isin FROM names"), ElementsAre("Name Zero|INE0"));
  EXPECT_THAT(rows(s().con(), "SELECT ticker, name, date FROM latest_info"), ElementsAre("TICK1|Name One|20240105"));
  EXPECT_EQ(s().name_of("S"), "Name One");
  // A newer day with an empty ticker keeps the stored ticker but moves the date.
  s().save_day(20240108, {row("S", "EQ", 20240108, 1, "", "Name Two", "")});
  EXPECT_THAT(rows(s().con(), "SELECT ticker, name, date FROM latest_info"), ElementsAre("TICK1|Name Two|20240108"));
  // A row with neither name nor ticker leaves names and latest_info alone.
  s().save_day(20240109, {row("S", "EQ", 20240109, 1, "INE9")});
  EXPECT_THAT(rows(s().con(), "SELECT ticker, name, date FROM latest_info"), ElementsAre("TICK1|Name Two|20240108"));
  EXPECT_THAT(rows(s().con(), "SELECT name, isin FROM names"), ElementsAre("Name Two|"));
  EXPECT_EQ(s().latest_info(), (std::map<std::string, TickerName>{{"S", {"TICK1", "Name Two"}}}));
}

TEST_F(DailyBars, NamesKeepTheLastSeriesRowOfTheTable) {
  s().save_day(20240102, {row("S", "EQ", 20240102, 1, "I1", "From EQ"), row("S", "BE", 20240102, 1, "I2", "From BE")});
  EXPECT_THAT(rows(s().con(), "SELECT name, isin FROM names"), ElementsAre("From BE|I2"));
}

// A stored names row differing in one column only (or holding NULLs) is still replaced whole.
TEST_F(DailyBars, NamesRowReplacedWhenOnlyOneColumnDiffers) {
  sql(s().con(), "INSERT INTO names VALUES ('N', NULL, NULL)");
  struct Case {
    const char* name;
    const char* isin;
    const char* stored;
  } cases[] = {{"Same", "I1", "Same|I1"}, {"Same", "I2", "Same|I2"}, {"Same", "", "Same|"}, {"Other", "", "Other|"}};
  std::int64_t d = 20240102;
  for (const auto& c : cases) {
    s().save_day(d, {row("N", "EQ", d, 1, c.isin, c.name)});
    EXPECT_THAT(rows(s().con(), "SELECT name, isin FROM names"), ElementsAre(c.stored)) << c.name << " " << c.isin;
    ++d;
  }
}

TEST_F(DailyBars, NameOfFallsBackToNamesThenTheSymbol) {
  sql(s().con(),
      "INSERT INTO latest_info VALUES ('A', 'TA', '', 20240102), ('B', 'TB', NULL, 20240102),"
      " ('D', 'TD', 'Delta Latest', 20240102);"
      "INSERT INTO names VALUES ('A', 'Alpha Ltd', ''), ('B', 'Beta Ltd', ''), ('C', '', ''), ('D', 'Delta Old', '');");
  EXPECT_EQ(s().name_of("A"), "Alpha Ltd");
  EXPECT_EQ(s().name_of("B"), "Beta Ltd");
  EXPECT_EQ(s().name_of("C"), "C");
  EXPECT_EQ(s().name_of("D"), "Delta Latest");
  EXPECT_EQ(s().name_of("ZZZ"), "ZZZ");
  EXPECT_EQ(s().latest_info().at("B"), (TickerName{"TB", ""}));
  // All at once: the symbols that have a name, each as name_of gives it.
  EXPECT_EQ(s().names_all(), (std::map<std::string, std::string>{
                                 {"A", "Alpha Ltd"}, {"B", "Beta Ltd"}, {"D", "Delta Latest"}}));
}

TEST_F(DailyBars, SavingADayAgainReplacesItsRowsAndKeepsOthers) {
  s().save_day(20240102, {row("A", "EQ", 20240102, 10, "", "", "", 9.0), row("B", "EQ", 20240102, 20)});
  s().save_day(20240102, {row("A", "EQ", 20240102, 11, "", "", "", 9.5)});
  EXPECT_THAT(closes_of(s().bars_for({{"A", 0, OPEN}}, {"EQ"})), ElementsAre(11));
  EXPECT_THAT(closes_of(s().bars_for({{"B", 0, OPEN}}, {"EQ"})), ElementsAre(20));
  EXPECT_THAT(rows(s().con(), "SELECT prev FROM prev_close"), ElementsAre("9.5"));
  EXPECT_THAT(rows(s().con(), "SELECT status, rows FROM days"), ElementsAre("ok|1"));
}

// Days saved newest first with their bars held until the commit end up exactly as days saved
// one at a time: bars, previous closes, ranges, names, latest info and day marks.
TEST_F(DailyBars, HeldBarsWrittenAtCommitEqualDaysSavedOneAtATime) {
  auto days = [](std::int64_t d) {
    bhavcopy::ParsedDay day = {row("B", "EQ", d, 20 + d % 100, "INEB", "Beta " + std::to_string(d), "", 19.5),
                               row("A", "EQ", d, 10 + d % 100, "", "Alpha", "TA"),
                               row("A", "BE", d, 11 + d % 100, "", "", "", 0.0)};
    if (d == 20240103) day.push_back(row("A", "EQ", d, 77, "", "", "", 76.0));  // repeated key: last wins
    return day;
  };
  const std::vector<std::int64_t> order = {20240105, 20240104, 20240103, 20240102, 20240103};
  const char* queries[] = {"SELECT * FROM bars ORDER BY symbol, series, date",
                           "SELECT * FROM prev_close ORDER BY symbol, series, date",
                           "SELECT * FROM sym_range ORDER BY symbol, series", "SELECT * FROM names ORDER BY symbol",
                           "SELECT * FROM latest_info ORDER BY symbol", "SELECT date, status, rows FROM days"};
  for (std::int64_t d : order) s().save_day(d, days(d));
  std::vector<std::vector<std::string>> expected;
  for (const char* q : queries) expected.push_back(rows(s().con(), q));

  Store held(dir_ / "held.sqlite");
  held.hold_bars(true);
  for (std::size_t i = 0; i < order.size(); ++i) {
    held.save_day(order[i], days(order[i]), false);
    if (i == 1) {
      EXPECT_THAT(rows(held.con(), "SELECT COUNT(*) FROM bars"), ElementsAre("0")) << "written before the commit";
      held.commit();
    }
  }
  held.hold_bars(false);  // commits the rest
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(rows(held.con(), queries[i]), expected[i]) << queries[i];
  EXPECT_THAT(rows(held.con(), "SELECT COUNT(*) FROM temp.kestrix_held"), ElementsAre("0"));
}

// Held rows belong to the open transaction: a store closed before its commit keeps neither
// the rows nor the day marks, and a day saved after hold_bars(false) is written at once.
TEST_F(DailyBars, HeldBarsAreLostWithTheirUncommittedDays) {
  {
    Store held(db_path().parent_path() / "held.sqlite");
    held.hold_bars(true);
    held.save_day(20240102, {row("A", "EQ", 20240102, 10)}, false);
    held.commit();
    held.save_day(20240103, {row("A", "EQ", 20240103, 11)}, false);
  }
  Store again(db_path().parent_path() / "held.sqlite");
  EXPECT_THAT(rows(again.con(), "SELECT date, close FROM bars"), ElementsAre("20240102|10.0"));
  EXPECT_THAT(rows(again.con(), "SELECT date FROM days"), ElementsAre("20240102"));
  again.hold_bars(true);
  again.hold_bars(false);
  again.save_day(20240104, {row("A", "EQ", 20240104, 12)}, false);
  EXPECT_EQ(again.bars_for({{"A", 0, OPEN}}, {"EQ"}).size(), 2u);
}

TEST_F(DailyBars, EmptyDayOnlyMarksTheDay) {
  s().save_day(20240102, {});
  EXPECT_THAT(rows(s().con(), "SELECT date, status, rows FROM days"), ElementsAre("20240102|ok|0"));
  for (const char* t : {"bars", "prev_close", "names", "latest_info", "sym_range"})
    EXPECT_THAT(rows(s().con(), std::string("SELECT COUNT(*) FROM ") + t), ElementsAre("0")) << t;
}

TEST_F(DailyBars, SummaryReaders) {
  for (std::int64_t d = 20240101; d <= 20240109; ++d) {
    bhavcopy::ParsedDay day;
    if (d <= 20240105) day.push_back(row("X", "EQ", d, 1, d == 20240101 ? "INEX1" : ""));
    if (d >= 20240103) day.push_back(row("X", "BE", d, 1, d == 20240109 ? "INEX2" : ""));
    if (d >= 20240104) day.push_back(row("Y", "BZ", d, 1));
    s().save_day(d, day);
  }
  EXPECT_EQ(s().symbol_ranges({"EQ", "BE"}), (std::map<std::string, DateRange>{{"X", {20240101, 20240109}}}));
  EXPECT_EQ(s().symbol_ranges({"EQ"}), (std::map<std::string, DateRange>{{"X", {20240101, 20240105}}}));
  EXPECT_THAT(s().symbol_ranges({}), IsEmpty());
  EXPECT_THAT(s().raw_symbols({"EQ", "BE"}), ElementsAre("X"));
  EXPECT_THAT(s().raw_symbols({"BE", "BZ"}), UnorderedElementsAre("X", "Y"));
  EXPECT_THAT(s().raw_symbols({}), IsEmpty());
  EXPECT_EQ(s().isins(), (std::map<std::string, std::string>{{"X", "INEX2"}}));
  EXPECT_EQ(s().first_seen(), (std::map<std::string, std::int64_t>{{"X", 20240101}, {"Y", 20240104}}));
}

TEST_F(DailyBars, ClosesOnePerDateInRange) {
  s().save_day(20240102, {row("S", "EQ", 20240102, 10), row("S", "BE", 20240102, 20)});
  s().save_day(20240103, {row("S", "EQ", 20240103, 11)});
  s().save_day(20240104, {row("S", "BE", 20240104, 22), row("T", "EQ", 20240104, 5)});
  // "BE" sorts before "EQ", so its close wins on the shared date.
  EXPECT_EQ(s().closes("S", 20240101, 20240131),
            (std::vector<DateClose>{{20240102, 20}, {20240103, 11}, {20240104, 22}}));
  EXPECT_EQ(s().closes("S", 20240103, 20240103), (std::vector<DateClose>{{20240103, 11}}));
  EXPECT_THAT(s().closes("S", 20240105, 20240110), IsEmpty());
}

}  // namespace
}  // namespace kestrix::store
