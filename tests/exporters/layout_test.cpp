// The move of older export folders into the current layout, and the rewrite of the folder
// paths the store remembers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <set>

#include "support/log_capture.hpp"
#include "exporters/metastock_fixture.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/exporters/layout.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::layout {
namespace {

using exporters::metastock::testing::read_bytes;
using exporters::metastock::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Missing parent folders are made first, so a test can name a deep path in one call. The default
// content "x" lets a later read tell an untouched file from one replaced by other bytes.
void touch(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  exporters::metastock::testing::write_bytes(p, bytes);
}

// Every file under root as a relative path.
std::set<std::string> files(const fs::path& root) {
  // Only regular files are collected, so an empty folder left behind by a move does not show in
  // the result.
  std::set<std::string> out;
  // With an error_code the iterator does not throw on a root that is missing or cannot be opened:
  // the loop ends at once and the set stays empty.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), root).string());
  return out;
}

// Reads the table by SQL rather than key by key, so a test also sees rows it did not ask for. The
// map orders the rows by key, which makes two snapshots comparable whatever order SQLite returns
// them in.
std::map<std::string, std::string> meta_rows(store::Store& st) {
  std::map<std::string, std::string> out;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(st.con(), "SELECT key, value FROM meta", -1, &q, nullptr);
  // The text pointers are good only until the next step or the finalize, so both columns are
  // copied into strings here.
  while (sqlite3_step(q) == SQLITE_ROW)
    out[reinterpret_cast<const char*>(sqlite3_column_text(q, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
  sqlite3_finalize(q);
  return out;
}

// One data folder with a store; the settings record outlives the paths made from it.
struct Data {
  // The order of these members matters. ex is built from t, so t has to come first, and
  // destruction runs backwards, so st closes the database before the temporary folder object goes.
  TempDir t;
  config::Settings s;
  fs::path ex = t / "exports";
  std::unique_ptr<store::Store> st;

  Data() {
    // The data folder has to be set before paths() is first called, since the export paths are
    // derived from the settings.
    s.data_dir = t.path().string();
    st = std::make_unique<store::Store>(t / "db.sqlite");
  }
  config::ExchangePaths paths(std::string_view x = "NSE") const { return s.paths(x); }
};

// The NSE tree of the older layout.
void older_nse_tree(const fs::path& ex) {
  // The index and watchlist folders sit inside the format folders here, while the current layout
  // keeps them beside Stocks. One format folder can therefore need several moves.
  touch(ex / "metastock" / "01_A-C" / "MASTER");
  touch(ex / "metastock" / "00_INDICES" / "MASTER");
  touch(ex / "metastock" / "WL_NIFTY50" / "01_A-Z" / "MASTER");
  touch(ex / "metastock" / "wl_lower" / "MASTER");  // not exactly "WL_": stays
  touch(ex / "metastock" / "WL_FILE");              // a file: stays
  touch(ex / "nt8" / "01_A-C" / "ABB.Last.txt");
  touch(ex / "nt8" / "00_INDICES" / "NIFTY50.Last.txt");
  touch(ex / "nt8" / "watchlists" / "NIFTY50-NT8-Symbol-Import-List.txt");
  touch(ex / "nt8" / "00_INDICES-NT8-Symbol-Import-List.txt");
  touch(ex / "amibroker" / "ABB.txt");  // no INDICES folder
  touch(ex / "csv" / "ABB.csv");
  touch(ex / "csv" / "INDICES" / "NIFTY 50.csv");
  touch(ex / "watchlists" / "NIFTY50.csv");
  touch(ex / "index_symbols.csv");
}

TEST(Migrate, MovesTheOlderTreeOnceAndRepointsTheStore) {
  Data d;
  older_nse_tree(d.ex);
  const fs::path old_ms = d.ex / "metastock";
  // Kept as text because the sibling key below must still be spelled this way after the folder
  // itself has moved away.
  const std::string old_ms_r = _resolved(old_ms);
  // Keys as the MetaStock writer makes them, one in another letter case, one of a sibling.
  d.st->set_meta("ms_index:" + _resolved(old_ms / "01_A-C"), "{\"ABB\": 1}");
  // The upper-case part has to match without regard to case, while the rest, Sub_Folder, has to
  // come through in its own letters.
  d.st->set_meta("ms_index:" + util::ascii_upper(old_ms_r) + "/Sub_Folder", "upper");
  // This folder is affected by two moves: first with the whole metastock folder into
  // Stocks/MetaStock, then out of there into Watchlists/MetaStock. The key has to follow both.
  d.st->set_meta("ms_index:" + _resolved(old_ms / "WL_NIFTY50" / "01_A-Z"), "twice");
  // metastock2 begins with the same letters as the moved folder, so a plain prefix test would
  // wrongly rewrite it. A match has to end at a path separator or at the end of the path.
  d.st->set_meta("ms_index:" + old_ms_r + "2/01_A-C", "sibling");
  // The fingerprint is a JSON array whose last element maps formats to folders. csv and metastock
  // name moved folders and change; nt8 points elsewhere and must stay, even though an nt8 folder
  // is moved too.
  d.st->set_meta("export_fp", "[\"nt8-folders-1\", 7, {\"csv\": \"" + (d.ex / "csv").string() +
                                  "\", \"metastock\": \"" + old_ms.string() + "\", \"nt8\": \"/elsewhere/nt8\"}]");
  d.st->set_meta("nt8_layout", old_ms.string());  // not a key of this module: never changed

  testing::LogCapture log("kestrix.layout");
  const auto p = d.paths();
  const auto moves = migrate(p, *d.st);

  const fs::path nse = d.ex / "NSE";
  // Order is part of the expectation. Each format folder moves whole first, and its index and
  // watchlist parts are then taken out of the new place, so the second source,
  // Stocks/MetaStock/00_INDICES, exists only after the first move.
  const std::vector<Move> want{
      {d.ex / "metastock", nse / "Stocks" / "MetaStock"},
      {nse / "Stocks" / "MetaStock" / "00_INDICES", nse / "Indices" / "MetaStock"},
      {nse / "Stocks" / "MetaStock" / "WL_NIFTY50", nse / "Watchlists" / "MetaStock" / "WL_NIFTY50"},
      {d.ex / "nt8", nse / "Stocks" / "NinjaTrader8"},
      {nse / "Stocks" / "NinjaTrader8" / "00_INDICES", nse / "Indices" / "NinjaTrader8"},
      {nse / "Stocks" / "NinjaTrader8" / "watchlists", nse / "Watchlists" / "NinjaTrader8"},
      {nse / "Stocks" / "NinjaTrader8" / "00_INDICES-NT8-Symbol-Import-List.txt",
       nse / "Indices" / "NinjaTrader8" / "Indices-NT8-Symbol-Import-List.txt"},
      {d.ex / "amibroker", nse / "Stocks" / "AmiBroker"},
      {d.ex / "csv", nse / "Stocks" / "CSV"},
      {nse / "Stocks" / "CSV" / "INDICES", nse / "Indices" / "CSV"},
      {d.ex / "watchlists", nse / "Watchlists" / "Lists"},
      {d.ex / "index_symbols.csv", nse / "Indices" / "index_symbols.csv"},
  };
  EXPECT_EQ(moves, want);
  // One log line belongs to each move. This is an ASSERT because the next check reads the first
  // line, which must exist.
  ASSERT_EQ(log.lines().size(), want.size());
  EXPECT_EQ(log.lines()[0], "INFO Moved " + want[0].first.string() + " -> " + want[0].second.string());

  // Listing from the exports folder, not from NSE, also catches leftovers: the 14 files of the
  // older tree must turn up as 14 files, all below NSE.
  EXPECT_EQ(files(d.ex), (std::set<std::string>{
                             "NSE/Indices/CSV/NIFTY 50.csv",
                             "NSE/Indices/MetaStock/MASTER",
                             "NSE/Indices/NinjaTrader8/Indices-NT8-Symbol-Import-List.txt",
                             "NSE/Indices/NinjaTrader8/NIFTY50.Last.txt",
                             "NSE/Indices/index_symbols.csv",
                             "NSE/Stocks/AmiBroker/ABB.txt",
                             "NSE/Stocks/CSV/ABB.csv",
                             "NSE/Stocks/MetaStock/01_A-C/MASTER",
                             "NSE/Stocks/MetaStock/WL_FILE",
                             "NSE/Stocks/MetaStock/wl_lower/MASTER",
                             "NSE/Stocks/NinjaTrader8/01_A-C/ABB.Last.txt",
                             "NSE/Watchlists/Lists/NIFTY50.csv",
                             "NSE/Watchlists/MetaStock/WL_NIFTY50/01_A-Z/MASTER",
                             "NSE/Watchlists/NinjaTrader8/NIFTY50-NT8-Symbol-Import-List.txt",
                         }));

  const std::string new_ms_r = _resolved(p.export_dir("metastock"));
  // The rows of this test (the store keeps rows of its own too).
  auto rows = meta_rows(*d.st);
  std::erase_if(rows, [](const auto& r) {
    return !r.first.starts_with("ms_index:") && r.first != "export_fp" && r.first != "nt8_layout";
  });
  // Comparing the whole map also shows that the old keys are gone: a row is renamed with its value
  // unchanged, not copied beside the old one.
  EXPECT_EQ(rows, (std::map<std::string, std::string>{
                      {"ms_index:" + new_ms_r + "/01_A-C", "{\"ABB\": 1}"},
                      {"ms_index:" + new_ms_r + "/Sub_Folder", "upper"},
                      {"ms_index:" + _resolved(p.watchlist_dir("MetaStock") / "WL_NIFTY50" / "01_A-Z"), "twice"},
                      {"ms_index:" + old_ms_r + "2/01_A-C", "sibling"},
                      {"export_fp", "[\"nt8-folders-1\", 7, {\"csv\": \"" + p.export_dir("csv").string() +
                                        "\", \"metastock\": \"" + p.export_dir("metastock").string() +
                                        "\", \"nt8\": \"/elsewhere/nt8\"}]"},
                      {"nt8_layout", old_ms.string()},
                  }));

  // Everything is in place: a second call moves and rewrites nothing.
  log.clear();
  // Taken without the filter used above, so a change to one of the store's own rows would show as
  // well.
  const auto before = meta_rows(*d.st);
  EXPECT_THAT(migrate(p, *d.st), IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(meta_rows(*d.st), before);
}

TEST(Migrate, CustomAndCurrentFoldersKeepTheirFormatInPlace) {
  Data d;
  older_nse_tree(d.ex);
  d.s.export_dirs["csv"] = (d.t / "mycsv").string();               // a folder of the user's own
  // One file at the current place is enough to hold back the whole older amibroker folder. The two
  // are not merged, although ABB.txt and NEW.txt do not clash.
  touch(d.ex / "NSE" / "Stocks" / "AmiBroker" / "NEW.txt");         // already at its current place
  touch(d.ex / "NSE" / "Indices" / "NinjaTrader8" / "NIFTY50.Last.txt");  // index target taken

  const auto moves = migrate(d.paths(), *d.st);
  const auto left = files(d.ex);
  // The index folder's target was taken: that one move is skipped, the rest of nt8 moves.
  EXPECT_TRUE(left.count("NSE/Stocks/NinjaTrader8/00_INDICES/NIFTY50.Last.txt"));
  EXPECT_TRUE(left.count("csv/ABB.csv"));
  EXPECT_TRUE(left.count("amibroker/ABB.txt"));
  EXPECT_TRUE(left.count("NSE/Stocks/AmiBroker/NEW.txt"));
  // The exchange's watchlist files and index symbol list move whatever the formats do.
  EXPECT_TRUE(left.count("NSE/Watchlists/Lists/NIFTY50.csv"));
  EXPECT_TRUE(left.count("NSE/Indices/index_symbols.csv"));
  // The returned list has to agree with the disk: a pair for a folder that stayed would report a
  // move that did not happen.
  for (const auto& [src, dst] : moves) {
    EXPECT_NE(src, d.ex / "csv");
    EXPECT_NE(src, d.ex / "amibroker");
  }
}

// For NSE the older watchlists folder moves as one piece, so an existing Lists folder blocks it
// even though A.csv and B.csv have different names. BSE, in the next test, goes entry by entry.
TEST(Migrate, NseWatchlistsStayWhenListsExists) {
  Data d;
  touch(d.ex / "watchlists" / "A.csv");
  touch(d.ex / "NSE" / "Watchlists" / "Lists" / "B.csv");
  EXPECT_THAT(migrate(d.paths(), *d.st), IsEmpty());
  EXPECT_TRUE(fs::exists(d.ex / "watchlists" / "A.csv"));
}

// BSE's older folders lie in exports/BSE itself, so watchlists and Watchlists differ only in
// letter case and are one folder on a file system that ignores case. Moving the whole folder could
// not work there, hence the move of single entries, which must pass over the current layout's own
// subfolders.
TEST(Migrate, BseWatchlistEntriesMoveIntoListsOnEveryCall) {
  Data d;
  const fs::path bse = d.ex / "BSE";
  touch(bse / "metastock" / "01_A-C" / "MASTER");
  touch(bse / "watchlists" / "A.csv");
  touch(bse / "watchlists" / "GROUP" / "B.csv");
  touch(bse / "watchlists" / "MetaStock" / "x");  // kind folders in any letter case stay
  touch(bse / "watchlists" / "LISTS" / "x");
  touch(bse / "watchlists" / "ninjatrader8" / "x");
  touch(bse / "index_symbols.csv");
  const auto p = d.paths("BSE");

  const auto moves = migrate(p, *d.st);
  // The comparison is ordered, A.csv before GROUP, although directory iteration promises no order
  // of its own.
  EXPECT_EQ(moves, (std::vector<Move>{
                       {bse / "metastock", bse / "Stocks" / "MetaStock"},
                       {bse / "watchlists" / "A.csv", bse / "Watchlists" / "Lists" / "A.csv"},
                       {bse / "watchlists" / "GROUP", bse / "Watchlists" / "Lists" / "GROUP"},
                       {bse / "index_symbols.csv", bse / "Indices" / "index_symbols.csv"},
                   }));
  // This set relies on a file system that tells letter case apart: otherwise the listing would
  // also show what has just moved into Watchlists/Lists.
  EXPECT_EQ(files(bse / "watchlists"), (std::set<std::string>{"LISTS/x", "MetaStock/x", "ninjatrader8/x"}));

  // A stray file later put into the older folder moves at the next call, unless Lists holds
  // one of its name already.
  touch(bse / "watchlists" / "C.csv");
  touch(bse / "watchlists" / "A.csv", "again");
  EXPECT_EQ(migrate(p, *d.st),
            (std::vector<Move>{{bse / "watchlists" / "C.csv", bse / "Watchlists" / "Lists" / "C.csv"}}));
  // The second A.csv held "again", so "x" shows that the first copy was kept. A plain rename on
  // POSIX replaces an existing file without complaint, which is why the target has to be checked
  // beforehand.
  EXPECT_EQ(read_bytes(bse / "Watchlists" / "Lists" / "A.csv"), "x");
}

TEST(Migrate, RefusedRenameStopsWithMovesSoFarRecorded) {
  Data d;
  older_nse_tree(d.ex);
  const auto p = d.paths();
  d.st->set_meta("ms_index:" + _resolved(d.ex / "metastock" / "01_A-C"), "{}");
  d.st->set_meta("export_fp", "[\"nt8-folders-1\", {\"metastock\": \"" + (d.ex / "metastock").string() + "\"}]");
  // Stands in for the real rename and fails for nt8 alone. metastock comes before nt8 and csv
  // after it, so the run breaks in the middle, with one format finished and others not yet
  // started.
  const RenameFn refuse_nt8 = [](const fs::path& src, const fs::path& dst) {
    // The expected message ends in "Permission denied", the text of the EACCES code; the word
    // "refused" given here does not appear in it.
    if (src.filename() == "nt8") throw std::system_error(EACCES, std::generic_category(), "refused");
    system_rename(src, dst);
  };

  try {
    migrate(p, *d.st, refuse_nt8);
    FAIL() << "no MoveBlocked";
  } catch (const MoveBlocked& e) {
    EXPECT_EQ(std::string(e.what()),
              (d.ex / "nt8").string() +
                  " could not be moved (Permission denied). Close MetaStock, NinjaTrader or any window showing that "
                  "folder and run again.");
  }
  EXPECT_TRUE(fs::exists(p.export_dir("metastock") / "01_A-C" / "MASTER"));
  EXPECT_TRUE(fs::exists(d.ex / "nt8" / "01_A-C" / "ABB.Last.txt"));
  EXPECT_TRUE(fs::exists(d.ex / "csv" / "ABB.csv"));  // after the failure: not reached
  // The finished metastock move must be in the store despite the exception. The next call finds
  // that folder already in place and has no move left from which to correct the row.
  const auto rows = meta_rows(*d.st);
  EXPECT_TRUE(rows.count("ms_index:" + _resolved(p.export_dir("metastock")) + "/01_A-C"));
  EXPECT_EQ(rows.at("export_fp"),
            "[\"nt8-folders-1\", {\"metastock\": \"" + p.export_dir("metastock").string() + "\"}]");

  // The next call carries on where this one stopped.
  const auto moves = migrate(p, *d.st);
  // front() needs a non-empty list, hence the ASSERT. nt8 comes first this time because the
  // metastock moves were completed by the failed call.
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.front(), (Move{d.ex / "nt8", p.export_dir("nt8")}));
  EXPECT_FALSE(fs::exists(d.ex / "csv"));
}

TEST(Repoint, UnreadableFingerprintsStayAsTheyAre) {
  Data d;
  fs::create_directories(d.ex / "NSE");
  const std::string old_dir = (d.ex / "csv").string();
  // Each value breaks the expected shape in its own way: no JSON, an empty array, an array without
  // an object, an object without its array, and a folder that is a number. In the last one nt8
  // does name a moved folder, yet stays: a fingerprint is rewritten as a whole or not at all.
  const std::string values[] = {
      "not json", "[]", "[1, 2]", "{\"csv\": \"" + old_dir + "\"}", "[\"m\", {\"csv\": 5, \"nt8\": \"" + old_dir + "\"}]",
  };
  for (const auto& v : values) {
    d.st->set_meta("export_fp", v);
    _repoint(*d.st, {{d.ex / "csv", d.ex / "NSE" / "Stocks" / "CSV"}});
    EXPECT_EQ(d.st->get_meta("export_fp"), v);
  }
  // A readable one comes back in the export run's serialisation: sorted keys, ASCII escapes.
  d.st->set_meta("export_fp", "[\"m\",{\"nt8\":\"/x/é\",\"csv\":\"" + old_dir + "/sub\"}]");
  _repoint(*d.st, {{d.ex / "csv", d.ex / "NSE" / "Stocks" / "CSV"}});
  EXPECT_EQ(d.st->get_meta("export_fp"),
            "[\"m\", {\"csv\": \"" + (d.ex / "NSE" / "Stocks" / "CSV").string() + "/sub\", \"nt8\": \"/x/\\u00e9\"}]");
}

// ---- A data folder moved or copied elsewhere ---------------------------------------------

TEST(MovedDataFolder, AStoredFolderIsKnownByItsPlaceInsideTheDataFolder) {
  // The current folder's place inside the data folder is exports/NSE/Stocks/MetaStock. A stored
  // path ending in those same parts gives the old data folder as what stands before them:
  // /old/place/exports/NSE/Stocks/MetaStock gives /old/place.
  const fs::path data = "/new/data", current = "/new/data/exports/NSE/Stocks/MetaStock";
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/old/place/exports/NSE/Stocks/MetaStock", "/old/place"},
      {"/OLD/exports/nse/stocks/metastock/", "/OLD"},  // case and a trailing slash aside
      {"/new/data/exports/NSE/Stocks/MetaStock", std::nullopt},  // today's own folder
      {"/old/exports/BSE/Stocks/MetaStock", std::nullopt},       // another exchange's
      {"/old/exports/NSE/Stocks/MetaStock/01_A-C", std::nullopt},
      {"exports/NSE/Stocks/MetaStock", std::nullopt},  // no folder around it
      {"", std::nullopt},
  };
  for (const auto& [stored, want] : cases) EXPECT_EQ(_old_data_folder(stored, current, data), want) << stored;
  // A stocks folder the settings put outside the data folder is never taken as moved.
  EXPECT_EQ(_old_data_folder("/old/ms", "/mnt/ms", data), std::nullopt);
}

TEST(MovedDataFolder, TheRememberedFoldersFollowTheDataFolderOnce) {
  Data d;
  const config::ExchangePaths p = d.paths();
  // The test makes no export folder, old or new, so the answer can come only from the remembered
  // paths. Cutting exports/NSE/Stocks/MetaStock/01_A-C off this one leaves /gone/data.
  const std::string ms_old = "/gone/data/exports/NSE/Stocks/MetaStock/01_A-C";
  d.st->set_meta("ms_index:" + ms_old, "{\"ABB\": [1, \"ABB LTD\", 20240102, 20240105]}");
  d.st->set_meta("ms_index:/elsewhere/MetaStock/01_A-C", "{}");  // a folder of its own: kept
  d.st->set_meta("export_fp", "[\"m\", {\"csv\": \"/gone/data/exports/NSE/Stocks/CSV\"}]");

  kestrix::testing::LogCapture log("kestrix.layout");
  EXPECT_EQ(follow_data_folder(p, *d.st), std::optional<std::string>("/gone/data"));
  const auto rows = meta_rows(*d.st);
  const std::string ms_new = _resolved(p.export_dir("metastock") / "01_A-C");
  EXPECT_EQ(rows.count("ms_index:" + ms_old), 0u);
  EXPECT_EQ(rows.at("ms_index:" + ms_new), "{\"ABB\": [1, \"ABB LTD\", 20240102, 20240105]}");
  EXPECT_EQ(rows.at("ms_index:/elsewhere/MetaStock/01_A-C"), "{}");
  EXPECT_EQ(rows.at("export_fp"), "[\"m\", {\"csv\": \"" + p.export_dir("csv").string() + "\"}]");
  // One line covers the whole change, though both an ms_index row and the fingerprint were
  // rewritten.
  EXPECT_THAT(log.lines(), ElementsAre("INFO NSE: the data folder was moved from /gone/data; the export folders it "
                                       "remembers are taken from " + d.s.data_dir + " now"));

  // Now they name today's folders: nothing more to follow.
  EXPECT_EQ(follow_data_folder(p, *d.st), std::nullopt);
  EXPECT_EQ(meta_rows(*d.st), rows);
}

TEST(Remap, ComparesWithoutCaseOrSlashDirectionAndKeepsTheRest) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The pairs are applied in list order, each to the result of the one before.
  // /d/exports/metastock/WL_N50/01_A-Z first becomes
  // /d/exports/NSE/Stocks/MetaStock/WL_N50/01_A-Z, which the second pair then matches. In reverse
  // order the path would stop at Stocks.
  const Pairs moved{{"/d/exports/metastock", "/d/exports/NSE/Stocks/MetaStock"},
                    {"/d/exports/NSE/Stocks/MetaStock/WL_N50", "/d/exports/NSE/Watchlists/MetaStock/WL_N50"}};
  // Only the matched front part is replaced, with the target's own spelling. What follows keeps
  // its letters and slashes, so a backslash path comes out mixed.
  const std::pair<const char*, const char*> cases[] = {
      {"/d/exports/metastock", "/d/exports/NSE/Stocks/MetaStock"},
      {"/D/EXPORTS/METASTOCK/Sub_Dir", "/d/exports/NSE/Stocks/MetaStock/Sub_Dir"},
      {"\\d\\exports\\metastock\\x\\Y", "/d/exports/NSE/Stocks/MetaStock\\x\\Y"},
      {"/d/exports/metastock/WL_N50/01_A-Z", "/d/exports/NSE/Watchlists/MetaStock/WL_N50/01_A-Z"},  // moved twice
      {"/d/exports/metastock2/01_A-C", "/d/exports/metastock2/01_A-C"},  // a sibling, not under it
      {"/d/exports/meta", "/d/exports/meta"},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(_remap(path, moved), want) << path;
}

TEST(SameFolder, OneObjectOrEqualAfterCaseFolding) {
  TempDir t;
  fs::create_directories(t / "watchlists");
  fs::create_directories(t / "Watchlists");
  fs::create_directories(t / "other");
  fs::create_directory_symlink(t / "other", t / "link");
  // Where letter case counts these are two separate folders, and only the folded names make them
  // equal. The link below is the opposite case: different names, one object.
  EXPECT_TRUE(_same_folder(t / "watchlists", t / "Watchlists"));
  EXPECT_TRUE(_same_folder(t / "other", t / "link"));
  // Neither path exists, so there is no object to compare and the names alone decide; a missing
  // folder is not an error.
  EXPECT_TRUE(_same_folder(t / "gone", t / "GONE"));
  EXPECT_FALSE(_same_folder(t / "other", t / "watchlists"));
  EXPECT_FALSE(_same_folder(t / "gone", t / "gone2"));
}

TEST(Move, SkipsMissingSourcesAndTakenTargets) {
  TempDir t;
  std::vector<Move> moves;
  touch(t / "a");
  touch(t / "b");
  _move(t / "missing", t / "x", moves, system_rename);
  _move(t / "a", t / "b", moves, system_rename);
  // A skipped move leaves no entry, so the list holds only what was really renamed.
  EXPECT_THAT(moves, IsEmpty());
  EXPECT_EQ(read_bytes(t / "b"), "x");
  // The source is still at a because the call before left it there. The missing parents deep and
  // deep/er have to be made before the rename can succeed.
  _move(t / "a", t / "deep" / "er" / "a2", moves, system_rename);
  EXPECT_THAT(moves, ElementsAre(Move{t / "a", t / "deep" / "er" / "a2"}));
  EXPECT_TRUE(fs::exists(t / "deep" / "er" / "a2"));

  // A parent that cannot be made is not a refused rename: its own error reaches the caller.
  touch(t / "file");
  touch(t / "c");
  // file is a regular file and cannot be the parent folder of file/c. MoveBlocked would be
  // misleading here, since its text tells the user to close programs.
  EXPECT_THROW(_move(t / "c", t / "file" / "c", moves, system_rename), fs::filesystem_error);
}

}  // namespace
}  // namespace kestrix::layout
