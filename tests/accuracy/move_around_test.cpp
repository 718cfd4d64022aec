#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <string>

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/store/store.hpp"

namespace kestrix::accuracy {
namespace {

using corpactions::SymbolPiece;

// An in-memory database with the store's schema.
class MoveAround : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &con_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(con_, store::SCHEMA, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(con_);
  }
  void TearDown() override { sqlite3_close(con_); }

  void bar(const std::string& symbol, std::int64_t date, double open, double close, const std::string& series = "EQ") {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(con_,
                                 "INSERT INTO bars(symbol, series, date, open, high, low, close, volume, isin) "
                                 "VALUES (?,?,?,?,?,?,?,100,'')",
                                 -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(s, 1, symbol.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, series.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, date);
    sqlite3_bind_double(s, 4, open);
    sqlite3_bind_double(s, 5, std::max(open, close));
    sqlite3_bind_double(s, 6, std::min(open, close));
    sqlite3_bind_double(s, 7, close);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(con_);
    sqlite3_finalize(s);
  }

  sqlite3* con_ = nullptr;
  const Pieces one_{{"ABC", 0, corpactions::OPEN_END}};
};

TEST_F(MoveAround, RatiosWithAndWithoutTheEventFactors) {
  bar("ABC", 20240104, 510, 500);
  bar("ABC", 20240105, 98, 100);
  const Bars b(con_, {"EQ", "BE"});
  EXPECT_EQ(move_around(b, one_, 20240105, {}), (Move{20240104, 20240105, 0.2, 0.196}));
  EXPECT_EQ(move_around(b, one_, 20240105, {{20240105, 0.2}}), (Move{20240104, 20240105, 1.0, 0.98}));
  // An event on the pre date or after the post date does not count; one on the post date and
  // others between the bars multiply; factors not above 0 are ignored.
  EXPECT_EQ(move_around(b, one_, 20240105, {{20240104, 0.5}, {20240106, 0.5}, {20240105, 0.2}})->close_ratio, 1.0);
  bar("ABC", 20240110, 100, 100);
  bar("ABC", 20240101, 100, 400);
  const auto m = move_around(b, Pieces{{"ABC", 0, 20240104}, {"ABC", 20240110, corpactions::OPEN_END}}, 20240105,
                             {{20240102, 0.5}, {20240105, 0.5}, {20240110, 2.0}, {20240107, 0.0}, {20240108, -1}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pre_date, 20240101);
  EXPECT_EQ(m->post_date, 20240110);
  EXPECT_EQ(m->close_ratio, 100 / (400 * 0.5 * 0.5 * 2.0));
}

TEST_F(MoveAround, NothingWithoutBothSidesOrAcrossALongGap) {
  bar("ABC", 20240101, 10, 10);
  bar("ABC", 20240116, 10, 10);
  bar("ABC", 20241225, 10, 10);
  bar("ABC", 20250109, 10, 10);  // 15 days across the year end
  bar("ABC", 20250301, 10, 10);
  const Bars b(con_, {"EQ"});
  EXPECT_TRUE(move_around(b, one_, 20240110, {}));         // gap 15: a result
  EXPECT_TRUE(move_around(b, one_, 20250101, {}));         // gap 15 across the year end
  EXPECT_FALSE(move_around(b, one_, 20250201, {}));        // gap of 51 days
  EXPECT_FALSE(move_around(b, one_, 20250302, {}));        // stopped trading
  EXPECT_FALSE(move_around(b, one_, 20240101, {}));        // listed on the ex-date
  EXPECT_FALSE(move_around(b, Pieces{}, 20240110, {}));    // no pieces
  bar("XYZ", 20240101, 10, 10);
  bar("XYZ", 20240117, 10, 10);
  EXPECT_FALSE(move_around(b, Pieces{{"XYZ", 0, corpactions::OPEN_END}}, 20240110, {}));  // gap 16
}

TEST_F(MoveAround, ZeroPricesAndSeries) {
  bar("Z", 20240102, 5, 0);
  bar("Z", 20240103, 0, 7);
  bar("Z", 20240104, 9, 14);
  bar("Z", 20240105, 30, 30, "XX");  // a series not looked in
  const Bars b(con_, {"EQ"});
  const Pieces p{{"Z", 0, corpactions::OPEN_END}};
  EXPECT_FALSE(move_around(b, p, 20240103, {}));  // the bar before has a close of 0: left out, none before it
  EXPECT_EQ(move_around(b, p, 20240104, {}), (Move{20240103, 20240104, 2.0, 9.0 / 7.0}));
  bar("Z", 20240101, 1, 7);
  // Post open 0 counts as the close.
  EXPECT_EQ(move_around(b, Pieces{{"Z", 20240101, 20240102}, {"Z", 20240103, 20240104}}, 20240102, {}),
            (Move{20240101, 20240103, 1.0, 1.0}));
  EXPECT_FALSE(b.on_or_after(p, 20240105));
}

TEST_F(MoveAround, LookupsFollowPieceBoundsAndTheEarlierPieceOnTies) {
  bar("OLD", 20240101, 1, 1);
  bar("OLD", 20240105, 2, 2);  // dated the old piece's end: not seen through it
  bar("NEW", 20240105, 3, 3);
  bar("NEW", 20240108, 4, 4);
  bar("DUP", 20240108, 5, 5);
  const Bars b(con_, {"EQ"});
  const Pieces p{{"OLD", 0, 20240105}, {"NEW", 20240105, corpactions::OPEN_END}};
  EXPECT_EQ(b.before(p, 20240105), (Bar{20240101, 1, 1}));
  EXPECT_EQ(b.on_or_after(p, 20240105), (Bar{20240105, 3, 3}));
  EXPECT_EQ(b.on_or_after(p, 20240102), (Bar{20240105, 3, 3}));
  EXPECT_EQ(b.before(p, 20240108), (Bar{20240105, 3, 3}));  // never the bar dated d
  const Pieces tie{{"NEW", 0, corpactions::OPEN_END}, {"DUP", 0, corpactions::OPEN_END}};
  EXPECT_EQ(b.before(tie, 20240109)->open, 4);
  EXPECT_EQ(b.on_or_after(tie, 20240106)->open, 4);
  const Pieces tie2{{"DUP", 0, corpactions::OPEN_END}, {"NEW", 0, corpactions::OPEN_END}};
  EXPECT_EQ(b.before(tie2, 20240109)->open, 5);
  // Move from the old symbol's piece to the new one.
  EXPECT_EQ(move_around(b, p, 20240105, {})->close_ratio, 3.0);
}

// A damaged database's bars dated on no calendar day, on both sides of an ex-date: the
// lookups pass over them to the real bars, and the move is measured between those.
TEST_F(MoveAround, LookupsPassOverBarsOnNoCalendarDay) {
  bar("ABC", 20240228, 100, 100);
  bar("ABC", 20240230, 1, 1);
  bar("ABC", 20240231, 1, 1);
  bar("ABC", 20240300, 1, 1);
  bar("ABC", 20240301, 50, 50);
  bar("ABC", 20249999, 1, 1);
  const Bars b(con_, {"EQ"});
  EXPECT_EQ(b.before(one_, 20240301), (Bar{20240228, 100, 100}));
  EXPECT_EQ(b.on_or_after(one_, 20240229), (Bar{20240301, 50, 50}));
  EXPECT_FALSE(b.on_or_after(one_, 20240302));
  EXPECT_EQ(move_around(b, one_, 20240301, {{20240301, 0.5}}), (Move{20240228, 20240301, 1.0, 1.0}));
}

TEST(Dates, DaysApartCountsCalendarDays) {
  EXPECT_EQ(days_apart(20240101, 20240116), 15);
  EXPECT_EQ(days_apart(20240116, 20240101), 15);
  EXPECT_EQ(days_apart(20240228, 20240301), 2);
  EXPECT_EQ(days_apart(20231231, 20240101), 1);
  EXPECT_EQ(dt(20240229), std::chrono::year(2024) / 2 / 29);
  EXPECT_THROW(dt(20230229), std::invalid_argument);
  EXPECT_THROW(days_apart(20240100, 20240101), std::invalid_argument);
  for (std::int64_t bad : {0LL, 101LL, -20240101LL, 100000101LL}) EXPECT_THROW(dt(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace kestrix::accuracy
