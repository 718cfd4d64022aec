/*
 * Compares closes of the same company on two exchanges, matched by ISIN and date, and checks the
 * CSV file of differences. The fixture fills two SQLite files and closes them; a test may then
 * alter one through a short-lived Db before it runs cross_check on the paths and looks at the
 * count and the file's text. The tests share these hand-picked bars, so a new bar or price can
 * change the expected rows of several of them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "kestrix/adjust/quality.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::quality {
namespace {

namespace fs = std::filesystem;

// A small exchange database file with the store's schema, filled through plain SQL.
class Db {
 public:
  // Tests reopen files that SetUp has filled, so store::SCHEMA has to accept tables that already
  // exist and keep their rows.
  explicit Db(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &con_), SQLITE_OK);
    exec("PRAGMA synchronous=OFF");  // fixtures only; keeps the tests fast
    exec(store::SCHEMA);
  }
  ~Db() { sqlite3_close(con_); }
  // A copy would close the same connection a second time.
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(con_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  Db& ok_days(std::initializer_list<std::int64_t> days) {
    for (auto d : days) exec("INSERT INTO days VALUES (" + std::to_string(d) + ", 'ok', 1, '')");
    return *this;
  }
  // close goes into the SQL unquoted, so a caller can pass NULL as well as a number; the other
  // texts must not contain a single quote.
  Db& bar(const std::string& symbol, const std::string& series, std::int64_t date, const std::string& close,
          const std::string& isin) {
    exec("INSERT INTO bars VALUES ('" + symbol + "', '" + series + "', " + std::to_string(date) + ", 1, 1, 1, " +
         close + ", 10, '" + isin + "')");
    return *this;
  }
  sqlite3* con() const { return con_; }

 private:
  sqlite3* con_ = nullptr;
};

class CrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = util::make_private_temp_dir("cross_check_test");
    nse_path_ = dir_ / "kestrix.sqlite";
    bse_path_ = dir_ / "bse_eod.sqlite";
    out_ = dir_ / "review" / "cross_check_nse_bse.csv";
    fs::create_directories(out_.parent_path());
    Db nse(nse_path_);
    // With a window of five "ok" days NSE starts at 20240102, while BSE, which lacks that day,
    // reaches back to 20231229. OLD's 50 against 80 thus lies in one window but not the other, and
    // must not be listed.
    nse.ok_days({20231229, 20240102, 20240103, 20240104, 20240105, 20240108});
    nse.bar("RELI", "EQ", 20240105, "100", "INE001").bar("RELI", "EQ", 20240108, "100", "INE001");
    nse.bar("TCS", "EQ", 20240108, "1000", "INE002");
    // Two series on one date: "BE" sorts first and is the one compared.
    nse.bar("INFY", "BE", 20240108, "200", "INE003").bar("INFY", "EQ", 20240108, "300", "INE003");
    nse.bar("OLD", "EQ", 20231229, "50", "INE004");  // outside the NSE window
    nse.bar("ZERO", "EQ", 20240108, "0", "INE005");  // a damaged bar: left out like GONE's
    nse.bar("USX", "EQ", 20240108, "10", "US0001");  // not an Indian ISIN
    nse.bar("GONE", "EQ", 20240105, "NULL", "INE006");
    Db bse(bse_path_);
    bse.ok_days({20231229, 20240103, 20240104, 20240105, 20240108});
    bse.bar("500001", "EQ", 20240105, "102", "INE001").bar("500001", "EQ", 20240108, "102.5", "INE001");
    bse.bar("500002", "EQ", 20240108, "1023.45", "INE002");
    bse.bar("500003", "EQ", 20240108, "204.69", "INE003");
    bse.bar("500004", "EQ", 20231229, "80", "INE004");
    bse.bar("500005", "EQ", 20240108, "10", "INE005");
    bse.bar("500009", "EQ", 20240108, "20", "US0001");
    bse.bar("500006", "EQ", 20240105, "5", "INE006");
    // Code 500002 has an empty ticker and 500003 has no row; both end up with the code in the
    // ticker column.
    bse.exec("INSERT INTO latest_info VALUES ('500001', 'RELIANCE', 'Reliance', 20240108), "
             "('500002', '', 'TCS Ltd', 20240108), ('500005', 'ZERO', 'Zero', 20240108)");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, nse_path_, bse_path_, out_;
};

constexpr const char* kHeader = "isin,nse_symbol,bse_ticker,bse_code,date,close_nse,close_bse,diff_pct\r\n";

// The difference is relative to the NSE close: (102.5 - 100) / 100 gives 2.5, while RELI's 2% on
// the 5th is not listed. TCS and INFY both come to 2.345 on paper but are expected as 2.35 and
// 2.34, so the last digit hangs on binary rounding and a reordered formula could change it.
TEST_F(CrossCheck, ListsCompanyDaysBeyondTheToleranceLargestFirst) {
  EXPECT_EQ(cross_check(nse_path_, bse_path_, out_), 3);
  EXPECT_EQ(util::read_file(out_), std::string(kHeader) +
                                       "INE001,RELI,RELIANCE,500001,2024-01-08,100.0,102.5,2.5\r\n"
                                       "INE002,TCS,500002,500002,2024-01-08,1000.0,1023.45,2.35\r\n"
                                       "INE003,INFY,500003,500003,2024-01-08,200.0,204.69,2.34\r\n");
}

TEST_F(CrossCheck, TheSummaryPathReadsTheSameRowsAsTheFullScan) {
  for (const fs::path& p : {nse_path_, bse_path_}) {
    Db db(p);
    const auto full = recent_closes(db.con(), 5);
    db.exec("INSERT INTO meta VALUES ('sym_range_ready', '1')");
    const auto fast = recent_closes(db.con(), 5);
    ASSERT_EQ(fast.size(), full.size());
    EXPECT_FALSE(full.empty());
    for (std::size_t i = 0; i < full.size(); ++i) {
      EXPECT_EQ(fast[i].isin, full[i].isin);
      EXPECT_EQ(fast[i].symbol, full[i].symbol);
      EXPECT_EQ(fast[i].date, full[i].date);
      // NaN is unequal to itself, so two NaN closes need the second test to match.
      EXPECT_TRUE(fast[i].close == full[i].close || (std::isnan(fast[i].close) && std::isnan(full[i].close)));
    }
  }
  Db nse(nse_path_);
  const auto rows = recent_closes(nse.con(), 2);  // lo = 20240105
  ASSERT_EQ(rows.size(), 5u);  // GONE's bar has no close and ZERO's a close of 0: no check can be made of them
  EXPECT_EQ(rows[0], (RecentClose{"INE003", "INFY", 20240108, 200}));
  // The loop left sym_range_ready set in both files, so this count comes from flagged databases.
  EXPECT_EQ(cross_check(nse_path_, bse_path_, out_), 3);
}

TEST_F(CrossCheck, TickerFallsBackToTheCodeWithoutLatestInfo) {
  Db(bse_path_).exec("DROP TABLE latest_info");
  EXPECT_EQ(cross_check(nse_path_, bse_path_, out_), 3);
  const std::string text = util::read_file(out_);
  EXPECT_NE(text.find("INE001,RELI,500001,500001,"), std::string::npos);
  EXPECT_NE(text.find("INE002,TCS,500002,500002,"), std::string::npos);
}

TEST_F(CrossCheck, NothingAboveTheToleranceLeavesTheHeaderAlone) {
  Db(nse_path_).exec("DELETE FROM bars WHERE symbol='ZERO'");
  util::write_file_atomic(out_, "earlier run\r\n");
  // RELI's 2.5% equals the tolerance and is not listed: a difference has to exceed it. Pairs were
  // compared, so the earlier file is still replaced.
  EXPECT_EQ(cross_check(nse_path_, bse_path_, out_, 5, 0.025), 0);
  EXPECT_EQ(util::read_file(out_), kHeader);
}

TEST_F(CrossCheck, NothingComparedLeavesTheFileAndDatabasesAlone) {
  util::write_file_atomic(out_, "earlier run\r\n");
  const fs::path missing = dir_ / "none.sqlite";
  EXPECT_EQ(cross_check(missing, bse_path_, out_), 0);
  EXPECT_EQ(cross_check(nse_path_, missing, out_), 0);
  // A plain sqlite3_open creates an absent file, which would fail here.
  EXPECT_FALSE(fs::exists(missing));

  const fs::path other = dir_ / "other.sqlite";
  {
    Db db(other);
    db.ok_days({20240108}).bar("1", "EQ", 20240108, "5", "INE999");
  }
  EXPECT_EQ(cross_check(nse_path_, other, out_), 0);  // no common (isin, date)
  EXPECT_EQ(cross_check(nse_path_, bse_path_, out_, 1, 0.02), 3);  // windows still overlap on the 8th
  // The call above replaced the file with its three rows, so the marker text is put back for the
  // last case.
  util::write_file_atomic(out_, "earlier run\r\n");
  Db(other).exec("DELETE FROM days");
  EXPECT_EQ(cross_check(nse_path_, other, out_), 0);  // no day marked "ok"
  EXPECT_EQ(util::read_file(out_), "earlier run\r\n");
}

TEST_F(CrossCheck, ADamagedDatabaseIsAnError) {
  Db(bse_path_).exec("DROP TABLE bars");
  // Unlike latest_info, which has a fallback, bars is required.
  EXPECT_THROW(cross_check(nse_path_, bse_path_, out_), std::runtime_error);
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace
}  // namespace kestrix::quality
