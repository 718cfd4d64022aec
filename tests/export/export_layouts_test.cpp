// Export folders, frozen layouts and writers; the export fingerprint and the full-or-incremental
// decision; the one-time check of the text files' ends; the MetaStock folder-index store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/layout.hpp"
#include "kestrix/util/text.hpp"
#include "export/export_fixture.hpp"

namespace kestrix::testing {
namespace {

namespace fs = std::filesystem;
namespace ms_layout = exporters::ms_layout;
namespace metastock = exporters::metastock;
using pipeline::ExportRun;

// Drives single steps of the runner instead of a whole export. A test fills an ExportRun through
// stocks and with_fmts, calls _export_layouts, and then, where the fingerprint or the rebuild list
// matters, _export_mode on the same run. What must outlast a run is checked in the store's meta
// entries or in the folders on disk.
class ExportLayoutsTest : public ExportTest {
 protected:
  // The symbols of an export without a database behind them: every key is its own file symbol.
  static void stocks(ExportRun& e, const std::vector<std::string>& keys) {
    // The key goes in as symbol and as display name alike, so the folder checks below can look up
    // the plain key.
    for (const auto& k : keys) {
      e.symbols.push_back(k);
      e.display.set(k, k);
    }
  }
  // Hands back the run it was given, so that the call can sit inside the call of stocks.
  static ExportRun& with_fmts(ExportRun& e, std::vector<std::string> fmts) {
    e.fmts = std::move(fmts);
    return e;
  }
  // The first symbol becomes the second value of the folder entry, where the rename test puts the
  // first letter of a folder's range, so pass the symbols in sorted order. An empty list falls
  // back to "A", because front() on an empty vector is undefined.
  static ms_layout::Layout one_folder(const std::string& name, const std::vector<std::string>& syms) {
    ms_layout::Layout l({{name, syms.empty() ? "A" : syms.front(), name}}, {});
    for (const auto& s : syms) l.assign.set(s, name);
    return l;
  }
  // Open, high, low and close are all 1 on the first day and 2 on the second. The last day,
  // 20240105, is what the restore test expects back from last_date, so change the two together.
  static bars::Bars two_bars() {
    return {std::vector<std::int64_t>{20240104, 20240105}, std::vector<double>{1, 2}, std::vector<double>{1, 2},
            std::vector<double>{1, 2}, std::vector<double>{1, 2}, std::vector<std::int64_t>{5, 6}};
  }
};

// The text formats get their export folders, but no MetaStock or NinjaTrader writer, no watchlist
// trees and no stored layout. Watchlist membership is filled all the same, so it must not depend
// on a tree format being ticked.
TEST_F(ExportLayoutsTest, TextFormatsOnlyMakeNoTreesButStillWatchlistMembers) {
  auto r = make_runner();
  r->store->save_watchlist("NIFTY50", {"ABC", "XYZ"});
  r->store->save_watchlist("SMALL", {"ABC"});
  ExportRun e;
  stocks(with_fmts(e, {"csv", "amibroker"}), {"ABC", "XYZ"});
  r->_export_layouts(e);
  EXPECT_TRUE(fs::is_directory(r->p.export_dir("csv")));
  EXPECT_TRUE(fs::is_directory(r->p.export_dir("amibroker")));
  EXPECT_FALSE(e.ms);
  EXPECT_FALSE(e.nt);
  EXPECT_TRUE(e.wl_ms.empty());
  EXPECT_FALSE(r->store->get_meta("ms_layout"));
  EXPECT_EQ(e.member_of.at("ABC"), (std::vector<std::string>{"NIFTY50", "SMALL"}));
  EXPECT_EQ(e.member_of.at("XYZ"), (std::vector<std::string>{"NIFTY50"}));
}

TEST_F(ExportLayoutsTest, MetaStockLayoutIsStoredBeforeAnyDataFileAndWatchlistsGetTrees) {
  auto r = make_runner();
  r->store->save_watchlist("NIFTY50", {"ABC"});
  // OLD is not among the exported stocks, so this watchlist would have an empty tree. It gets
  // none, which is why wl_ms holds a single entry below.
  r->store->save_watchlist("GONE", {"OLD"});
  ExportRun e;
  stocks(with_fmts(e, {"metastock"}), {"ABC", "XYZ"});
  r->_export_layouts(e);
  ASSERT_TRUE(e.ms);
  // The layout in the store has to equal the one in memory at this point, before a stock is added.
  // An export that breaks off later then still finds the folders it had chosen.
  EXPECT_EQ(r->store->get_meta("ms_layout"), e.layout.to_json());
  EXPECT_EQ(e.assign.at("ABC"), "01_A-X");
  ASSERT_EQ(e.wl_ms.size(), 1u);
  EXPECT_EQ(e.wl_ms.at("NIFTY50")->folders(), (std::vector<std::string>{"WL_NIFTY50"}));
  EXPECT_EQ(e.wl_ms.at("NIFTY50")->out_dir(), r->p.watchlist_dir("MetaStock"));
  // MetaStock names its data files F1.DAT, F2.DAT and so on, so a name starting with F would mean
  // that prices were written before the layout step was over.
  for (const auto& f : fs::recursive_directory_iterator(dir / "exports"))
    EXPECT_FALSE(f.path().filename().string().starts_with("F")) << f.path();

  // Changed after the runner was made, so the runner has to see the fixture's current settings.
  // Without indices the watchlist trees go, while membership stays: ABC is still listed under
  // NIFTY50.
  settings.indices = false;
  ExportRun off;
  stocks(with_fmts(off, {"metastock"}), {"ABC", "XYZ"});
  r->_export_layouts(off);
  EXPECT_TRUE(off.wl_ms.empty());
  EXPECT_EQ(off.member_of.at("ABC"), (std::vector<std::string>{"NIFTY50"}));
}

// Every file of a folder by its path inside it, with its bytes.
std::map<std::string, std::string> read_tree(const fs::path& dir) {
  // Paths are kept relative to the folder and bytes are read in binary mode, so two readings are
  // equal just when the same files hold the same content. Folders themselves are not entered.
  std::map<std::string, std::string> out;
  for (const auto& f : fs::recursive_directory_iterator(dir))
    if (f.is_regular_file()) {
      std::ifstream in(f.path(), std::ios::binary);
      out[fs::relative(f.path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  return out;
}

// A new database pointed at an export folder that holds numbered folders it did not record
// makes its own beside them, under names not in use.
TEST_F(ExportLayoutsTest, ForeignNumberedFoldersAreLeftAndTheirNamesAvoided) {
  auto r = make_runner();
  const fs::path ms_dir = r->p.export_dir("metastock");
  {
    // No index_store is set, so the database learns nothing of the folder written here. The block
    // ends the writer's life before the folder's listing is removed.
    metastock::WriterOptions opt;
    opt.assign = metastock::OrderedMap<std::string>{{"ABC", "01_A-X"}, {"XYZ", "01_A-X"}};
    metastock::MetaStockWriter w(ms_dir, {"ABC", "XYZ"}, 1000, opt);
    for (const char* sym : {"ABC", "XYZ"}) w.add(sym, "Ltd", two_bars());
    w.finish();
  }
  fs::remove(metastock::own_listing_path(ms_dir / "01_A-X"));  // another program's folder
  const auto foreign = read_tree(ms_dir / "01_A-X");
  ExportRun e;
  stocks(with_fmts(e, {"metastock"}), {"ABC", "XYZ"});
  r->_export_layouts(e);
  // Number 01 is taken by the foreign folder, so the same range A-X gets the next number instead
  // of sharing the name.
  EXPECT_EQ(e.ms->folders(), (std::vector<std::string>{"02_A-X"}));
  EXPECT_EQ(e.assign.at("ABC"), "02_A-X");
  EXPECT_EQ(read_tree(ms_dir / "01_A-X"), foreign);
  EXPECT_EQ(e.layout_notes,
            (std::vector<std::string>{"MetaStock folder 01_A-X was not made by this program and was left as it is."}));
}

TEST_F(ExportLayoutsTest, NumberedFoldersOfAnOlderInstallAreKept) {
  auto r = make_runner();
  const fs::path ms_dir = r->p.export_dir("metastock");
  // The older install's folder (its index stored) and another program's folder beside it.
  for (const auto& [folder, own] : {std::pair("05_K-Z", true), std::pair("01_ASX", false)}) {
    metastock::WriterOptions opt;
    opt.assign = metastock::OrderedMap<std::string>{{"XYZ", folder}};
    // The program's folder gets its index into the store and keeps its listing. The other gets no
    // stored index and loses its listing below, and so counts as foreign.
    if (own) opt.index_store = r->_ms_index();
    metastock::MetaStockWriter w(ms_dir, {"XYZ"}, 1000, opt);
    w.add("XYZ", "XYZ Ltd", two_bars());
    w.finish();
    if (!own) fs::remove(metastock::own_listing_path(ms_dir / folder));
  }
  const auto foreign = read_tree(ms_dir / "01_ASX");
  ExportRun e;
  // No ms_layout is stored at this point, so the layout has to be taken from the folders found on
  // disk.
  stocks(with_fmts(e, {"metastock", "nt8"}), {"ABC", "XYZ"});
  r->_export_layouts(e);
  EXPECT_EQ(e.assign.at("XYZ"), "05_K-Z");
  EXPECT_EQ(e.assign.at("ABC"), "05_K-Z");  // the only folder's range takes the new stock
  EXPECT_EQ(e.ms->folders(), (std::vector<std::string>{"05_K-Z"}));
  EXPECT_TRUE(fs::is_directory(ms_dir / "05_K-Z"));
  EXPECT_EQ(read_tree(ms_dir / "01_ASX"), foreign);
  EXPECT_EQ(e.layout_notes,
            (std::vector<std::string>{"MetaStock folder 01_ASX was not made by this program and was left as it is."}));
  // NinjaTrader 8 ticked for the first time: the MetaStock folders, stock for stock.
  ASSERT_TRUE(e.nt);
  EXPECT_EQ(e.nt->assign.at("XYZ"), "05_K-Z");
  EXPECT_EQ(e.nt->assign.at("ABC"), "05_K-Z");
  EXPECT_FALSE(r->store->get_meta("nt8_layout"));  // stored by the closing
}

TEST_F(ExportLayoutsTest, RenamedStockKeepsItsFolderInBothTrees) {
  auto r = make_runner();
  // By its letter ABC would belong in 01_A-M. Only the stored place of OLD, carried over by the
  // rename, puts it in 02_N-Z; AAB, which has no stored place, shows the ordinary choice by range.
  r->store->set_meta("ms_layout", ms_layout::Layout({{"01_A-M", "A", "01_A-M"}, {"02_N-Z", "N", "02_N-Z"}},
                                                    {{"OLD", "02_N-Z"}})
                                       .to_json());
  ExportRun e;
  stocks(with_fmts(e, {"metastock", "nt8"}), {"ABC", "AAB"});
  // The rename must be in the run before _export_layouts, which is the step that assigns the
  // folders.
  e.renames.set("OLD", "ABC");
  r->_export_layouts(e);
  EXPECT_EQ(e.assign.at("ABC"), "02_N-Z");
  EXPECT_EQ(e.assign.at("AAB"), "01_A-M");
  EXPECT_EQ(e.nt->assign.at("ABC"), "02_N-Z");
}

TEST_F(ExportLayoutsTest, FullFolderOpensAnOverflowFolderWithOneNotePerTree) {
  settings.metastock_per_folder = 1000;
  auto r = make_runner();
  std::vector<std::string> held;
  // Makes S0000 to S1499, which is 1500 stocks in one folder although the setting is 1000. S1500
  // then is stock 1501 and has to open the overflow folder 01b_A-Z.
  for (int i = 0; i < 1500; ++i) held.push_back(fmt::format("S{:04}", i));
  const std::string stored = one_folder("01_A-Z", held).to_json();
  r->store->set_meta("ms_layout", stored);
  r->store->set_meta("nt8_layout", stored);
  // Added only after the layout was turned into text, so both stored layouts hold 1500 stocks and
  // this one is new to each tree.
  held.push_back("S1500");
  ExportRun e;
  stocks(with_fmts(e, {"metastock", "nt8"}), held);
  r->_export_layouts(e);
  EXPECT_EQ(e.assign.at("S1500"), "01b_A-Z");
  EXPECT_EQ(e.nt->assign.at("S1500"), "01b_A-Z");
  EXPECT_EQ(e.layout_notes,
            (std::vector<std::string>{
                "MetaStock folder 01_A-Z is full (1500 stocks); new stocks in its range now go to 01b_A-Z.",
                "NinjaTrader folder 01_A-Z is full (1500 stocks); new stocks in its range now go to 01b_A-Z."}));
}

TEST_F(ExportLayoutsTest, FingerprintOfCsvAndItsRewriteByTheFolderMove) {
  auto r = make_runner();
  ExportRun e;
  stocks(with_fmts(e, {"csv"}), {"ABC"});
  r->_export_layouts(e);
  r->_export_mode(e);
  const std::string folder = r->p.export_dir("csv").string();
  // The whole text is compared, spaces and order included: a tag, the text formats, the series,
  // the CSV options and the folder of each format. A stored fingerprint that differs makes the
  // next export a full one, so a change of spelling alone would cost every user a complete
  // rewrite.
  EXPECT_EQ(e.fp, "[\"nt8-folders-1\", [\"csv\"], [\"EQ\", \"BE\", \"BZ\"], {\"columns\": [\"Ticker\", \"Date\", "
                  "\"Open\", \"High\", \"Low\", \"Close\", \"Volume\"], \"date_format\": \"%Y%m%d\", \"delimiter\": "
                  "\",\", \"extension\": \".txt\", \"header\": true}, {\"csv\": \"" +
                      folder + "\"}]");
  // Nothing is stored under export_fp yet, and without a fingerprint to compare with the export is
  // full.
  EXPECT_TRUE(e.full);

  // A fingerprint stored while the folder had its older place is rewritten by the move into
  // exactly the fingerprint computed anew, so the move alone is no reason for a full export.
  fs::remove_all(r->p.export_dir("csv"));
  // The folder made by _export_layouts is gone by now, which leaves the legacy folder as the only
  // one for the move to deal with.
  const fs::path legacy = r->p.legacy_export_dir("csv");
  fs::create_directories(legacy);
  pipeline::StockDirs old_dirs{{"csv", legacy}};
  // Computed with the same settings and format but the legacy path, so the folder is the one part
  // that migrate has to rewrite.
  r->store->set_meta("export_fp", pipeline::export_fingerprint(settings, {"csv"}, old_dirs));
  ASSERT_FALSE(layout::migrate(r->p, *r->store).empty());
  EXPECT_EQ(r->store->get_meta("export_fp"), e.fp);
}

TEST_F(ExportLayoutsTest, FullOrIncremental) {
  auto r = make_runner();
  // A saved state gives an incremental export something to load. The first run must still leave
  // states empty, because it is full; the second loads this one.
  r->store->save_export_states({{"ABC", "sig", 20240105}}, true);
  const fs::path nt_dir = r->p.export_dir("nt8");
  fs::create_directories(nt_dir / "01_A-Z");
  // The same file name lies in the root of the folder and in a numbered folder. The first run, a
  // full one, removes the flat file and must not touch the one in 01_A-Z.
  std::ofstream(nt_dir / "ABC.Last.txt") << "old flat file\n";
  std::ofstream(nt_dir / "01_A-Z" / "ABC.Last.txt") << "kept\n";

  // Takes a fresh run through both steps in order, so each call decides from the settings and the
  // store alone, not from an earlier run.
  auto mode = [&](std::vector<std::string> fmts) {
    auto e = std::make_unique<ExportRun>();
    stocks(with_fmts(*e, std::move(fmts)), {"ABC"});
    r->_export_layouts(*e);
    r->_export_mode(*e);
    return e;
  };
  auto first = mode({"nt8", "csv"});
  EXPECT_TRUE(first->full);
  EXPECT_TRUE(first->states.empty());
  EXPECT_EQ(first->text_fmts, (std::vector<std::string>{"nt8", "csv"}));
  EXPECT_FALSE(fs::exists(nt_dir / "ABC.Last.txt"));
  EXPECT_TRUE(fs::exists(nt_dir / "01_A-Z" / "ABC.Last.txt"));

  // Stands for a finished export: from here on the first run's fingerprint is the one to match.
  r->store->set_meta("export_fp", first->fp);
  auto same = mode({"metastock", "csv", "nt8"});  // MetaStock and the order do not count
  EXPECT_EQ(same->fp, first->fp);
  EXPECT_FALSE(same->full);
  EXPECT_EQ(same->states.size(), 1u);

  settings.series = {"EQ"};
  EXPECT_TRUE(mode({"nt8", "csv"})->full);
  // The series are put back first, so the changed CSV folder is the only reason left for a full
  // export.
  settings.series = {"EQ", "BE", "BZ"};
  settings.export_dirs.set("csv", (dir / "Mine").string());
  EXPECT_TRUE(mode({"nt8", "csv"})->full);
}

TEST_F(ExportLayoutsTest, RebuildListIsRead) {
  auto r = make_runner();
  // The path from rebuild_file is made as a folder here; rebuild_path then gives the file for one
  // exchange.
  fs::create_directories(accuracy::rebuild_file(settings));
  std::ofstream(accuracy::rebuild_path(settings, "NSE")) << R"(["ABC", "XYZ"])";
  ExportRun e;
  stocks(with_fmts(e, {"csv"}), {"ABC"});
  r->_export_layouts(e);
  r->_export_mode(e);
  // XYZ is not among the run's stocks but still appears, so the list is taken over as read,
  // without being matched against the symbols.
  EXPECT_EQ(e.redo, (std::set<std::string>{"ABC", "XYZ"}));
}

// Builds by hand the run that the layout and mode steps would leave behind, so that _tail_repair
// can be called alone on files with chosen last days.
class TailRepairTest : public ExportLayoutsTest {
 protected:
  // An incremental export of csv and amibroker over the given stocks, each with a state.
  void prepare(ExportRun& e, const std::vector<std::string>& keys) {
    stocks(with_fmts(e, {"csv", "amibroker"}), keys);
    // A state marks a stock as one to be continued incrementally. The tests read the outcome from
    // it: a stock sent to a full rewrite loses its state.
    for (const auto& k : keys) e.states[k] = {"sig", 20240105};
    e.text_fmts = e.fmts;
    for (const auto& f : e.fmts) {
      e.dirs.set(f, dir / f);
      fs::create_directories(dir / f);
    }
  }
  // Days are separated by spaces, so "2024-01-04 2024-01-05" gives the header and two rows. Binary
  // mode keeps the written line ends as they are on every platform.
  void csv_file(const std::string& sym, const std::string& days) {
    std::ofstream out(dir / "csv" / (sym + ".csv"), std::ios::binary);
    out << "Date,Open,High,Low,Close,Volume\r\n";
    for (const auto& d : util::split(days, " ")) out << d << ",1.0000,1.0000,1.0000,1.0000,5\r\n";
  }
};

TEST_F(TailRepairTest, RepeatedLastDaySendsTheStockToAFullRewrite) {
  auto r = make_runner();
  ExportRun e;
  // NOFILE has a state but no file in either folder. That is not a bad ending: the warning still
  // counts 1 stock, and redo holds only ABC.
  prepare(e, {"ABC", "XYZ", "NOFILE"});
  csv_file("ABC", "2024-01-04 2024-01-05 2024-01-05");
  csv_file("XYZ", "2024-01-04 2024-01-05");
  // A bad AmiBroker file of a stock already found bad is not looked at again.
  std::ofstream(dir / "amibroker" / "ABC.txt") << "garbage";
  LogLines log;
  r->_tail_repair(e);
  EXPECT_EQ(log.with("WARNING NSE: 1 stock file(s) had a repeated day at the end (an update was interrupted); they "
                     "are written again in full: ABC")
                .size(),
            1u)
      << util::join(log.lines(), "\n");
  EXPECT_TRUE(log.has("INFO NSE: 1 stock(s) rewritten in full after the rebuild check"));
  EXPECT_EQ(e.redo, (std::set<std::string>{"ABC"}));
  EXPECT_FALSE(e.states.contains("ABC"));
  EXPECT_TRUE(e.states.contains("XYZ"));
  // Set because the check ran. A runner whose store already has the tail_repair mark leaves it
  // false, as the progress test shows.
  EXPECT_TRUE(r->_tail_repair_pending);
}

TEST_F(TailRepairTest, TwentyBadStocksNameTheFirstFifteen) {
  auto r = make_runner();
  ExportRun e;
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(fmt::format("S{:02}", i));
  prepare(e, keys);
  // The last day is earlier than the one before it, not equal to it. That counts as a bad ending
  // too and is logged with the same words.
  for (const auto& k : keys) csv_file(k, "2024-01-05 2024-01-04");
  LogLines log;
  r->_tail_repair(e);
  const auto lines = log.with("stock file(s) had a repeated day");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find(": 20 stock file(s)") != std::string::npos) << lines[0];
  // ends_with proves that nothing follows S14: the count says 20, the names stop after fifteen,
  // and all 20 states are dropped nonetheless.
  EXPECT_TRUE(lines[0].ends_with("S00, S01, S02, S03, S04, S05, S06, S07, S08, S09, S10, S11, S12, S13, S14"))
      << lines[0];
  EXPECT_TRUE(e.states.empty());
}

TEST_F(TailRepairTest, ProgressEvery250StocksAndTheMarkSkipsTheCheck) {
  // Declared before the runners that hold its callback, so it is destroyed after them.
  ProgressLog progress;
  auto r = make_runner("NSE", progress.callback());
  ExportRun e;
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back(fmt::format("S{:04}", i));
  prepare(e, keys);
  LogLines log;
  r->_tail_repair(e);
  const auto calls = progress.calls();
  ASSERT_EQ(calls.size(), 4u);
  // Progress is told before stocks 0, 250, 500 and 750. There is no closing call at 1000, hence
  // four calls for 1000 stocks.
  const int done[] = {0, 250, 500, 750};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(calls[k].message, "Checking the ends of your files (" + util::thousands(done[k]) + "/1,000)");
    EXPECT_EQ(calls[k].i, done[k]);
    EXPECT_EQ(calls[k].n, 1000);
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(e.states.size(), 1000u);
  EXPECT_TRUE(r->_tail_repair_pending);

  auto marked = make_runner("NSE", progress.callback());
  marked->store->set_meta("tail_repair", "1318");
  ExportRun m;
  prepare(m, keys);
  // This repeated day would be found if the check ran. With the mark set, the progress calls stay
  // at 4 and all 1000 states remain.
  csv_file("S0001", "2024-01-05 2024-01-05");
  marked->_tail_repair(m);
  EXPECT_EQ(progress.calls().size(), 4u);
  EXPECT_FALSE(marked->_tail_repair_pending);
  EXPECT_EQ(m.states.size(), 1000u);
}

TEST_F(TailRepairTest, RebuildAllEmptiesTheStates) {
  auto r = make_runner();
  ExportRun e;
  prepare(e, {"ABC"});
  // The star stands for all stocks: the states are emptied as a whole instead of stock by stock.
  e.redo = {"*"};
  LogLines log;
  r->_tail_repair(e);
  EXPECT_TRUE(log.has("INFO NSE: all files are written again in full (rebuild check)"));
  EXPECT_TRUE(e.states.empty());

  ExportRun full;  // a full export: no check, the list still logs
  full.redo = {"*"};
  // Without this the line logged by the first run would satisfy the check below.
  log.clear();
  r->_tail_repair(full);
  EXPECT_TRUE(log.has("INFO NSE: all files are written again in full (rebuild check)"));
}

// The folders carry their own listing: a database put back from before a new listing, or made
// afresh with the export folders kept, finds the program's folders and each stock in its folder,
// while another program's folder is named once, as a warning and a note, then only logged.
TEST_F(ExportLayoutsTest, OwnFoldersAreKnownByWhatTheyHoldAfterARestoreOrAFreshDatabase) {
  if (!fs::exists(fs::path(KESTRIX_REALDATA) / "metastock" / "msdir_stooq")) GTEST_SKIP() << "real MetaStock folders not found";
  tick({"metastock"});
  settings.metastock_per_folder = 1;
  settings.indices = false;
  // Copies out what the checks need, since the run itself ends with each call of export_all.
  struct Seen {
    std::vector<std::string> layout_notes, foreign_notes;
    ms_layout::Assignment assign;
  };
  // A complete MetaStock export: folders chosen, each stock added with two days, then finish, so
  // that the folders on disk really hold the stocks.
  const auto export_all = [&](pipeline::Runner& r, const std::vector<std::string>& keys) {
    ExportRun e;
    stocks(with_fmts(e, {"metastock"}), keys);
    r._export_layouts(e);
    for (const auto& k : keys) e.ms->add(k, "Ltd", two_bars());
    e.ms->finish();
    return Seen{e.layout_notes, e.foreign_notes, e.assign};
  };
  const fs::path ms_dir = make_runner()->p.export_dir("metastock");
  fs::create_directories(ms_dir);
  fs::copy(fs::path(KESTRIX_REALDATA) / "metastock" / "msdir_stooq", ms_dir / "01_ASX");
  const std::string asx = "MetaStock folder 01_ASX was not made by this program and was left as it is.";
  std::string layout_before, index_before;
  {
    auto r = make_runner();
    const Seen e = export_all(*r, {"ABC", "XYZ"});
    EXPECT_EQ(e.layout_notes, std::vector<std::string>{asx});
    EXPECT_EQ(e.foreign_notes, std::vector<std::string>{asx});
    // Both texts are taken between the two exports. They know ABC and XYZ but not XZZ, just as a
    // backup from before the new listing would.
    layout_before = *r->store->get_meta("ms_layout");
    index_before = *r->store->get_meta(metastock::index_key(ms_dir, e.assign.at("XYZ")));
    const Seen again = export_all(*r, {"ABC", "XYZ", "XZZ"});  // a new listing, told nothing of 01_ASX
    EXPECT_TRUE(again.layout_notes.empty());
    // Even with a limit of one stock per folder, the new listing joins the folder of XYZ.
    EXPECT_EQ(again.assign.at("XZZ"), again.assign.at("XYZ"));
  }
  const std::string xyz_folder = ms_layout::Layout::from_json(layout_before)->assign.at("XYZ");
  const auto folders_now = [&] {
    std::set<std::string> out;
    for (const auto& f : fs::directory_iterator(ms_dir)) out.insert(f.path().filename().string());
    return out;
  };
  // Taken once XZZ is on disk. Both passes below must end with these same folder names, so neither
  // may open a new folder for a stock that already has one.
  const auto before = folders_now();
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh database" : "restored database");
    {
      auto r = make_runner();
      if (!fresh) {  // as the backup had them, before the new listing
        // Only the layout and one folder index go back to their older texts. The rest of the
        // database stays, including the knowledge that 01_ASX was already named.
        r->store->set_meta("ms_layout", layout_before);
        r->store->set_meta(metastock::index_key(ms_dir, xyz_folder), index_before);
      }
      // The database must be closed before its files are removed, as an open file cannot be
      // deleted on every platform.
      r->store->close();
    }
    // The prefix also catches the -wal and -shm files that SQLite may keep beside the database.
    // The fresh pass comes last because it throws away the database that the restored pass needs.
    if (fresh)
      for (const auto& f : fs::directory_iterator(dir))
        if (f.path().filename().string().starts_with("kestrix.sqlite")) fs::remove(f.path());
    auto r = make_runner();
    ExportRun e;
    stocks(with_fmts(e, {"metastock"}), {"ABC", "XYZ", "XZZ"});
    r->_export_layouts(e);
    EXPECT_EQ(e.assign.at("XZZ"), xyz_folder);
    EXPECT_EQ(e.assign.at("XYZ"), xyz_folder);
    EXPECT_EQ(e.ms->last_date("XZZ"), 20240105);  // its numbers and days known from the folder
    // The fresh database has forgotten that 01_ASX was named, so the note comes once more; the
    // restored one still knows and stays silent.
    EXPECT_EQ(e.layout_notes, fresh ? std::vector<std::string>{asx} : std::vector<std::string>{});
    e.ms->finish(false);
    EXPECT_EQ(folders_now(), before);
  }
}

TEST_F(ExportLayoutsTest, MetaStockIndexStoreKeepsTextsInTheDatabase) {
  auto r = make_runner();
  auto a = r->_ms_index();
  auto b = r->_ms_index();
  // An unknown key gives an empty text, not an error.
  EXPECT_EQ(a.get("ms_index:/nowhere"), "");
  a.set("ms_index:/x", "{}");
  // Two separate index objects share the one store, so what a writes is seen by b at once.
  EXPECT_EQ(b.get("ms_index:/x"), "{}");
  r->store->close();
  auto again = make_runner();
  EXPECT_EQ(again->_ms_index().get("ms_index:/x"), "{}");  // committed at once
}

}  // namespace
}  // namespace kestrix::testing
