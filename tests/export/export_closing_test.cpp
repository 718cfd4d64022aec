// The files an export's closing writes and removes: index files and index symbols, watchlist
// list files, removal of renamed and excluded stocks' files, the review files, and what happens
// when the system refuses one of them after every stock was written.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/nt8.hpp"
#include "kestrix/indices/indices.hpp"
#include "export/export_fixture.hpp"
#include "support/files.hpp"
#include "support/full_disk.hpp"

namespace kestrix::testing {
namespace {

namespace fs = std::filesystem;
namespace ascii = exporters::ascii;
using indices::IndexSymbols;
using pipeline::Record;

// ---- Index symbols ----------------------------------------------------------------------------

TEST(IndexSymbols, FollowTheNamingRule) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    IndexSymbols want;
  };
  // A symbol keeps only A-Z and 0-9 in upper case, with & spelled out as AND. Clashes are settled
  // in name order, not input order: a space sorts before a hyphen, so NIFTY 50 gets the bare base
  // although it is given second. A number already in use is passed over: ABC! finds ABC and ABC2
  // taken and becomes ABC3.
  const Case cases[] = {
      {"same base", {"NIFTY-50", "NIFTY 50"}, {{"NIFTY 50", "NIFTY50"}, {"NIFTY-50", "NIFTY502"}}},
      {"cut to 14", {"NIFTY MIDCAP SELECT"}, {{"NIFTY MIDCAP SELECT", "NIFTYMIDCAPSEL"}}},
      {"ampersand", {"S&P BSE 500"}, {{"S&P BSE 500", "SANDPBSE500"}}},
      {"punctuation only", {"!!", "--"}, {{"!!", "INDEX"}, {"--", "INDEX2"}}},
      {"numbered one taken", {"ABC", "ABC 2", "ABC!"}, {{"ABC", "ABC"}, {"ABC 2", "ABC2"}, {"ABC!", "ABC3"}}},
      {"lower case and other letters", {"nifty \u00e9nergie"}, {{"nifty \u00e9nergie", "NIFTYNERGIE"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(indices::index_symbols(c.names), c.want) << c.what;

  // Ten names of one 14-character base: the base, 13 characters + 2..9, 12 characters + 10.
  std::vector<std::string> names;
  // The digit that tells these names apart comes after sixteen letters, so the cut to 14
  // characters removes it and all ten clash.
  for (int i = 0; i < 10; ++i) names.push_back(fmt::format("ABCDEFGHIJKLMNOP {}", i));
  const IndexSymbols got = indices::index_symbols(names);
  std::vector<std::string> syms;
  // The symbols are read in name order, so the first belongs to the name ending in 0 and the last
  // to the one ending in 9.
  for (const auto& [name, sym] : got) syms.push_back(sym);
  EXPECT_EQ(syms, (std::vector<std::string>{"ABCDEFGHIJKLMN", "ABCDEFGHIJKLM2", "ABCDEFGHIJKLM3", "ABCDEFGHIJKLM4",
                                            "ABCDEFGHIJKLM5", "ABCDEFGHIJKLM6", "ABCDEFGHIJKLM7", "ABCDEFGHIJKLM8",
                                            "ABCDEFGHIJKLM9", "ABCDEFGHIJKL10"}));
}

TEST(IndexSymbols, KeptSymbolsStayWhenANewNameSortsFirst) {
  // Both names reduce to NIFTYMIDCAP150, which the kept entry holds. The next choice, 13
  // characters plus 2, is NIFTYMIDCAP152; it stays reserved for GONE even though GONE is not among
  // the names, so the new name gets NIFTYMIDCAP153. GONE itself is not in the result.
  const IndexSymbols kept{{"NIFTY MIDCAP150", "NIFTYMIDCAP150"}, {"GONE", "NIFTYMIDCAP152"}};
  EXPECT_EQ(indices::index_symbols({"NIFTY MIDCAP150", "NIFTY MIDCAP 150"}, kept),
            (IndexSymbols{{"NIFTY MIDCAP 150", "NIFTYMIDCAP153"}, {"NIFTY MIDCAP150", "NIFTYMIDCAP150"}}));
}

TEST(IndexSymbols, MetaStockNameIsTitleCase) {
  // A letter is upper case at the start or after anything that is not an ASCII letter, and lower
  // case otherwise. That is why the B after the accented letter is a capital, while the accented
  // letter itself passes through unchanged.
  for (auto [name, want] : {std::pair{"NIFTY 50", "Nifty 50"},
                            {"S&P BSE 500", "S&P Bse 500"},
                            {"NIFTY100 QUALITY", "Nifty100 Quality"},
                            {"nifty\u00e9bank", "Nifty\u00e9Bank"}})
    EXPECT_EQ(indices::index_title(name), want);
}

// ---- Fixture ------------------------------------------------------------------------------------

store::IndexRow index_bar(std::string name, std::int64_t date, double close) {
  // The prices are derived from the close so that they form a consistent bar: a close of 100 gives
  // 99, 101, 98 and 100, with the second the highest and the third the lowest.
  return {std::move(name), date, close - 1, close + 1, close - 2, close, 1000};
}

// Every file of a folder (not its subfolders) as bytes by name.
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
  // Directory iteration has no specified order; keying by name lets two snapshots of a folder be
  // compared file by file.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

// Adds to the shared export fixture a short way to a review file and a way to fill the store with
// index bars. The review path comes from the runner because it differs by exchange: a BSE runner
// has a folder of its own.
class ExportClosingTest : public ExportTest {
 protected:
  fs::path review(const pipeline::Runner& r, std::string_view file) const { return r.p.review_dir / file; }
  // Gives every name the same two days. The close follows the last digit of the date, so 20240104
  // closes at 104 and 20240105 at 105.
  static void save_indices(pipeline::Runner& r, const std::vector<std::string>& names) {
    std::vector<store::IndexRow> rows;
    for (const auto& n : names)
      for (std::int64_t d : {20240104, 20240105}) rows.push_back(index_bar(n, d, 100 + static_cast<double>(d % 10)));
    r.store->save_index_rows(rows);
  }
};

// ---- A whole run against the fake exchange ---------------------------------------------------------

TEST_F(ExportClosingTest, RunWritesIndicesWatchlistsAndReviewFiles) {
  tick({"metastock", "nt8", "csv", "amibroker", "corvtool"});
  settings.start_date = "2024-06-24";
  // No corporate actions and a symbol list with only a header leave nothing to report, which the
  // checks on empty review files at the end rely on.
  fx->serve("/api/corporates-corporateActions", FakeResponse::json("[]"));
  fx->serve("/nsearchives/content/equities/symbolchange.csv", FakeResponse::ok("SYMBOL,OLD,NEW,DATE\n"));
  // 24 June to 5 July 2024 is two full working weeks, which gives the ten index days expected
  // below.
  for (auto d : weekdays(20240624, 20240705)) {
    fx->serve_nse_day(d, rows());
    serve_nse_index_day(*fx, d,
                        {{.name = "Nifty 50", .open = 22000, .high = 22100, .low = 21900, .close = 22050, .volume = 5},
                         {.name = "Nifty Bank", .open = 47000, .high = 47100, .low = 46900, .close = 47050}});
  }
  fx->serve(archive_list_path("ind_nifty50list.csv"), FakeResponse::ok(index_list_csv({"ABC", "ELSE", "XYZ"})));

  auto r = make_runner();
  const Record result = r->run_all();
  ASSERT_EQ(result["indices"]["days"], 10);
  EXPECT_EQ(result["locked"], Record::array());
  const fs::path root = r->p.export_root();

  // The exchange serves Nifty 50 in mixed case, but the name is stored and listed in upper case.
  EXPECT_EQ(read_file(root / "Indices" / "index_symbols.csv"),
            "index,symbol\r\nNIFTY 50,NIFTY50\r\nNIFTY BANK,NIFTYBANK\r\n");
  // Each format's index file must hold exactly the days the store holds, so a day lost or written
  // twice in one format shows up here.
  for (const char* sym : {"NIFTY50", "NIFTYBANK"}) {
    SCOPED_TRACE(sym);
    // The std::string makes this a comparison of text; two plain character pointers would compare
    // addresses.
    const auto frame = r->store->index_frame(sym == std::string("NIFTY50") ? "NIFTY 50" : "NIFTY BANK");
    const std::vector<std::int64_t> days(frame.d.begin(), frame.d.end());
    ASSERT_EQ(days.size(), 10u);
    EXPECT_EQ(ascii::file_end(ascii::csv_path(r->p.index_dir("csv"), sym), "csv", nullptr, 100).dates, days);
    EXPECT_EQ(ascii::file_end(ascii::amibroker_path(r->p.index_dir("amibroker"), sym), "amibroker", nullptr, 100).dates,
              days);
    const fs::path corvtool = ascii::corvtool_path(r->p.index_dir("corvtool"), sym, settings.corvtool);
    EXPECT_EQ(ascii::file_end(corvtool, "corvtool", &settings.corvtool, 100).dates, days);
    EXPECT_EQ(ascii::file_end(r->p.index_dir("nt8") / (std::string(sym) + ".Last.txt"), "nt8", nullptr, 100).dates,
              days);
    // NinjaTrader index files are written twice, in the index folder and again in the DAILY folder
    // of the stock export, so the list belonging to DAILY has to name them too.
    EXPECT_TRUE(fs::exists(r->p.export_dir("nt8") / "DAILY" / (std::string(sym) + ".Last.txt")));
  }
  EXPECT_EQ(read_file(r->p.index_dir("nt8") / exporters::nt8::list_name("Indices")), "NIFTY50\r\nNIFTYBANK\r\n");
  EXPECT_NE(read_file(r->p.export_dir("nt8") / exporters::nt8::list_name("DAILY")).find("NIFTYBANK\r\n"),
            std::string::npos);
  const auto entries = exporters::metastock::read_folder_entries(r->p.index_dir("metastock"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].sym, "NIFTY50");
  EXPECT_EQ(entries[0].name, "Nifty 50");
  EXPECT_EQ(entries[1].name, "Nifty Bank");

  // The served list also names ELSE, but the watchlist file holds only ABC and XYZ.
  EXPECT_EQ(read_file(r->p.watchlist_dir("Lists") / "NIFTY50.txt"), "ABC\r\nXYZ\r\n");

  // With nothing to report, the CSV review files still exist with their header and the text files
  // exist empty, so a reader can tell "nothing found" from "not written".
  EXPECT_EQ(read_file(review(*r, "corporate_actions_to_review.csv")), "symbol,ex_date,subject\r\n");
  EXPECT_EQ(read_file(review(*r, "unexplained_price_jumps.csv")), "symbol,date\r\n");
  for (const char* file :
       {"history_changed_since_last_export.txt", "symbol_changes_applied.txt", "export_warnings.txt"}) {
    EXPECT_TRUE(fs::exists(review(*r, file))) << file;
    EXPECT_EQ(read_file(review(*r, file)), "") << file;
  }
  // These two lists are written for BSE, as BseReviewFiles shows; an NSE run must create neither
  // them nor the BSE folder.
  EXPECT_FALSE(fs::exists(review(*r, "excluded_instruments.csv")));
  EXPECT_FALSE(fs::exists(review(*r, "old_history_not_used.csv")));
  EXPECT_FALSE(fs::exists(r->p.review_dir / "BSE"));
}

// ---- Index export -----------------------------------------------------------------------------------

TEST_F(ExportClosingTest, IndexSymbolsOnceGivenStayWithTheirIndex) {
  auto r = make_runner();
  // The pair holds the warnings first and the locked files second. Both are empty when the store
  // has no index.
  EXPECT_EQ(r->_export_indices({"csv"}, nullptr), (std::pair<std::vector<std::string>, std::vector<std::string>>{}));
  EXPECT_FALSE(fs::exists(r->p.export_root() / "Indices"));  // no index: no file, no symbol list

  save_indices(*r, {"NIFTY MIDCAP150"});
  r->_export_indices({"csv"}, nullptr);
  // The bytes are kept to prove later that this file still belongs to the same index.
  const std::string old_file = read_file(ascii::csv_path(r->p.index_dir("csv"), "NIFTYMIDCAP150"));
  ASSERT_FALSE(old_file.empty());

  // A space sorts before a digit, so giving out symbols afresh would hand NIFTYMIDCAP150 to this
  // new index and put its prices in the older one's file. The earlier symbol has to carry over,
  // and the newcomer gets NIFTYMIDCAP152.
  r->store->save_index_rows({index_bar("NIFTY MIDCAP 150", 20240105, 5)});  // sorts first, same base
  r->_export_indices({"csv"}, nullptr);
  EXPECT_EQ(read_file(ascii::csv_path(r->p.index_dir("csv"), "NIFTYMIDCAP150")), old_file);
  EXPECT_TRUE(fs::exists(ascii::csv_path(r->p.index_dir("csv"), "NIFTYMIDCAP152")));
  EXPECT_EQ(read_file(r->p.export_root() / "Indices" / "index_symbols.csv"),
            "index,symbol\r\nNIFTY MIDCAP 150,NIFTYMIDCAP152\r\nNIFTY MIDCAP150,NIFTYMIDCAP150\r\n");
}

TEST_F(ExportClosingTest, LockedIndexFileIsSkippedAndTheRestWritten) {
  auto r = make_runner();
  // The third name tests both text rules at once: its symbol drops comma, quotes and spaces, while
  // the CSV list must put the name in quotes and double the quotes inside it.
  save_indices(*r, {"NIFTY 50", "NIFTY BANK", "A, \"quoted\" index"});
  fs::create_directories(ascii::csv_path(r->p.index_dir("csv"), "NIFTY50"));  // stands for a file held open
  const auto [warnings, locked] = r->_export_indices({"csv", "nt8", "amibroker"}, nullptr);
  EXPECT_TRUE(warnings.empty());
  // The locked entry names the index under INDICES. The obstacle concerns only the csv format, so
  // the AmiBroker file of the same index is still expected below.
  EXPECT_EQ(locked, std::vector<std::string>{"INDICES/NIFTY50"});
  EXPECT_TRUE(fs::exists(ascii::csv_path(r->p.index_dir("csv"), "NIFTYBANK")));
  EXPECT_TRUE(fs::exists(ascii::amibroker_path(r->p.index_dir("amibroker"), "NIFTY50")));
  EXPECT_FALSE(fs::exists(r->p.index_dir("nt8")));  // nt8 ticked, but no NinjaTrader export given
  EXPECT_EQ(read_file(r->p.export_root() / "Indices" / "index_symbols.csv"),
            "index,symbol\r\n\"A, \"\"quoted\"\" index\",AQUOTEDINDEX\r\nNIFTY 50,NIFTY50\r\nNIFTY BANK,NIFTYBANK\r\n");
}

TEST_F(ExportClosingTest, MetaStockIndexFolderIsWrittenWholeEveryTime) {
  auto r = make_runner();
  save_indices(*r, {"NIFTY 50", "NIFTY BANK"});
  const fs::path idx = r->p.index_dir("metastock");
  // A neighbour of the index folder: rewriting the index folder whole must not touch what lies
  // beside it.
  fs::create_directories(idx.parent_path() / "OTHER");
  r->_export_indices({"metastock"}, nullptr);
  // The second export sees one index fewer; the other keeps its F number.
  sqlite3_exec(r->store->con(), "DELETE FROM index_bars WHERE name='NIFTY 50'", nullptr, nullptr, nullptr);
  // With NIFTY 50 gone from the store, the folder must lose its entry and data file without
  // renumbering what is left.
  r->_export_indices({"metastock"}, nullptr);
  const auto entries = exporters::metastock::read_folder_entries(idx);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].sym, "NIFTYBANK");
  // NIFTY BANK was second in the first export and stays F2. Were it moved to F1, a program that
  // remembers the file number would show another index's data.
  EXPECT_EQ(entries[0].fno, 2);
  EXPECT_FALSE(fs::exists(idx / "F1.DAT"));
  EXPECT_TRUE(fs::is_directory(idx.parent_path() / "OTHER"));
}

TEST_F(ExportClosingTest, MetaStockIndexFolderKeepsEveryFileWhenTheDiskIsFull) {
  auto r = make_runner();
  save_indices(*r, {"NIFTY 50", "NIFTY BANK"});
  const fs::path idx = r->p.index_dir("metastock");
  r->_export_indices({"metastock"}, nullptr);
  // The state every file must keep, byte for byte, unless its replacement was written in full.
  const auto before = folder_bytes(idx);
  ASSERT_GE(before.size(), 3u);  // MASTER and a data file per index at least

  // A new day for both indices, so that the next exports have something to change in each data
  // file.
  r->store->save_index_rows({index_bar("NIFTY 50", 20240108, 110), index_bar("NIFTY BANK", 20240108, 120)});
  std::vector<std::map<std::string, std::string>> full;  // the folder after each export on a full disk
  // Different amounts of room make the writing fail at different points: at once with 0, and
  // further along with the larger values.
  for (const std::uint64_t room : {0u, 40u, 400u, 700u}) {
    SCOPED_TRACE(room);
    std::vector<pipeline::RefusedFolder> refused;
    {
      // The limit lasts only as long as this object. The inner block ends it before the folder is
      // read and before the next round starts.
      testing::FullDisk disk(room);
      r->_export_indices({"metastock"}, nullptr, &refused);
    }
    // The folder is reported once per export, however many of its files could not be written.
    EXPECT_EQ(refused.size(), 1u);
    full.push_back(folder_bytes(idx));
  }
  // With room again the new day is there; on the full disk every file stayed as it was or
  // became what the export with room writes.
  r->_export_indices({"metastock"}, nullptr);
  // The export with room gives the reference for the new state, so each file seen on the full disk
  // can be matched against either the old bytes or these.
  const auto after = folder_bytes(idx);
  for (const auto& e : exporters::metastock::read_folder_entries(idx)) EXPECT_EQ(e.last, 20240108) << e.sym;
  // A file cut short would match neither the old nor the new bytes and fail. Files are judged one
  // at a time, so a folder with some old and some new files passes. Only names from the first
  // export are looked up, so an extra file would not be noticed here.
  for (const auto& state : full)
    for (const auto& [name, bytes] : before) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(state.contains(name));
      EXPECT_TRUE(state.at(name) == bytes || state.at(name) == after.at(name));
    }
}

// ---- Review files -------------------------------------------------------------------------------------

TEST_F(ExportClosingTest, NseReviewFiles) {
  auto r = make_runner();
  // XYZ is added first but ABC is expected first, so the review list is sorted and does not follow
  // the order of entry. The subject with a comma and quotes checks CSV quoting.
  r->store->add_review({{"XYZ", 20240101, "Bonus 1:1"}, {"ABC", 20240315, "Split, then \"bonus\""}});
  std::vector<std::string> warnings{"Symbol changed: A -> B (history continues under B; old files removed)",
                                    "symbol changed: lower case is another warning", "Another warning"};
  // The arguments are the price jumps, the stocks whose history changed, and the warnings; each
  // ends up in a review file of its own.
  r->_write_reports({{"ABC", 20240315}}, {"ABC", "XYZ"}, warnings);
  EXPECT_EQ(read_file(review(*r, "corporate_actions_to_review.csv")),
            "symbol,ex_date,subject\r\nABC,2024-03-15,\"Split, then \"\"bonus\"\"\"\r\nXYZ,2024-01-01,Bonus 1:1\r\n");
  EXPECT_EQ(read_file(review(*r, "unexplained_price_jumps.csv")), "symbol,date\r\nABC,2024-03-15\r\n");
  EXPECT_EQ(read_file(review(*r, "history_changed_since_last_export.txt")), "ABC\r\nXYZ\r\n");
  // Applied symbol changes are picked out of the warnings by their opening words, with the letter
  // case respected: the lower-case line is left out here but still appears in export_warnings.txt.
  // Rewording that warning elsewhere would empty this file.
  EXPECT_EQ(read_file(review(*r, "symbol_changes_applied.txt")), warnings[0] + "\r\n");
  EXPECT_EQ(read_file(review(*r, "export_warnings.txt")), warnings[0] + "\r\n" + warnings[1] + "\r\n" + warnings[2] + "\r\n");
  // The warnings are passed as a changeable list, because a file that cannot be written adds one.
  // Here every file was written, so the count stays at three.
  EXPECT_EQ(warnings.size(), 3u);
  EXPECT_FALSE(fs::exists(review(*r, "excluded_instruments.csv")));

  // Month 13 cannot be turned into a date. The call throws instead of writing a wrong date or
  // silently leaving the row out.
  r->store->add_review({{"BAD", 20241301, "no such month"}});
  EXPECT_THROW(r->_write_reports({}, {}, warnings), std::invalid_argument);
}

TEST_F(ExportClosingTest, BseReviewFiles) {
  auto r = make_runner("BSE");
  // Only 500001 has a ticker in the display map. 500002 falls back to its code, so its row shows
  // the code in both the ticker and scrip_code columns.
  r->store->add_review({{"500001", 20240105, "Split"}, {"500002", 20240104, "Bonus"}});
  // Marked in descending order, yet the file lists 500001 before 500009.
  r->store->mark_backfill("500009", "mismatch", 0);
  r->store->mark_backfill("500001", "mismatch", 0);
  // Set by hand because no export runs in this test; the report writer takes the excluded rows
  // from this member.
  r->_excluded_list = std::vector<pipeline::ExcludedRow>{{"ABC-RE1", "500003", "rights entitlement"}};
  const pipeline::DisplayMap display{{"500001", "ABC"}};
  std::vector<std::string> warnings;
  r->_write_reports({}, {}, warnings, &display);
  EXPECT_EQ(r->p.review_dir.filename(), "BSE");
  EXPECT_EQ(read_file(review(*r, "corporate_actions_to_review.csv")),
            "ticker,scrip_code,ex_date,subject\r\nABC,500001,2024-01-05,Split\r\n500002,500002,2024-01-04,Bonus\r\n");
  EXPECT_EQ(read_file(review(*r, "excluded_instruments.csv")),
            "symbol,scrip_code,reason\r\nABC-RE1,500003,rights entitlement\r\n");
  EXPECT_EQ(read_file(review(*r, "old_history_not_used.csv")), "scrip_code,ticker\r\n500001,ABC\r\n500009,500009\r\n");
  EXPECT_EQ(read_file(review(*r, "export_warnings.txt")), "");

  r->_write_reports({}, {}, warnings);  // without a display map every ticker is the code
  EXPECT_EQ(read_file(review(*r, "old_history_not_used.csv")),
            "scrip_code,ticker\r\n500001,500001\r\n500009,500009\r\n");
}

// ---- Whole exports ------------------------------------------------------------------------------------

TEST_F(ExportClosingTest, SymbolChangeRemovesTheOldFilesAndSaysSo) {
  tick({"csv", "amibroker"});
  auto r = make_runner();
  // ZED is never renamed. It stands for the other stocks of an export in which one symbol changes.
  save(*r, 20240104, {bar("OLD", 0, 10), bar("ZED", 0, 20)});
  r->export_(false);
  const fs::path old_csv = ascii::csv_path(r->p.export_dir("csv"), "OLD");
  ASSERT_TRUE(fs::exists(old_csv));

  // The change takes effect on the day of NEW's first bar, so OLD's bar of 20240104 lies before it
  // and becomes part of NEW's history.
  r->store->set_symbol_changes({{"OLD", "NEW", 20240105}});
  save(*r, 20240105, {bar("NEW", 0, 11), bar("ZED", 0, 21)});
  const Record result = r->export_(false);
  const std::string warning = "Symbol changed: OLD -> NEW (history continues under NEW; old files removed)";
  // An exact comparison: the rename gives one warning and nothing else does.
  EXPECT_EQ(result["warnings"], Record::array({warning}));
  EXPECT_FALSE(fs::exists(old_csv));
  EXPECT_FALSE(fs::exists(ascii::amibroker_path(r->p.export_dir("amibroker"), "OLD")));
  // Both days in one file show that the history was carried over before the old file was removed;
  // otherwise 20240104 would be lost.
  EXPECT_EQ(ascii::file_end(ascii::csv_path(r->p.export_dir("csv"), "NEW"), "csv", nullptr, 12).dates,
            (std::vector<std::int64_t>{20240104, 20240105}));
  EXPECT_EQ(read_file(review(*r, "symbol_changes_applied.txt")), warning + "\r\n");
  EXPECT_EQ(read_file(review(*r, "export_warnings.txt")), warning + "\r\n");
}

TEST_F(ExportClosingTest, ExcludedBseInstrumentsLoseTheirFiles) {
  tick({"csv", "amibroker"});
  auto r = make_runner("BSE");
  // Files are named by the ticker, not by the scrip code, so ABC-RE1 is the name under which
  // leftovers have to be found.
  save(*r, 20240105, {bar("500001", 0, 10, "", "", "ABC-RE1"), bar("500002", 0, 20, "", "", "KEEP")});
  // These files are planted by hand, since an export that excludes the instrument would never
  // create them. Their removal is then the export's own work.
  for (const auto& f : {ascii::csv_path(r->p.export_dir("csv"), "ABC-RE1"),
                        ascii::amibroker_path(r->p.export_dir("amibroker"), "ABC-RE1")}) {
    fs::create_directories(f.parent_path());
    std::ofstream(f) << "left from an earlier export\r\n";
  }
  const Record result = r->export_(false);
  // Only KEEP counts as exported.
  EXPECT_EQ(result["symbols"], 1);
  EXPECT_FALSE(fs::exists(ascii::csv_path(r->p.export_dir("csv"), "ABC-RE1")));
  EXPECT_FALSE(fs::exists(ascii::amibroker_path(r->p.export_dir("amibroker"), "ABC-RE1")));
  EXPECT_TRUE(fs::exists(ascii::csv_path(r->p.export_dir("csv"), "KEEP")));
  EXPECT_EQ(read_file(review(*r, "excluded_instruments.csv")),
            "symbol,scrip_code,reason\r\nABC-RE1,500001,rights entitlement\r\n");
}

TEST_F(ExportClosingTest, RefusedClosingFilesCostAWarningNotTheExport) {
  tick({"csv", "amibroker"});
  auto r = make_runner();
  save(*r, 20240104, {bar("ABC", 0, 10)});
  save(*r, 20240105, {bar("ABC", 0, 10)});
  // Folders where files belong: no run writes them while they stand there.
  for (const fs::path& p : {review(*r, "unexplained_price_jumps.csv"), review(*r, "quality_report.csv"),
                            r->p.export_dir("amibroker") / "_latest_day.txt"})
    fs::create_directories(p);
  // Created just before the export so that the counts below cover the lines of this run.
  LogLines log;
  const Record result = r->export_(false);

  std::vector<std::string> refused;
  // Each warning reads as a file name with "not written", a colon and the reason. Cutting at the
  // first colon leaves the part that does not depend on the system's wording.
  for (const auto& w : result["warnings"]) refused.push_back(w.get<std::string>().substr(0, w.get<std::string>().find(':')));
  // The order is that of the writing: the AmiBroker extra comes with the stock files, before the
  // review files.
  EXPECT_EQ(refused, (std::vector<std::string>{"_latest_day.txt not written", "unexplained_price_jumps.csv not written",
                                               "quality_report.csv not written"}));
  EXPECT_EQ(log.with("WARNING").size(), 3u);
  // Each named with what to do, and the export does not end clean.
  EXPECT_EQ(log.with("ERROR").size(), 3u);
  EXPECT_EQ(log.with("NSE: quality_report.csv could not be written: it is a folder, not a file; remove it; the "
                     "next run writes the file")
                .size(),
            1u);
  // No quality figures are returned when their report could not be written.
  EXPECT_EQ(result["quality"], Record::object());
  // A folder in a file's place is not counted as a locked stock file; it is counted in not_written
  // below.
  EXPECT_EQ(result["locked"], Record::array());
  EXPECT_TRUE(fs::exists(r->p.export_dir("amibroker") / "KESTRIX.format"));
  const std::string warnings = read_file(review(*r, "export_warnings.txt"));
  EXPECT_NE(warnings.find("_latest_day.txt not written"), std::string::npos);
  EXPECT_NE(warnings.find("unexplained_price_jumps.csv not written"), std::string::npos);
  EXPECT_TRUE(fs::exists(review(*r, "symbol_changes_applied.txt")));
  // The stock's export state is recorded and the token matches the one in the store, so the stock
  // files count as complete despite the three refusals.
  EXPECT_EQ(r->store->export_states().size(), 1u);
  EXPECT_EQ(r->store->get_meta("export_clean"), read_file(review(*r, "export_token.txt")));
  // No file of a stock is missing, but those three are not written, and the next export runs,
  // even with nothing new, to write them again.
  EXPECT_EQ(result.value("not_written", 0), 3);
  // Emptying the stored inputs is what makes the next export run: it can no longer find that
  // nothing changed and skip the work.
  EXPECT_EQ(r->store->get_meta("export_inputs").value_or(""), "");
}

// The export's own files (the token, the review files, the lists, the read-me, AmiBroker's
// extras, the index symbols) are written as new files renamed over their names: a link a user
// put at one of those names is replaced, and the user's file behind it is never written. A
// stock's file that is a link is the user's export, written where it points.
TEST_F(ExportClosingTest, OwnFilesReplaceALinkAtTheirNameAStocksFileFollowsIt) {
  // All five formats are ticked, and an index and a watchlist are saved, because every path in the
  // list below must exist after the first export.
  tick({"metastock", "nt8", "csv", "amibroker", "corvtool"});
  auto r = make_runner();
  save(*r, 20240104, {bar("ABC", 0, 10), bar("XYZ", 0, 20)});
  save_indices(*r, {"NIFTY 50"});
  r->store->save_watchlist("NIFTY50", {"ABC"});
  r->export_(false);
  const fs::path root = r->p.export_root(), nt8 = r->p.export_dir("nt8");
  std::vector<fs::path> own{review(*r, "export_token.txt"),
                            review(*r, "corporate_actions_to_review.csv"),
                            review(*r, "unexplained_price_jumps.csv"),
                            review(*r, "history_changed_since_last_export.txt"),
                            review(*r, "symbol_changes_applied.txt"),
                            review(*r, "export_warnings.txt"),
                            review(*r, "quality_report.csv"),
                            nt8 / "DAILY-NT8-Symbol-Import-List.txt",
                            nt8 / "NT8-All Symbol-Import-List.txt",
                            nt8 / "Symbol-Mapping.txt",
                            nt8 / "Duplicate-Symbols.txt",
                            nt8 / "README_NT8.txt",
                            r->p.index_dir("nt8") / "Indices-NT8-Symbol-Import-List.txt",
                            r->p.watchlist_dir("NinjaTrader8") / "NIFTY50-NT8-Symbol-Import-List.txt",
                            r->p.watchlist_dir("Lists") / "NIFTY50.txt",
                            r->p.export_dir("amibroker") / "KESTRIX.format",
                            r->p.export_dir("amibroker") / "_latest_day.txt",
                            root / "Indices" / "index_symbols.csv"};
  // The stock folder's full name is not fixed here, so it is found by its 01_ prefix. Its list
  // lies beside the folder, not in it, hence text is added to the path instead of joining with a
  // slash.
  for (const auto& e : fs::directory_iterator(nt8))  // the stock folder's list
    if (e.is_directory() && e.path().filename().string().starts_with("01_"))
      own.push_back(e.path().string() + "-NT8-Symbol-Import-List.txt");
  const fs::path user = dir / "user";
  fs::create_directories(user);
  // Replaces an exported file by a link to a user file. The check comes first so that a path the
  // export never wrote fails here instead of becoming a link nobody would replace.
  const auto plant = [&](const fs::path& at, const std::string& name) {
    ASSERT_TRUE(fs::is_regular_file(at)) << at;
    std::ofstream(user / name, std::ios::binary) << "the user's " << name << "\n";
    fs::remove(at);
    fs::create_symlink(user / name, at);
  };
  // The position in the list serves as the name of the user's file, which lets the later loop pair
  // each link with its target.
  for (std::size_t i = 0; i < own.size(); ++i) plant(own[i], std::to_string(i));
  const fs::path csv = ascii::csv_path(r->p.export_dir("csv"), "ABC");
  // The file is moved, not copied, so the only copy of the history is behind the link when the
  // next export needs it.
  fs::rename(csv, user / "ABC.csv");  // the user keeps the stock's file elsewhere
  fs::create_symlink(user / "ABC.csv", csv);

  // A new day gives the second export something to write to the stock file.
  save(*r, 20240105, {bar("ABC", 0, 11), bar("XYZ", 0, 21)});
  save_indices(*r, {"NIFTY 50"});
  r->export_(false);
  for (std::size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(own[i].string());
    // Both halves are needed: the user's text is unchanged, and a regular file now stands where
    // the link was. The first alone would also hold if the export had skipped the file.
    EXPECT_EQ(read_file(user / std::to_string(i)), "the user's " + std::to_string(i) + "\n");
    EXPECT_FALSE(fs::is_symlink(own[i]));
    EXPECT_TRUE(fs::is_regular_file(own[i]));
  }
  // The stock file goes the other way: the link survives and the new day is found in the file it
  // points to.
  EXPECT_TRUE(fs::is_symlink(csv));
  EXPECT_EQ(ascii::file_end(user / "ABC.csv", "csv", nullptr, 5).dates,
            (std::vector<std::int64_t>{20240104, 20240105}));
}

// NinjaTrader 8's DAILY as a named pipe or a file: left as it is, named in the log with its path
// and what to do, the export ends with an error, and every other list is still written.
TEST_F(ExportClosingTest, ADailyThatIsNoFolderIsNamedAndTheOtherListsAreWritten) {
  // Each round tears the fixture down and sets it up again, so the second case starts with empty
  // folders and a new store.
  for (const bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "a named pipe" : "a file");
    TearDown();
    SetUp();
    tick({"nt8", "csv"});
    auto r = make_runner();
    save(*r, 20240104, {bar("ABC", 0, 10)});
    r->store->save_watchlist("NIFTY50", {"ABC"});
    const fs::path nt8 = r->p.export_dir("nt8"), daily = nt8 / "DAILY";
    // The parent folder has to exist before the pipe or file can be put in it, as no export has
    // run yet.
    fs::create_directories(nt8);
    if (pipe) ASSERT_EQ(::mkfifo(daily.c_str(), 0600), 0);
    else std::ofstream(daily) << "the user's\n";
    LogLines log;
    const Record result = r->export_(false);
    EXPECT_EQ(log.with(fmt::format("ERROR NSE: exports/NSE/Stocks/NinjaTrader8/DAILY could not be written: it is {}, "
                                   "not a folder; remove it; the next run makes the folder and writes its files",
                                   pipe ? "a named pipe" : "a file"))
                  .size(),
              1u);
    // DAILY counts once, not once for each file that would have gone into it.
    EXPECT_EQ(result.value("not_written", 0), 1);
    // Only the branch that applies is evaluated. Reading the pipe would block, since nothing
    // writes to it.
    EXPECT_EQ(pipe ? fs::is_fifo(daily) : read_file(daily) == "the user's\n", true);
    for (const char* list : {"NT8-All Symbol-Import-List.txt", "Symbol-Mapping.txt", "README_NT8.txt"})
      EXPECT_TRUE(fs::is_regular_file(nt8 / list)) << list;
    EXPECT_TRUE(fs::is_regular_file(r->p.watchlist_dir("NinjaTrader8") / "NIFTY50-NT8-Symbol-Import-List.txt"));
    EXPECT_FALSE(fs::exists(nt8 / "DAILY-NT8-Symbol-Import-List.txt"));  // no set, no list of it
    EXPECT_TRUE(fs::exists(ascii::csv_path(r->p.export_dir("csv"), "ABC")));
  }
}

// A manual corporate-action file that is a named pipe (or a device, a folder) is never opened:
// the export names it once, applies no manual line, and writes every file.
TEST_F(ExportClosingTest, AManualFileThatIsNoFileIsNamedOnceAndLeftAlone) {
  auto r = make_runner();
  save(*r, 20240104, {bar("ABC", 0, 10)});
  save(*r, 20240105, {bar("ABC", 0, 10)});
  // Opening a named pipe for reading normally waits for a writer, and there is none here. An
  // export that opened it would hang instead of failing a check.
  ASSERT_EQ(::mkfifo(r->p.manual_actions_path.c_str(), 0600), 0);
  LogLines log;
  const Record result = r->export_(false);
  EXPECT_EQ(log.with("manual_corporate_actions.csv cannot be read: it is a named pipe, not a file; it is left as it "
                     "is and no manual corporate action is applied")
                .size(),
            1u);
  // A file that is only read and was left alone is no missing output, so the result has no
  // not_written entry at all.
  EXPECT_FALSE(result.contains("not_written"));
  EXPECT_EQ(ascii::file_end(ascii::csv_path(r->p.export_dir("csv"), "ABC"), "csv", nullptr, 5).dates,
            (std::vector<std::int64_t>{20240104, 20240105}));
  EXPECT_TRUE(fs::is_fifo(r->p.manual_actions_path));
}

TEST_F(ExportClosingTest, StoppedOrWithoutIndicesNoIndexOrListFileButTheReviewFiles) {
  // Two separate reasons to leave out the index and list files, each tested with the other absent.
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped);
    TearDown();
    SetUp();
    settings.indices = stopped;  // stopped with indices on, or not stopped with indices off
    auto stop = std::make_shared<util::Event>();
    // The progress callback stops the run from inside, at the first message that starts with
    // "Exporting". The event is declared before the runner and so outlives it, which the capture
    // by reference needs.
    auto r = make_runner("NSE", [&](const std::string& m, int, int) {
      if (stopped && m.starts_with("Exporting")) stop->set();
    }, stop);
    save(*r, 20240105, {bar("ABC", 0, 10)});
    // An index and a watchlist are stored in both rounds, so the missing folders below cannot come
    // from a lack of data.
    save_indices(*r, {"NIFTY 50"});
    r->store->save_watchlist("NIFTY50", {"ABC"});
    r->export_(false);
    EXPECT_FALSE(fs::exists(r->p.export_root() / "Indices"));
    EXPECT_FALSE(fs::exists(r->p.watchlist_dir("Lists")));
    // The review files are written even after a stop, so the user can still see what the run
    // reported.
    EXPECT_TRUE(fs::exists(review(*r, "export_warnings.txt")));
  }
}

}  // namespace
}  // namespace kestrix::testing
