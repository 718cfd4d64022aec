// Confirmation of events by the other exchange on two small exchange databases that share
// ISINs: the comparison, the refresh of the confirmed-event file, and the event map that
// applies it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/store/config.hpp"
#include "kestrix/adjust/crossfix.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"
#include "support/fault_disk.hpp"
#include "support/log_capture.hpp"

namespace kestrix::crossfix {
namespace {

namespace fs = std::filesystem;
using corpactions::EventOverrides;

// Default ISIN of every bar built here. It is the only link between ABC and 500001, as their
// symbols have nothing in common.
constexpr const char* ISIN = "INE000A01011";
constexpr std::int64_t EX = 20240115;  // a Monday

// The run object as the comparison sees it: display symbols are the keys themselves.
class TestRun : public RunContext {
 public:
  TestRun(const config::Settings& s, std::string x, store::Store& st) : s_(s), x_(std::move(x)), st_(st) {}
  const config::Settings& settings() const override { return s_; }
  std::string exchange() const override { return x_; }
  store::Store& store() override { return st_; }
  DisplayMap display_symbols(const std::vector<std::string>& keys) override {
    DisplayMap m;
    for (const auto& k : keys) m.set(k, k);
    return m;
  }
  // Returns a copy of the public field below, so a test fills manual_events before it calls
  // compute.
  EventOverrides manual(const DisplayMap&) override { return manual_events; }

  EventOverrides manual_events;

 private:
  const config::Settings& s_;
  std::string x_;
  store::Store& st_;
};

// One bar row of a day.
bhavcopy::DayRow bar(std::string symbol, double open, double close, std::string isin = ISIN,
                     std::string series = "EQ") {
  bhavcopy::DayRow r;
  r.symbol = std::move(symbol);
  r.series = std::move(series);
  r.open = open;
  r.high = std::max(open, close);
  r.low = std::min(open, close);
  r.close = close;
  r.volume = 100;
  r.isin = std::move(isin);
  return r;
}

// Stamps the date on every row, so bar() can leave it unset. The rows are taken by value because
// they are changed here.
void day(store::Store& st, std::int64_t d, std::vector<bhavcopy::DayRow> rows) {
  for (auto& r : rows) r.date = d;
  st.save_day(d, rows);
}

void event(store::Store& st, const std::string& symbol, std::int64_t d, double factor) {
  st.add_corp_actions({{symbol, d, factor < 1 ? "split" : "consolidation", factor, ""}});
}

// An NSE database ("this" exchange for most tests) and a BSE one in one data folder, both
// ticked. The stock is ABC on NSE and scrip 500001 on BSE, under one ISIN.
class TwoExchanges : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = util::make_private_temp_dir("crossfix_test");
    s_.data_dir = dir_.string();
    s_.exchanges["NSE"] = true;
    s_.exchanges["BSE"] = true;
    nse_ = std::make_unique<store::Store>(s_.paths("NSE").db_path);
    bse_ = std::make_unique<store::Store>(s_.paths("BSE").db_path);
    // This bar ties 500001 to the shared ISIN. It is also the newest BSE day, which puts 202401 in
    // the refresh signature.
    day(*bse_, 20240110, {bar("500001", 500, 500)});
  }
  // The stores are closed before their folder is deleted. Tests that closed one earlier are fine,
  // since resetting an empty unique_ptr does nothing.
  void TearDown() override {
    nse_.reset();
    bse_.reset();
    fs::remove_all(dir_);
  }

  // ABC on NSE: close 500 on `pre`, then the given open and close on `post`.
  void nse_move(std::int64_t pre, std::int64_t post, double post_open, double post_close) {
    // The close of 500 is the base of every expected price: a factor of 0.5 predicts 250 after the
    // event.
    day(*nse_, pre, {bar("ABC", 500, 500)});
    day(*nse_, post, {bar("ABC", post_open, post_close)});
  }

  // Runs the comparison from the NSE side: events listed by BSE are tested against NSE's prices.
  std::vector<ConfirmedEvent> compute_nse() {
    TestRun run(s_, "NSE", *nse_);
    return compute(run, "BSE");
  }

  fs::path dir_;
  config::Settings s_;
  std::unique_ptr<store::Store> nse_, bse_;
};

// ---- The comparison ------------------------------------------------------------------------

struct Case {
  const char* name;
  double theirs;                      // BSE's factor on EX
  std::optional<int> own_offset;      // days from EX of NSE's own event
  double own = 0;                     // its factor
  // The defaults are the Friday before EX and EX itself, the usual case of a weekend between the
  // two bars.
  std::int64_t pre = 20240112, post = EX;
  double post_open = 0, post_close = 0;
  const char* move = nullptr;  // the row's price_move; null: no row
};

class Comparison : public TwoExchanges, public ::testing::WithParamInterface<Case> {};

// BSE lists the event in each case. Whether a row comes out depends on what NSE lists nearby and
// on how its price moved between the last bar before the event and the first one from it on.
TEST_P(Comparison, AcceptsOnlyWhatThisExchangesPricesShow) {
  const Case& c = GetParam();
  event(*bse_, "500001", EX, c.theirs);
  if (c.own_offset) event(*nse_, "ABC", util::add_days(EX, *c.own_offset), c.own);
  nse_move(c.pre, c.post, c.post_open, c.post_close);

  const auto rows = compute_nse();
  if (c.move == nullptr) {
    // GoogleTest evaluates the streamed text only when the check fails, so front() is not called
    // on an empty vector.
    EXPECT_TRUE(rows.empty()) << rows.front().price_move;
    return;
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (ConfirmedEvent{"ABC", EX, c.theirs, "BSE", "500001", c.move}));
}

// The price after the event is compared with the old close times the factor. For 500 x 0.5 = 250,
// a close of 220 is exactly 12% off and refused, 221 is accepted, and an open of 370 is 48% off
// and refused. With factors 0.45 and 0.5 the predictions are 225 and 250; a close of 235 is within
// 12% of both, so it cannot decide and no row is made. An own event counts as near up to three
// days away, and as the same within one percent.
INSTANTIATE_TEST_SUITE_P(
    Cases, Comparison,
    ::testing::Values(
        Case{"MissingSplitThatMoved", 0.5, {}, 0, 20240112, EX, 251, 250, "-50% raw close on this exchange"},
        Case{"PriceDidNotMove", 0.5, {}, 0, 20240112, EX, 500, 498},
        Case{"OwnDifferentFactorThreeDaysAway", 0.2, 3, 0.5, 20240112, EX, 99, 100.15,
             "-80% raw close on this exchange; this exchange listed 0.5"},
        Case{"OwnDifferentFactorFourDaysAwayIsNotNear", 0.2, -4, 0.5, 20240112, EX, 99, 100.15,
             "-80% raw close on this exchange"},
        Case{"AlreadyListedNear", 0.5, -3, 0.5, 20240112, EX, 250, 250},
        Case{"AlreadyListedWithinOnePercent", 0.5, 1, 0.504, 20240112, EX, 250, 250},
        Case{"CloseFitsBothFactors", 0.45, 2, 0.5, 20240112, EX, 235, 235},
        Case{"BarsFifteenDaysApart", 0.5, {}, 0, 20240101, 20240116, 250, 250, "-50% raw close on this exchange"},
        Case{"BarsSixteenDaysApart", 0.5, {}, 0, 20231231, 20240116, 250, 250},
        Case{"ZeroOpenUsesTheClose", 0.5, {}, 0, 20240112, EX, 0, 250, "-50% raw close on this exchange"},
        Case{"OpenOffByMoreThanTwentyPercent", 0.5, {}, 0, 20240112, EX, 370, 250},
        Case{"CloseOffByExactlyTwelvePercent", 0.5, {}, 0, 20240112, EX, 250, 220},
        Case{"CloseJustInsideTwelvePercent", 0.5, {}, 0, 20240112, EX, 250, 221, "-56% raw close on this exchange"},
        Case{"Consolidation", 10.0, {}, 0, 20240112, EX, 4900, 4800, "+860% raw close on this exchange"},
        Case{"FactorOneIsIgnored", 1.0, {}, 0, 20240112, EX, 500, 500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TwoExchanges, StocksJoinOnlyThroughValidCommonIsins) {
  // Each NSE stock moved by half on EX, and BSE lists a split for each of its scrips.
  struct Pair {
    const char* nse;
    const char* bse;
    const char* isin;
  };
  // Only the ISIN differs between these pairs. GOOD has twelve characters, SHORT eleven, LONG
  // thirteen, and FOREIGN the right length with another country's prefix.
  const std::vector<Pair> pairs{
      {"GOOD", "500010", "INE000G01011"},  {"SHORT", "500011", "INE000S0101"},
      {"LONG", "500012", "INE000L010111"}, {"FOREIGN", "500013", "US0000F01011"},
  };
  std::vector<bhavcopy::DayRow> pre, post, other;
  for (const auto& p : pairs) {
    pre.push_back(bar(p.nse, 500, 500, p.isin));
    post.push_back(bar(p.nse, 250, 250, p.isin));
    other.push_back(bar(p.bse, 500, 500, p.isin));
    event(*bse_, p.bse, EX, 0.5);
  }
  // Same ISIN on both, but NSE's bars are all in a series that is not exported.
  pre.push_back(bar("SMEONLY", 500, 500, "INE000M01011", "SM"));
  post.push_back(bar("SMEONLY", 250, 250, "INE000M01011", "SM"));
  other.push_back(bar("500014", 500, 500, "INE000M01011"));
  event(*bse_, "500014", EX, 0.5);
  day(*nse_, 20240112, pre);
  day(*nse_, EX, post);
  // BSE has bars on one day only. Its prices need not show the split; it supplies the event and
  // the ISIN, and NSE's bars supply the proof.
  day(*bse_, 20240111, other);

  const auto rows = compute_nse();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].symbol, "GOOD");
  EXPECT_EQ(rows[0].other_symbol, "500010");
}

TEST_F(TwoExchanges, RenamedStockIsFollowedAcrossItsPieces) {
  // NSE's ABC became ABCNEW on EX; BSE's 500001 carries the same ISIN.
  nse_->set_symbol_changes({{"ABC", "ABCNEW", EX}});
  // Neither symbol shows a move alone: the 500 is under ABC and the 250 under ABCNEW. The two must
  // be joined to get a previous close, and the row then carries today's symbol.
  day(*nse_, 20240112, {bar("ABC", 500, 500)});
  day(*nse_, EX, {bar("ABCNEW", 250, 250)});
  event(*bse_, "500001", EX, 0.5);

  const auto rows = compute_nse();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].symbol, "ABCNEW");
  EXPECT_EQ(rows[0].price_move, "-50% raw close on this exchange");
}

TEST_F(TwoExchanges, ManualEventsCountAsThisExchangesOwn) {
  nse_move(20240112, EX, 250, 250);
  event(*bse_, "500001", EX, 0.5);
  TestRun run(s_, "NSE", *nse_);
  // The manual entry is one day before BSE's date with the same factor, so it counts as already
  // listed and nothing is confirmed. EX - 1 is a valid date only because EX is not the first of a
  // month.
  run.manual_events.set({"ABC", EX - 1}, 0.5);
  EXPECT_TRUE(compute(run, "BSE").empty());
}

TEST_F(TwoExchanges, OtherDatabaseWithoutRangesGivesNoIsins) {
  nse_move(20240112, EX, 250, 250);
  event(*bse_, "500001", EX, 0.5);
  // The bars and the event stay in the BSE database. Without the range rows its scrips have no
  // ISIN to match, and the result is empty, not an error.
  sqlite3_exec(bse_->con(), "DELETE FROM sym_range", nullptr, nullptr, nullptr);
  EXPECT_TRUE(compute_nse().empty());
}

TEST_F(TwoExchanges, FromTheBseSide) {
  // BSE's own list misses NSE's split; BSE's scrip moved.
  day(*bse_, EX, {bar("500001", 250, 250)});
  // This single NSE bar gives ABC its ISIN. The price proof is on the BSE side: 500 from the
  // fixture's bar, then 250 on EX.
  day(*nse_, 20240112, {bar("ABC", 500, 500)});
  event(*nse_, "ABC", EX, 0.5);
  TestRun run(s_, "BSE", *bse_);
  const auto rows = compute(run, "NSE");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (ConfirmedEvent{"500001", EX, 0.5, "NSE", "ABC", "-50% raw close on this exchange"}));
}

TEST(ByIsin, ValidIndianIsinsToTodaysSymbol) {
  // The two renames form a chain, so OLD has to be followed through MID to NEW.
  const corpactions::SymbolMap smap({{"OLD", "MID", 20200101}, {"MID", "NEW", 20220101}});
  const std::map<std::string, std::string> isins{
      {"A", "INE000A01011"}, {"B", "INE000A0101"},  {"C", "INE000A010111"}, {"D", "USE000A01011"},
      {"E", ""},             {"OLD", "INE000O01011"}, {"Z1", "INE000Z01011"}, {"Z2", "INE000Z01011"}};
  // Where two symbols carry one ISIN, the later one in map order wins, here Z2 over Z1. ISINs that
  // are empty, of a wrong length or with another prefix are left out.
  const std::map<std::string, std::string> want{
      {"INE000A01011", "A"}, {"INE000O01011", "NEW"}, {"INE000Z01011", "Z2"}};
  EXPECT_EQ(by_isin(isins, smap), want);
}

// ---- Refresh of the file -------------------------------------------------------------------

class Refresh : public TwoExchanges {
 protected:
  // Leaves one BSE split that NSE lacks and that NSE's prices prove, so a first refresh finds
  // exactly one event unless a test changes the data.
  void SetUp() override {
    TwoExchanges::SetUp();
    nse_move(20240112, EX, 250, 250);
    event(*bse_, "500001", EX, 0.5);
  }
  // The result is the number of confirmed events, 0 also when the comparison is skipped or fails,
  // and -1 when the signature is unchanged and nothing was done.
  int refresh_nse() {
    TestRun run(s_, "NSE", *nse_);
    return refresh(run);
  }
  std::string file() const { return util::read_file(path(s_, "NSE")); }
  std::optional<std::string> sig() { return nse_->get_meta(SIG_KEY); }
};

TEST_F(Refresh, WritesTheFileThenTheSignatureAndLogs) {
  bse_.reset();  // the other run has ended: its database is closed
  kestrix::testing::LogCapture log{"kestrix.crossfix"};
  EXPECT_EQ(refresh_nse(), 1);
  EXPECT_EQ(file(),
            "symbol,ex_date,factor,confirmed_by,other_symbol,price_move\r\n"
            "ABC,20240115,0.5,BSE,500001,-50% raw close on this exchange\r\n");
  // BSE: one event, newest ok day 20240110; NSE: no events, no symbol changes.
  EXPECT_EQ(sig(), "['v2', 1, 202401, 0, 0]");
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "INFO NSE: 1 split/bonus event(s) missing from NSE's list were confirmed by BSE and "
                             "are applied (review/auto_corporate_actions.csv)"});
}

TEST_F(Refresh, UnchangedSignatureDoesNothingUntilTheFileIsGone) {
  ASSERT_EQ(refresh_nse(), 1);
  // The marker text shows whether refresh touched the file: it survives a run that stops at the
  // signature and is gone after a real rewrite.
  util::write_file_atomic(path(s_, "NSE"), "kept\r\n");
  EXPECT_EQ(refresh_nse(), -1);
  EXPECT_EQ(file(), "kept\r\n");

  day(*bse_, 20240125, {bar("500001", 250, 250)});  // same month: same signature
  EXPECT_EQ(refresh_nse(), -1);

  // The stored signature still matches here, so it is the missing file alone that forces a new
  // comparison.
  fs::remove(path(s_, "NSE"));
  EXPECT_EQ(refresh_nse(), 1);
  EXPECT_NE(file(), "kept\r\n");
}

TEST_F(Refresh, SignatureFollowsBothListsAndTheOtherMonth) {
  ASSERT_EQ(refresh_nse(), 1);
  // NSE's own event count goes from 0 to 1, which changes the signature. The file is rewritten as
  // a whole, so the row confirmed earlier drops out and only the header stays.
  event(*nse_, "ABC", EX, 0.5);  // this exchange now lists it
  EXPECT_EQ(refresh_nse(), 0);
  EXPECT_EQ(file(), "symbol,ex_date,factor,confirmed_by,other_symbol,price_move\r\n");
  EXPECT_EQ(sig(), "['v2', 1, 202401, 1, 0]");

  day(*bse_, 20240201, {bar("500001", 250, 250)});
  // The rename concerns no stock in the data. The signature holds just the number of changes, so
  // this is enough to raise its last part to 1.
  nse_->set_symbol_changes({{"QQQ", "RRR", 20200101}});
  EXPECT_EQ(refresh_nse(), 0);
  EXPECT_EQ(sig(), "['v2', 1, 202402, 1, 1]");
}

TEST_F(Refresh, NothingFoundWritesTheHeaderAloneWithoutANote) {
  event(*nse_, "ABC", EX, 0.5);
  kestrix::testing::LogCapture log{"kestrix.crossfix"};
  EXPECT_EQ(refresh_nse(), 0);
  EXPECT_EQ(file(), "symbol,ex_date,factor,confirmed_by,other_symbol,price_move\r\n");
  // An empty result is stored with its signature as well, so the same comparison is not repeated
  // on every run.
  EXPECT_TRUE(sig().has_value());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Refresh, OneExchangeOrNoOtherDatabaseLeavesTheFileAlone) {
  fs::create_directories(path(s_, "NSE").parent_path());
  util::write_file_atomic(path(s_, "NSE"), "old\r\n");

  s_.exchanges["BSE"] = false;
  EXPECT_EQ(refresh_nse(), 0);
  s_.exchanges["BSE"] = true;
  // The store is closed before its file is removed, so that no open connection is left on a
  // deleted database.
  bse_.reset();
  fs::remove(s_.paths("BSE").db_path);
  EXPECT_EQ(refresh_nse(), 0);

  EXPECT_EQ(file(), "old\r\n");
  // With no signature stored, the comparison is still due once both exchanges are available.
  EXPECT_FALSE(sig().has_value());
  EXPECT_FALSE(fs::exists(s_.paths("BSE").db_path));  // the read-only side never creates it
}

TEST_F(Refresh, FailuresAreLoggedAndKeepTheOldFileAndSignature) {
  fs::create_directories(path(s_, "NSE").parent_path());
  util::write_file_atomic(path(s_, "NSE"), "old\r\n");

  // The file cannot be replaced.
  std::optional<kestrix::testing::FaultDisk> disk(std::in_place);
  // Only the rename step fails, with EIO; the 0 returned for other steps lets them go on. The new
  // text is therefore written but cannot take the old file's place.
  disk->fault = [](std::string_view step, const std::filesystem::path&) { return step == "rename" ? EIO : 0; };
  kestrix::testing::LogCapture log{"kestrix.crossfix"};
  EXPECT_EQ(refresh_nse(), 0);
  disk.reset();
  EXPECT_EQ(file(), "old\r\n");
  // The signature is stored only after the file is in place. Stored earlier, it would make the
  // next run skip a comparison whose result was lost.
  EXPECT_FALSE(sig().has_value());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("WARNING NSE: NSE/BSE event comparison skipped: ")) << log.lines()[0];

  // The other database is no database.
  bse_.reset();
  // The side files go with the database, so SQLite finds nothing left of the old one. Removing a
  // name that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(s_.paths("BSE").db_path.string() + suffix);
  util::write_file_atomic(s_.paths("BSE").db_path, std::string(4096, 'x'));
  EXPECT_EQ(refresh_nse(), 0);
  EXPECT_EQ(file(), "old\r\n");
  EXPECT_FALSE(sig().has_value());
  // The capture has been running since the first failure, so two lines mean that this one added a
  // single warning.
  EXPECT_EQ(log.lines().size(), 2u);
}

// The other exchange's run is restoring its database: the comparison is skipped with its own
// line, and nothing of it is kept.
TEST_F(Refresh, TheOtherDatabaseBeingRestoredSkipsTheComparison) {
  fs::create_directories(path(s_, "NSE").parent_path());
  util::write_file_atomic(path(s_, "NSE"), "old\r\n");
  kestrix::testing::LogCapture log{"kestrix.crossfix"};
  {
    // The restore is marked as running for as long as this object lives. The inner scope ends it
    // before the last refresh, which then finds the database free.
    const readers::Replacing restore(s_.paths("BSE").db_path, std::chrono::milliseconds(0));
    EXPECT_EQ(refresh_nse(), 0);
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING NSE: NSE/BSE event comparison skipped: bse_eod.sqlite "
                                                  "is being restored from its backup"});
  EXPECT_EQ(file(), "old\r\n");
  EXPECT_FALSE(sig().has_value());
  EXPECT_EQ(refresh_nse(), 1) << "compared once the restore is done";
}

TEST_F(Refresh, BseFileGoesToItsOwnReviewFolder) {
  day(*bse_, EX, {bar("500001", 250, 250)});
  event(*nse_, "ABC", 20240301, 0.2);  // no BSE bars around it: not confirmed
  day(*nse_, 20240110, {bar("ABC", 500, 500)});
  TestRun run(s_, "BSE", *bse_);
  kestrix::testing::LogCapture log{"kestrix.crossfix"};
  // Nothing is confirmed, yet the file is written with its header. BSE's copy has a folder of its
  // own under review, so it cannot overwrite NSE's.
  EXPECT_EQ(refresh(run), 0);
  EXPECT_TRUE(fs::exists(dir_ / "review" / "BSE" / "auto_corporate_actions.csv"));
  EXPECT_TRUE(log.lines().empty());
}

// ---- The event map applies what was confirmed ----------------------------------------------

// The run pipeline's names, as RunAdapter reaches them.
struct FakeRunner {
  const config::Settings& s;
  std::string x;
  store::Store* store;
  DisplayMap display_symbols(const std::vector<std::string>& keys) {
    DisplayMap m;
    for (const auto& k : keys) m.set(k, k);
    return m;
  }
  EventOverrides _manual(const DisplayMap&) { return {}; }
};

TEST_F(Refresh, EventMapAppliesTheConfirmedEventUnlessManualCancels) {
  FakeRunner runner{s_, "NSE", nse_.get()};
  RunAdapter<FakeRunner> run(runner);
  ASSERT_EQ(refresh(run), 1);
  const EventOverrides confirmed = load(s_, "NSE");
  const corpactions::SymbolMap smap(nse_->symbol_changes());

  const auto without = corpactions::events_by_symbol(*nse_, smap, EventOverrides{});
  // NSE does not list the split itself, so without the confirmed events ABC has no entry in the
  // map.
  EXPECT_EQ(without.find("ABC"), nullptr);

  const auto with = corpactions::events_by_symbol(*nse_, smap, EventOverrides{}, &confirmed);
  ASSERT_NE(with.find("ABC"), nullptr);
  EXPECT_EQ(*with.find("ABC"), (corpactions::ExDateFactors{{EX, 0.5}}));

  EventOverrides cancel;
  // A factor of 1.0 under the same symbol and date overrides the confirmed 0.5. ABC then keeps an
  // entry with no events, which is why find returns a pointer here and not null.
  cancel.set({"ABC", EX}, 1.0);
  const auto cancelled = corpactions::events_by_symbol(*nse_, smap, cancel, &confirmed);
  ASSERT_NE(cancelled.find("ABC"), nullptr);
  EXPECT_TRUE(cancelled.find("ABC")->empty());
}

}  // namespace
}  // namespace kestrix::crossfix
