// The checks of the exported files: folders and export state, sample-stock prices, recent
// splits and bonuses.
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "export_tree_fixture.hpp"
#include "kestrix/store/rebuild_list.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/sample.hpp"
#include "kestrix/util/text.hpp"
#include "support/fake_drives.hpp"
#include "support/fault_disk.hpp"

namespace kestrix::health::testing {
namespace {

using L = std::vector<std::string>;

// Ten weekdays from Monday 01-12-2025; the last one is the last downloaded day.
const std::vector<std::int64_t> D = weekdays_from(20251201, 10);

class HealthExports : public ExportTree {
 protected:
  // The display map of the last export: every symbol shows as itself.
  void exported(const std::vector<std::string>& keys) {
    ex->display = {};
    for (const auto& k : keys) ex->display.set(k, k);
  }
  // Empty files under the stocks folder of fmt, by relative name.
  void files(const std::string& fmt, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const fs::path f = dir(fmt) / name;
      fs::create_directories(f.parent_path());
      std::ofstream(f).put('x');
    }
  }
  // One stored MetaStock folder index listing n symbols, the data files of the first `on_disk`
  // of them in the folder (all when not given).
  void ms_index_of(std::size_t n, std::optional<std::size_t> on_disk = std::nullopt) {
    const fs::path folder = dir("metastock") / "01_A-Z";
    fs::create_directories(folder);
    Json idx = Json::object();
    for (std::size_t i = 0; i < n; ++i) {
      idx[fmt::format("S{:04}", i)] = Json::array({i + 1, "N", 1, 2});
      if (i < on_disk.value_or(n)) std::ofstream(metastock::_data_path(folder, static_cast<long>(i + 1))).put('x');
    }
    w->store->set_meta("ms_index:" + fs::weakly_canonical(fs::absolute(folder)).string(), idx.dump());
  }
  // The drive the export last wrote fmt's own folder on, mounted at `mount` then and not now.
  void written_on_drive_away(const std::string& fmt, const fs::path& mount) {
    w->store->set_meta("export_drive:" + fmt, util::drive_text({"ext4", "uuid:0a1b-away", mount, "/"}));
  }
  static std::vector<std::string> symbols(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("S{:04}", i));
    return out;
  }
  const HealthFinding& only() const {
    EXPECT_EQ(rep.items().size(), 1u) << ::testing::PrintToString(lines());
    return rep.items().back();
  }
};

// ---- Folders -----------------------------------------------------------------------------------

TEST_F(HealthExports, FolderCountsAgainstTheExportedStocks) {
  struct Case {
    const char* what;
    std::size_t n;
    std::string fmt;
    std::function<void()> make;
    std::string want;
  };
  const auto csv_files = [this](std::size_t k) {
    return [this, k] {
      std::vector<std::string> names;
      for (const auto& sym : symbols(k)) names.push_back(sym + ".csv");
      files("csv", names);
    };
  };
  const std::vector<Case> cases{
      {"all", 1000, "metastock", [this] { ms_index_of(1000); }, "ok MetaStock: all 1,000 stocks present"},
      {"98 %", 1000, "metastock", [this] { ms_index_of(980); },
       "warn MetaStock: 20 of 1,000 stocks have no file"},
      {"below 98 %", 1000, "metastock", [this] { ms_index_of(979); },
       "fail MetaStock: only 979 of 1,000 stocks have a file"},
      // The index alone proves nothing: a stock whose data file is gone has no file (F1-F255
      // are .DAT files, the later ones .MWD).
      {"one data file deleted", 1000, "metastock", [this] { ms_index_of(1000, 999); },
       "warn MetaStock: 1 of 1,000 stocks have no file"},
      {"index without data files", 1000, "metastock", [this] { ms_index_of(1000, 0); },
       "fail MetaStock: only 0 of 1,000 stocks have a file"},
      {"more files than stocks", 3, "csv", csv_files(5), "ok General CSV: all 3 stocks present"},
      {"48 of 49", 49, "csv", csv_files(48), "fail General CSV: only 48 of 49 stocks have a file"},
      {"49 of 50", 50, "csv", csv_files(49), "warn General CSV: 1 of 50 stocks have no file"},
      {"empty folder", 2, "csv", [this] { dir("csv"); }, "fail General CSV: only 0 of 2 stocks have a file"},
      {"nt8 one level down only", 3, "nt8",
       [this] {
         files("nt8", {"A.Last.txt", "DAILY/B.Last.txt", "REIMPORT/C.Last.txt", "00_INDICES/N.Last.txt",
                         "01_A-C/A.Last.txt", "02_D-Z/D.Last.txt", "02_D-Z/list.txt", "daily/E.Last.txt"});
       },
       "ok NinjaTrader 8: all 3 stocks present"},
      {"nt8 special folders", 4, "nt8", [this] { files("nt8", {"A.Last.txt", "DAILY/B.Last.txt", "X/C.Last.txt"}); },
       "fail NinjaTrader 8: only 1 of 4 stocks have a file"},
      {"amibroker without _ files", 3, "amibroker",
       [this] { files("amibroker", {"A.txt", "B.txt", "_latest_day.txt", "KESTRIX.format", "_X.txt"}); },
       "fail AmiBroker: only 2 of 3 stocks have a file"},
      {"corvtool counts _ files", 3, "corvtool",
       [this] { files("corvtool", {"A.txt", "B.txt", "_latest_day.txt", "C.csv"}); },
       "ok Corvantis Data Tool: all 3 stocks present"},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp / "exports");
    sql("DELETE FROM meta WHERE key LIKE 'ms_index:%'");
    rep = Report();
    exported(symbols(c.n));
    c.make();
    ex->check_folders({c.fmt});
    EXPECT_EQ(lines(), L{c.want}) << c.what;
    if (c.want.rfind("ok", 0) != 0) {
      EXPECT_EQ(only().detail, ex->p.export_dir(c.fmt).string()) << c.what;
    }
  }
}

TEST_F(HealthExports, FolderCheckWithNothingTickedOrNothingExported) {
  ex->check_folders({});
  EXPECT_EQ(lines(), L{"warn No program is ticked for export"});
  EXPECT_EQ(only().fix, "Tick your programs in Settings.");

  rep = Report();
  dir("csv");
  ex->check_folders({"csv", "nt8"});
  EXPECT_EQ(lines(), (L{"fail Nothing has been exported yet for NSE", "fail NinjaTrader 8 folder is missing"}));
  EXPECT_EQ(rep.items()[1].detail, ex->p.export_dir("nt8").string());

  // The MetaStock count follows the stored indexes and the files on disk: a tree the writer
  // made passes, its folder deleted or an index of a stocks folder somewhere else counts
  // nothing.
  rep = Report();
  exported({"ACC", "DLF"});
  metastock_tree({{"01_A-Z", {{"ACC", {{D[0], 1.0}}}, {"DLF", {{D[0], 1.0}}}}}});
  ex->check_folders({"metastock"});
  fs::remove_all(ex->p.export_dir("metastock") / "01_A-Z");
  fs::create_directories(ex->p.export_dir("metastock"));
  ex->check_folders({"metastock"});
  s.export_dirs.set("metastock", (tmp / "moved").string());
  fs::create_directories(tmp / "moved");
  ex->check_folders({"metastock"});
  EXPECT_EQ(lines(), (L{"ok MetaStock: all 2 stocks present", "fail MetaStock: only 0 of 2 stocks have a file",
                        "fail MetaStock: only 0 of 2 stocks have a file"}));
}

// Another program's folders and securities that the export keeps, as it recorded them: one
// information finding names them (no warning: nothing is wrong), and none when there are none.
TEST_F(HealthExports, OtherProgramsFoldersAndSecuritiesAreInformation) {
  ex->check_foreign_metastock();
  EXPECT_TRUE(lines().empty());
  const fs::path ms = ex->p.export_dir("metastock");
  fs::create_directories(ms);
  w->store->set_meta(metastock::foreign_key(ms), "[\"01_ASX\"]");
  metastock::RawEntry frgn{{3, "FRGN", "Foreign", 0, 0}, metastock::_master_record(3, "FRGN", "Foreign", 20240102, 20240103),
                           {}, {}};
  w->store->set_meta(metastock::kept_key(ms, "01_A-L"), metastock::kept_to_json({frgn}));
  w->store->set_meta(metastock::kept_key(ms, "02_M-Z"), "[7]");  // as an earlier version noted it
  w->store->set_meta(metastock::kept_key(ms, "03_N-Z"), "[]");
  ex->check_foreign_metastock();
  EXPECT_EQ(lines(), L{"info MetaStock: 1 folder and 2 securities of other programs are kept as they are"});
  EXPECT_EQ(only().detail, "Folder 01_ASX\n01_A-L: FRGN\n02_M-Z: F7");
}

// With the MetaStock folder set in Settings the index tree is its INDICES folder, with a folder
// index of its own: its indices are no stocks, for the count as for the read-back of a stock
// whose file is gone.
TEST_F(HealthExports, TheIndexTreeInsideASetMetaStockFolderHoldsNoStocks) {
  s.export_dirs.set("metastock", (tmp / "MS").string());
  exported(symbols(1000));
  ms_index_of(1000, 980);  // the data files of S0980 to S0999 deleted
  const fs::path idx = ex->p.index_dir("metastock");
  ASSERT_EQ(idx.parent_path(), ex->p.export_dir("metastock"));
  fs::create_directories(idx);
  Json indices = Json::object();
  for (int i = 0; i < 60; ++i) {
    const std::string sym = i == 0 ? "S0999" : fmt::format("NIFTY_{}", i);  // one named like a stock
    indices[sym] = Json::array({i + 1, "INDEX", 1, 2});
    std::ofstream(metastock::_data_path(idx, i + 1)).put('x');
  }
  w->store->set_meta("ms_index:" + fs::weakly_canonical(fs::absolute(idx)).string(), indices.dump());

  ex->check_folders({"metastock"});
  EXPECT_EQ(lines(), L{"warn MetaStock: 20 of 1,000 stocks have no file"});
  const MsIndex m = ex->_ms_index();
  EXPECT_EQ(m.size(), 1000u);
  EXPECT_EQ(ex->_file_rows("metastock", "S0999", 3, &m, nullptr), std::nullopt);
}

// A format's own folder that held its files and is away (missing, or an empty folder left at its
// path): the report says what the export says of it, not that its files are missing.
TEST_F(HealthExports, AFormatsOwnFolderAwayIsNamedAsTheExportNamesIt) {
  exported(symbols(2));
  for (const auto& sym : symbols(2)) stock(sym, flat(D, 10));
  ex->last = D.back();
  const fs::path own = tmp / "usb/CSV";
  s.export_dirs.set("csv", own.string());
  sql(R"(INSERT OR REPLACE INTO meta (key, value) VALUES ('export_fp', '["nt8-folders-1", ["csv"], ["EQ"], {}, {"csv": ")" +
      own.string() + R"("}]'))");
  // Named by the export, but never written into (its drive read-only then: no drive noted): the
  // folder is only missing its files, and the next export uses it.
  ex->find_left_out({"csv"});
  ex->check_folders({"csv"});
  EXPECT_EQ(lines(), L{"fail General CSV folder is missing"});
  written_on_drive_away("csv", tmp / "usb");
  for (const bool mount_point_stays : {false, true}) {
    SCOPED_TRACE(mount_point_stays ? "an empty folder in its place" : "the folder gone");
    rep = Report();
    if (mount_point_stays) fs::create_directories(own);
    ex->find_left_out({"csv"});
    ex->check_folders({"csv"});
    // Without the day its files were written to, the stocks traded on the last day are behind.
    EXPECT_EQ(lines(), L{"fail Export folder " + own.string() +
                         " cannot be found: 2 stocks are not exported up to 12-12-2025 in General CSV"});
    EXPECT_EQ(only().detail, "General CSV: " + own.string());
    EXPECT_EQ(only().fix, "Connect the drive, then run an update: it brings these files up to date.");
  }
  // A folder that never held the files is only missing them.
  rep = Report();
  s.export_dirs.set("csv", (tmp / "new").string());
  ex->find_left_out({"csv"});
  ex->check_folders({"csv"});
  EXPECT_EQ(lines(), L{"fail General CSV folder is missing"});
}

// Missing on a drive whose identity cannot be read (fusefat), at the place it was written: the
// report asks for the folder again as the export does; made again (empty), it is only missing its
// files, which the next update writes.
TEST_F(HealthExports, AFormatsOwnFolderMissingOnADriveOfNoIdentityIsAskedForAgain) {
  exported(symbols(2));
  for (const auto& sym : symbols(2)) stock(sym, flat(D, 10));
  ex->last = D.back();
  const fs::path point = tmp / "FAT", own = point / "CSV";
  fs::create_directories(point);
  kestrix::testing::FakeDrives drives;
  drives.mounted = {{point, "/", "fuse.fusefat", "fusefat", "", 0}};
  s.export_dirs.set("csv", own.string());
  sql(R"(INSERT OR REPLACE INTO meta (key, value) VALUES ('export_fp', '["nt8-folders-1", ["csv"], ["EQ"], {}, {"csv": ")" +
      own.string() + R"("}]'))");
  w->store->set_meta("export_drive:csv", util::drive_text(*util::drive_of(point)));
  ex->find_left_out({"csv"});
  ex->check_folders({"csv"});
  EXPECT_EQ(lines(), L{"fail Export folder " + own.string() +
                       " cannot be found: 2 stocks are not exported up to 12-12-2025 in General CSV"});
  EXPECT_EQ(only().detail, "General CSV: " + own.string() + "\nThe drive at " + point.string() +
                               " cannot be told from another drive, so nothing is made there.");
  EXPECT_EQ(only().fix, "Make the folder again, or choose it in Settings, then run an update: it brings these files "
                        "up to date.");
  fs::create_directory(own);
  rep = Report();
  ex->find_left_out({"csv"});
  EXPECT_TRUE(ex->left_out.empty());
}

// Every format of a drive that is away, and of one mounted read-only: one finding per drive,
// naming it and its folders, counting the stocks whose files there lack days (a stock without a
// bar since those files were written is not behind), and no finding of single files there.
TEST_F(HealthExports, FoldersLeftOutByTheExportGiveOneFindingPerDriveWithTheStocksBehind) {
  const fs::path usb = tmp / "usb";
  for (const auto& sym : symbols(5)) stock(sym, flat(D, 10));
  stock("S0005", flat({D.begin(), D.begin() + 6}, 10));
  exported(symbols(6));
  ex->last = D.back();
  ex->new_days = {D.back()};
  s.export_dirs.set("csv", (usb / "CSV").string());
  s.export_dirs.set("nt8", (usb / "NT8").string());
  sql(R"(INSERT OR REPLACE INTO meta (key, value) VALUES ('export_fp', '["nt8-folders-1", ["csv", "nt8"], ["EQ"], {}, )"
      R"({"csv": ")" + (usb / "CSV").string() + R"(", "nt8": ")" + (usb / "NT8").string() + R"("}]'))");
  for (const char* fmt : {"csv", "nt8"}) {
    w->store->set_meta(std::string(pipeline::LEFT_OUT_META) + fmt, std::to_string(D[5]));
    written_on_drive_away(fmt, usb);
  }
  for (const auto& sym : symbols(6)) text("amibroker", sym, flat(D, 10));
  w->store->save_export_states({}, true);
  std::vector<store::ExportStateRow> states;
  for (const auto& sym : symbols(6)) states.push_back({sym, "sig", sym == "S0005" ? D[5] : D.back()});
  w->store->save_export_states(states, true);
  const std::vector<std::string> fmts{"nt8", "amibroker", "csv"};
  const std::string behind = "5 stocks are not exported up to 12-12-2025 in NinjaTrader 8 and General CSV";

  fs::create_directories(usb);  // the drive's mount point, left empty
  ex->find_left_out(fmts);
  EXPECT_EQ(ex->present(fmts), L{"amibroker"});
  ex->check_folders(fmts);
  ex->check_export_state();
  ex->check_samples(ex->present(fmts));
  EXPECT_EQ(lines(), (L{"fail 2 export folders on the drive " + usb.string() + " cannot be found: " + behind,
                        "ok AmiBroker: all 6 stocks present",
                        "ok Exports in the folders present are up to date to 12-12-2025",
                        "ok Prices checked in the files: 5 random stocks x 1 program(s), days 12-12-2025 - all match "
                        "the exchange"}));
  EXPECT_EQ(rep.items()[0].detail, "NinjaTrader 8: " + (usb / "NT8").string() + "\nGeneral CSV: " +
                                       (usb / "CSV").string());
  EXPECT_EQ(rep.items()[0].fix, "Connect the drive, then run an update: it brings these files up to date.");

  // The mount point gone too: the folders' common parent is still named.
  fs::remove_all(usb);
  rep = Report();
  ex->find_left_out(fmts);
  ex->check_folders(fmts);
  EXPECT_EQ(rep.items()[0].title, "2 export folders on the drive " + usb.string() + " cannot be found: " + behind);
}

// Exported files missing because their folder refuses writing (a read-only drive or folder):
// the findings name the cause and what Re-export only needs, instead of only sending the user
// back to it.
TEST_F(HealthExports, FilesThatCannotBeWrittenNameTheFolderAndWhatReExportNeeds) {
  struct Refused {
    kestrix::testing::FaultDisk disk;
    explicit Refused(int err) {
      disk.fault = [err](std::string_view step, const std::filesystem::path&) { return step == "access" ? err : 0; };
    }
  };
  const std::string folder_fix =
      "Make the folder writable (a read-only drive, or permissions that refuse this user): Re-export only needs the "
      "folder to be writable. Then click Re-export only.";
  exported(symbols(3));
  dir("csv");
  for (const int err : {EACCES, EROFS}) {
    SCOPED_TRACE(err);
    rep = Report();
    const Refused refused(err);
    const std::string why = std::generic_category().message(err);
    ex->check_folders({"csv", "nt8"});
    ASSERT_EQ(lines(), (L{"fail General CSV: only 0 of 3 stocks have a file", "fail NinjaTrader 8 folder is missing"}));
    EXPECT_EQ(rep.items()[0].detail,
              ex->p.export_dir("csv").string() + "\nThe folder cannot be written (" + why + ").");
    EXPECT_EQ(rep.items()[0].fix, folder_fix);
    // A missing folder that cannot be made: its nearest existing parent refuses.
    EXPECT_EQ(rep.items()[1].detail,
              ex->p.export_dir("nt8").string() + "\nThe folder cannot be written (" + why + ").");
    EXPECT_EQ(rep.items()[1].fix, folder_fix);
  }

  ex->last = D[9];
  stock("S0000", {{D[9], 1.0}});
  s.exports = {{"csv", true}, {"nt8", false}, {"metastock", false}, {"amibroker", false}, {"corvtool", false}};
  rep = Report();
  {
    const Refused refused(EACCES);
    ex->check_export_state();
  }
  EXPECT_EQ(lines(), L{"fail 1 stocks are not exported up to 12-12-2025"});
  EXPECT_EQ(only().detail, "e.g. S0000\nGeneral CSV folder cannot be written (Permission denied): " +
                               ex->p.export_dir("csv").string());
  EXPECT_EQ(only().fix, std::string(REFUSED_FOLDERS_FIX));

  // A folder that can be written keeps the ordinary advice.
  rep = Report();
  ex->check_folders({"csv"});
  EXPECT_EQ(only().detail, ex->p.export_dir("csv").string());
  EXPECT_EQ(only().fix, "Click Re-export only. If it stays, send this report.");
}

// ---- Export state ------------------------------------------------------------------------------

TEST_F(HealthExports, StocksTradedOnTheLastDayMustBeExportedUpToIt) {
  ex->last = D[9];
  exported({"A", "B", "C", "E"});
  stock("A", {{D[9], 1.0}});
  stock("B", {{D[9], 1.0}});
  stock("C", {{D[9], 1.0}});
  stock("D", {{D[9], 1.0}});                 // not part of the last export: never behind
  stock("E", {{D[9], 1.0}});
  stock("E", {{D[9], 1.0}}, "BE");           // traded in two series: counted twice
  stock("F", {{D[8], 1.0}});                 // did not trade on the last day
  w->store->save_export_states({{"A", "s", D[9]}, {"B", "s", D[8]}, {"E", "s", D[7]}}, true);  // C: no row
  ex->check_export_state();
  EXPECT_EQ(lines(), L{"fail 4 stocks are not exported up to 12-12-2025"});
  EXPECT_EQ(only().detail, "e.g. B, C, E, E");
  EXPECT_EQ(only().fix, "Click Re-export only. If they stay behind, send this report.");

  rep = Report();
  w->store->save_export_states({{"A", "s", D[9]}, {"B", "s", D[9]}, {"C", "s", D[9]}, {"E", "s", D[8]}}, true);
  exported({"A", "B", "C", "E"});
  ex->display.set("E", "E-DISPLAY");
  ex->check_export_state();
  EXPECT_EQ(lines(), L{"fail 2 stocks are not exported up to 12-12-2025"});
  EXPECT_EQ(only().detail, "e.g. E-DISPLAY, E-DISPLAY");

  rep = Report();
  w->store->save_export_states({{"E", "s", D[9]}}, false);
  ex->check_export_state();
  EXPECT_EQ(lines(), L{"ok Exports are up to date to 12-12-2025"});

  rep = Report();
  ex->last = D[5];  // nothing traded that day
  ex->check_export_state();
  s.series.clear();
  ex->last = D[9];
  ex->check_export_state();
  EXPECT_TRUE(rep.items().empty());
}

// An export stopped after its files were written and before it stored its state leaves files
// that hold the day behind a state that does not: an interruption the next update completes.
// Any file of the ticked formats that does not hold the day keeps the stocks "not exported".
TEST_F(HealthExports, FilesHoldingTheDayBehindTheStateAreAnInterruptedExport) {
  const Rows held = flat({D[8], D[9]}, 1.0), short_of = flat({D[8]}, 1.0);
  struct Case {
    const char* what;
    std::function<void()> plant;  // after every file holds the day
    std::string want;
  };
  const std::vector<Case> cases = {
      {"every file holds the day", [] {}, "warn The last export was interrupted; the next update completes it"},
      {"a CSV file ends the day before", [&] { text("csv", "DLF", short_of); },
       "fail 2 stocks are not exported up to 12-12-2025"},
      {"an AmiBroker file is missing", [&] { fs::remove(ascii::amibroker_path(dir("amibroker"), "ACC")); },
       "fail 2 stocks are not exported up to 12-12-2025"},
      {"a MetaStock file ends the day before",
       [&] { metastock_tree({{"01_A-Z", {{"ACC", held}, {"DLF", short_of}}}}); },
       "fail 2 stocks are not exported up to 12-12-2025"},
  };
  s.exports = {{"csv", true}, {"nt8", false}, {"metastock", true}, {"amibroker", true}, {"corvtool", false}};
  ex->last = D[9];
  exported({"ACC", "DLF"});
  for (const Case& c : cases) {
    for (const char* sym : {"ACC", "DLF"}) {
      stock(sym, held);
      text("csv", sym, held);
      text("amibroker", sym, held);
    }
    metastock_tree({{"01_A-Z", {{"ACC", held}, {"DLF", held}}}});
    w->store->save_export_states({{"ACC", "s", D[8]}, {"DLF", "s", D[8]}}, true);
    c.plant();
    rep = Report();
    ex->check_export_state();
    EXPECT_EQ(lines(), L{c.want}) << c.what;
  }

  // Every format's files are counted, of every stock traded on the day (GAIL's state is stored),
  // NinjaTrader 8's DAILY set with them: written at the export's end, it may lack the day that
  // every stock's file holds.
  rep = Report();
  s.exports["nt8"] = true;
  exported({"ACC", "DLF", "GAIL"});
  for (const char* sym : {"ACC", "DLF", "GAIL"}) {
    stock(sym, held);
    text("csv", sym, held);
    text("amibroker", sym, held);
  }
  metastock_tree({{"01_A-Z", {{"ACC", held}, {"DLF", held}, {"GAIL", held}}}});
  nt8_tree({{"ACC", held}, {"DLF", held}, {"GAIL", held}});
  const auto nt = ex->_nt();
  const fs::path daily = dir("nt8") / "DAILY";
  fs::create_directories(daily);
  nt8::write_nt8(daily, nt->exp.name("ACC"), bars_of(held));
  nt8::write_nt8(daily, nt->exp.name("DLF"), bars_of(short_of));
  w->store->save_export_states({{"ACC", "s", D[8]}, {"DLF", "s", D[8]}, {"GAIL", "s", D[9]}}, true);
  ex->check_export_state();
  EXPECT_EQ(lines(), L{"warn The last export was interrupted; the next update completes it"});
  EXPECT_EQ(only().detail,
            "Of the 3 stocks traded on 12-12-2025, the files holding that day: General CSV 3, NinjaTrader 8 3, "
            "NinjaTrader 8 DAILY set 1, MetaStock 3, AmiBroker 3.\nThe export did not record it for 2 of them: e.g. "
            "ACC, DLF");
}

// The index files of the program's MetaStock folders, read whole: a cut or miscounted one is one
// finding naming each file from the data folder, with what to do; what is no file at its name
// is named too, never opened. A folder gone from the disk is the folder check's to name.
TEST_F(HealthExports, MetaStockIndexFilesAreReadWhole) {
  s.indices = false;
  const Rows held = flat({D[8], D[9]}, 1.0);
  metastock_tree({{"01_A-M", {{"ACC", held}}}, {"02_N-Z", {{"TCS", held}}}});
  const fs::path a = dir("metastock") / "01_A-M", b = dir("metastock") / "02_N-Z";
  const auto shown = [&](const fs::path& f) { return f.lexically_relative(s.data_dir).generic_string(); };
  const std::string rewrite =
      "Click Re-export only: it writes the index files whole again, as the next update that brings a new day does.";
  ex->check_ms_index();
  EXPECT_EQ(lines(), L{"ok MetaStock index files are whole (2 folder(s))"});

  rep = Report();
  std::string master = util::read_file(a / "MASTER");
  util::write_file_atomic(a / "MASTER", master.substr(0, master.size() - 20));
  std::string emaster = util::read_file(b / "EMASTER");
  emaster[0] = 2;  // counts one more than it holds
  util::write_file_atomic(b / "EMASTER", emaster);
  ex->check_ms_index();
  EXPECT_EQ(lines(), L{"fail MetaStock: 2 index file(s) damaged"});
  EXPECT_EQ(only().detail, shown(a / "MASTER") +
                               ": it is cut short: 86 bytes are not its 53-byte header and whole 53-byte records; " +
                               shown(b / "EMASTER") + ": its header counts 2 records, it holds 1");
  EXPECT_EQ(only().fix, rewrite);

  rep = Report();
  fs::remove(b / "EMASTER");
  ASSERT_EQ(mkfifo((b / "EMASTER").c_str(), 0600), 0);
  ex->check_ms_index();
  EXPECT_EQ(lines(), L{"fail MetaStock: 2 index file(s) damaged or cannot be read"});
  EXPECT_EQ(only().detail, shown(a / "MASTER") +
                               ": it is cut short: 86 bytes are not its 53-byte header and whole 53-byte records; " +
                               shown(b / "EMASTER") + ": it is a named pipe, not a file");
  EXPECT_EQ(only().fix, "Remove what stands in a file's place. " + rewrite);

  rep = Report();
  fs::remove_all(a);
  fs::remove_all(b);
  ex->check_ms_index();
  EXPECT_TRUE(rep.items().empty()) << ::testing::PrintToString(lines());

  // The index folder too, while indices are exported.
  s.indices = true;
  const fs::path idx = ex->p.index_dir("metastock");
  {
    metastock::WriterOptions opt;
    opt.assign.emplace();
    opt.assign->set("NIFTY", idx.filename().string());
    opt.folders = {idx.filename().string()};
    opt.remove_leftovers = false;
    opt.index_store = w->_ms_index();
    metastock::MetaStockWriter iw(idx.parent_path(), {"NIFTY"}, 1000, opt);
    iw.add("NIFTY", "Nifty 50", bars_of(held));
    ASSERT_TRUE(iw.finish().empty());
  }
  ex->check_ms_index();
  EXPECT_EQ(lines(), L{"ok MetaStock index files are whole (1 folder(s))"});
  rep = Report();
  util::write_file_atomic(idx / "MASTER", util::read_file(idx / "MASTER").substr(0, 60));
  ex->check_ms_index();
  EXPECT_EQ(lines(), L{"fail MetaStock: 1 index file(s) damaged"});
}

// The stocks traded on the last day come from the per-stock summary and one seek each when the
// summary is complete, else from a pass over every bar: the same rows in the same order.
TEST_F(HealthExports, StocksTradedOnTheLastDayWithAndWithoutTheSummary) {
  ex->last = D[8];
  exported({"A", "B", "C", "D", "E"});
  stock("A", {{D[8], 1.0}});
  stock("B", {{D[7], 1.0}, {D[9], 1.0}});  // the day lies inside its dates, without a bar
  stock("C", {{D[8], 1.0}, {D[9], 1.0}});  // traded after the day too
  stock("C", {{D[8], 1.0}}, "BE");
  stock("D", {{D[8], 1.0}}, "N1");  // a series not exported
  stock("E", {{D[8], 1.0}}, "BE");
  for (const char* summary : {"1", "0"}) {
    rep = Report();
    sql(fmt::format("UPDATE meta SET value = '{}' WHERE key = 'sym_range_ready'", summary));
    ex->check_export_state();
    EXPECT_EQ(lines(), L{"fail 4 stocks are not exported up to 11-12-2025"}) << summary;
    EXPECT_EQ(only().detail, "e.g. A, C, C, E") << summary;
  }
}

TEST_F(HealthExports, TwelveStocksBehindNameTheFirstEight) {
  ex->last = D[9];
  exported(symbols(12));
  for (const auto& sym : symbols(12)) stock(sym, {{D[9], 1.0}});
  ex->check_export_state();
  EXPECT_EQ(lines(), L{"fail 12 stocks are not exported up to 12-12-2025"});
  EXPECT_EQ(only().detail, "e.g. S0000, S0001, S0002, S0003, S0004, S0005, S0006, S0007");

  rep = Report();
  exported({"S0000"});
  ex->check_export_state();
  EXPECT_EQ(lines(), L{"fail 1 stocks are not exported up to 12-12-2025"});
}

// ---- Sample stocks -----------------------------------------------------------------------------

class SampleCheck : public HealthExports {
 protected:
  // Stocks with bars on all ten days at close 100, each exported in CSV and AmiBroker.
  void market(const std::vector<std::string>& syms, std::vector<std::int64_t> checked = {D[7], D[8], D[9]}) {
    for (const auto& sym : syms) {
      stock(sym, flat(D, 100.0));
      text("csv", sym, flat(D, 100.0));
      text("amibroker", sym, flat(D, 100.0));
    }
    exported(syms);
    ex->last = D[9];
    ex->new_days = std::move(checked);
  }
};

TEST_F(SampleCheck, AllMatchingGivesTheSpanOfTheCheckedDays) {
  market({"ACC", "DLF"});
  ex->check_samples({"csv", "amibroker"});
  EXPECT_EQ(lines(),
            L{"ok Prices checked in the files: 2 random stocks x 2 program(s), days 10-12-2025 to 12-12-2025 - all "
              "match the exchange"});

  rep = Report();
  ex->new_days = {D[9]};
  ex->check_samples({"csv"});
  EXPECT_EQ(lines(), L{"ok Prices checked in the files: 2 random stocks x 1 program(s), days 12-12-2025 - all match "
                       "the exchange"});

  rep = Report();
  ex->check_samples({});
  exported({});
  ex->check_samples({"csv"});
  EXPECT_TRUE(rep.items().empty());
}

TEST_F(SampleCheck, ProblemsNameTheFirstBadDayOfEachFile) {
  market({"ACC", "DLF", "GONE"});
  // ACC: a changed close on the first checked day and a missing later day: the mismatch.
  Rows acc = flat(D, 100.0);
  acc[7].second = 1234.5;
  acc.pop_back();
  text("csv", "ACC", acc);
  stock("ACC", {{D[7], 2500.0}});
  text("amibroker", "ACC", flat(D, 100.0));
  // DLF: two checked days missing: the earlier is named; AmiBroker still read.
  text("csv", "DLF", flat({D[0], D[1], D[2], D[3], D[4], D[5], D[6], D[7]}, 100.0));
  // GONE: no CSV file; its AmiBroker file is still read and passes.
  fs::remove(ascii::csv_path(ex->p.export_dir("csv"), "GONE"));

  ex->check_samples({"csv", "amibroker"});
  ASSERT_EQ(lines(), L{"fail 4 file problem(s) in the price check (10-12-2025 to 12-12-2025)"});
  const std::string detail = only().detail;
  for (const char* part : {"General CSV ACC: 10-12-2025 close 1234.5, exchange 2500",
                           "AmiBroker ACC: 10-12-2025 close 100, exchange 2500",
                           "General CSV DLF: 11-12-2025 missing in the file", "General CSV GONE: file missing"})
    EXPECT_NE(detail.find(part), std::string::npos) << part << " in " << detail;
  EXPECT_EQ(only().fix, "Click Re-export only and run Health status again. If it stays, send this report.");
}

TEST_F(SampleCheck, AnEventOnACheckedDayHalvesTheDaysBeforeIt) {
  market({"SPL"});
  Rows raw = flat(D, 200.0);
  for (std::size_t i = 8; i < raw.size(); ++i) raw[i].second = 100.0;
  stock("SPL", raw);
  event("SPL", D[8], 0.5);
  event("SPL", util::add_days(D[9], 3), 0.1);  // after the last day: changes nothing
  event("SPL", D[6], -2.0);                    // not a factor: changes nothing
  text("csv", "SPL", flat(D, 100.0));
  ex->check_samples({"csv"});
  EXPECT_EQ(lines(), L{"ok Prices checked in the files: 1 random stocks x 1 program(s), days 10-12-2025 to "
                       "12-12-2025 - all match the exchange"});

  rep = Report();
  Rows stale = flat(D, 100.0);
  stale[7].second = 200.0;  // the raw close before the ex-date: not what the export writes
  text("csv", "SPL", stale);
  ex->check_samples({"csv"});
  EXPECT_EQ(only().detail, "General CSV SPL: 10-12-2025 close 200, exchange 100");
}

// A MetaStock file its reader finds damaged, and a named pipe in a stock file's place, are
// problems of the check that met them, naming the file from the data folder and what is wrong:
// the damaged stock goes on the rebuild list, the other files are still checked, and nothing
// waits on the pipe.
TEST_F(SampleCheck, DamagedFilesAndPipesAreProblemsOfTheCheckNamingTheFile) {
  market({"ACC", "DLF"});
  metastock_tree({{"01_A-Z", {{"ACC", flat(D, 100.0)}, {"DLF", flat(D, 100.0)}}}});
  const fs::path ms = dir("metastock") / "01_A-Z";
  const fs::path f1 = ms / "F1.DAT";  // ACC, the first written
  std::string bytes = util::read_file(f1);
  bytes.replace(bytes.size() - 28, 4, std::string(4, '\0'));  // the last record dated 0
  util::write_file_atomic(f1, bytes);
  const fs::path dlf_csv = ascii::csv_path(dir("csv"), "DLF");
  fs::remove(dlf_csv);
  ASSERT_EQ(::mkfifo(dlf_csv.c_str(), 0644), 0);

  ex->check_samples({"metastock", "csv", "amibroker"});
  ASSERT_EQ(lines(), L{"fail 2 file problem(s) in the price check (10-12-2025 to 12-12-2025)"});
  const std::string shown = fs::path(ms / "F1.DAT").lexically_relative(s.data_dir).generic_string();
  EXPECT_EQ(only().detail, "MetaStock ACC: " + shown + " is damaged: record 10 of 10 is dated 0; General CSV DLF: "
                               "cannot read " + dlf_csv.lexically_relative(s.data_dir).generic_string() +
                               ": it is a named pipe, not a file");
  EXPECT_EQ(only().fix, "The next update writes the damaged files whole. Remove what stands in a file's place; the "
                        "next update writes the file.");
  EXPECT_EQ(accuracy::pending_rebuild(s, "NSE"), (std::set<std::string>{"ACC"}));
}

TEST_F(SampleCheck, SecondOpinionRecomputesTheExportsAdjustedClose) {
  Rows raw = flat(D, 30.0);
  for (std::size_t i = 0; i < 4; ++i) raw[i].second = 100.0 / 3.0;
  stock("THIRD", raw);
  event("THIRD", D[4], 0.9);
  exported({"THIRD"});
  EXPECT_TRUE(ex->_engine_agrees("THIRD", D[0], 30.0));  // 33.3333... x 0.9, rounded to 4 places
  EXPECT_TRUE(ex->_engine_agrees("THIRD", D[9], 30.004));
  EXPECT_FALSE(ex->_engine_agrees("THIRD", D[0], 33.3333));
  EXPECT_FALSE(ex->_engine_agrees("THIRD", 20251206, 30.0));  // no bar that day
  EXPECT_FALSE(ex->_engine_agrees("NOPE", D[0], 30.0));
}

TEST_F(SampleCheck, TheSameSeedDrawsTheSameStocks) {
  const auto syms = symbols(12);
  market(syms);
  for (const auto& sym : syms) fs::remove(ascii::csv_path(ex->p.export_dir("csv"), sym));
  reopen(42, 5);
  exported(syms);
  ex->last = D[9];
  ex->new_days = {D[9]};
  ex->check_samples({"csv"});
  ex->check_samples({"csv"});
  ASSERT_EQ(rep.items().size(), 2u);
  EXPECT_EQ(rep.items()[0].detail, rep.items()[1].detail);
  std::vector<std::string> want;
  for (const auto& sym : util::sample_seeded(syms, 5, 42)) want.push_back("General CSV " + sym + ": file missing");
  EXPECT_EQ(rep.items()[0].detail, util::join(want, "; "));
  EXPECT_EQ(rep.items()[0].title, "5 file problem(s) in the price check (12-12-2025)");
}

TEST_F(SampleCheck, TwelveProblemsCountedInTheTitleEightInTheDetail) {
  const auto syms = symbols(12);
  market(syms);
  fs::remove_all(ex->p.export_dir("csv"));
  ex->check_samples({"csv"});
  EXPECT_EQ(only().title, "12 file problem(s) in the price check (10-12-2025 to 12-12-2025)");
  EXPECT_EQ(util::split(only().detail, "; ").size(), 8u);
}

// ---- Splits and bonuses ------------------------------------------------------------------------

class ActionCheck : public HealthExports {
 protected:
  void SetUp() override { ex->last = D[9]; }
  // A stock with the given raw rows, exported in CSV with the given file rows.
  void traded(const std::string& sym, const Rows& raw, const Rows& file) {
    stock(sym, raw);
    text("csv", sym, file);
    ex->display.set(sym, sym);
  }
};

TEST_F(ActionCheck, BonusThenSplitExpectTheirCumulativeFactors) {
  // 1:1 bonus on D[3], 1:5 split on D[6]: raw 1000, 500, 100; adjusted 100 throughout.
  Rows raw;
  for (std::size_t i = 0; i < D.size(); ++i) raw.emplace_back(D[i], i < 3 ? 1000.0 : i < 6 ? 500.0 : 100.0);
  traded("BB", raw, flat(D, 100.0));
  event("BB", D[3], 0.5, "bonus");
  event("BB", D[6], 0.2);
  ex->check_actions({"csv"});
  EXPECT_EQ(lines(), L{"ok Splits/bonuses of the last 90 days applied correctly (2 event(s), 2 file checks)"});

  rep = Report();
  text("csv", "BB", raw);  // left unadjusted
  ex->check_actions({"csv"});
  EXPECT_EQ(lines(), L{"fail 2 split/bonus adjustment(s) not as expected in the files"});
  EXPECT_EQ(only().detail,
            "General CSV BB: ex-date 09-12-2025 factor 0.2 expected, file has 1; "
            "General CSV BB: ex-date 04-12-2025 factor 0.1 expected, file has 1");
  EXPECT_EQ(only().fix, "Click Re-export only and check again. If it stays, send this report.");
}

TEST_F(ActionCheck, FileCloseWithinTheTolerance) {
  struct Case {
    double file_close;
    std::string want;
  };
  const std::vector<Case> cases{
      {50.0, "ok"},
      {50.02, "ok"},
      {50.03, "General CSV X: ex-date 08-12-2025 factor 0.5 expected, file has 0.5003"},
      {100.0, "General CSV X: ex-date 08-12-2025 factor 0.5 expected, file has 1"},
  };
  Rows raw = flat(D, 50.0);
  for (std::size_t i = 0; i < 5; ++i) raw[i].second = 100.0;
  event("X", D[5], 0.5);
  for (const auto& c : cases) {
    rep = Report();
    Rows file = flat(D, 50.0);
    file[4].second = c.file_close;
    traded("X", raw, file);
    ex->check_actions({"csv"});
    EXPECT_EQ(c.want == "ok" ? rep.items().at(0).level : rep.items().at(0).detail, c.want) << c.file_close;
  }
}

TEST_F(ActionCheck, WhichEventsAreTaken) {
  // Only the 15 newest of 20 events; events out of the window or without a real factor are
  // not taken at all.
  const std::int64_t l = D[9];
  for (int i = 0; i < 20; ++i) {
    const std::string sym = fmt::format("S{:02}", i);
    traded(sym, {{util::add_days(l, -60 - i), 10.0}, {util::add_days(l, -50 + i), 10.0}, {l, 10.0}},
           {{util::add_days(l, -60 - i), 10.0}, {util::add_days(l, -50 + i), 10.0}, {l, 10.0}});
    event(sym, util::add_days(l, -50 + i), 1.00001);
  }
  traded("OUT", {{util::add_days(l, -100), 1.0}, {l, 1.0}}, {{util::add_days(l, -100), 1.0}, {l, 1.0}});
  event("OUT", util::add_days(l, -90), 0.5);      // exactly 90 days back
  event("OUT", util::add_days(l, 1), 0.5);        // after the last day
  event("OUT", util::add_days(l, -10), 1.0000005);
  event("OUT", util::add_days(l, -11), 0.0);
  event("OUT", util::add_days(l, -12), -1.0);
  event("NOTEXPORTED", util::add_days(l, -5), 0.5);
  ex->check_actions({"csv"});
  EXPECT_EQ(lines(), L{"ok Splits/bonuses of the last 90 days applied correctly (15 event(s), 15 file checks)"});

  rep = Report();
  sql("DELETE FROM corp_actions");
  ex = nullptr;
  reopen();
  ex->last = D[9];
  ex->display.set("OUT", "OUT");
  ex->check_actions({"csv"});
  EXPECT_EQ(lines(), L{"ok No split or bonus in the last 90 days to check"});
}

TEST_F(ActionCheck, SkippedEventsMissingFilesAndStocksThatStoppedTrading) {
  // History starting on the ex-date: counted, nothing checked.
  traded("NEW", flat({D[5], D[6], D[7], D[8], D[9]}, 10.0), flat({D[5], D[6], D[7], D[8], D[9]}, 10.0));
  event("NEW", D[5], 0.5);
  ex->check_actions({"csv"});
  EXPECT_EQ(lines(), L{"ok Splits/bonuses of the last 90 days applied correctly (1 event(s), 0 file checks)"});

  // Last bar before the ex-date (suspended for a consolidation): the export leaves the prices
  // unadjusted, and so does the check.
  rep = Report();
  traded("SUSP", flat({D[0], D[1], D[2]}, 40.0), flat({D[0], D[1], D[2]}, 40.0));
  event("SUSP", D[6], 0.5);
  ex = nullptr;
  reopen();
  ex->last = D[9];
  exported({"NEW", "SUSP"});
  ex->check_actions({"csv"});
  EXPECT_EQ(lines(), L{"ok Splits/bonuses of the last 90 days applied correctly (2 event(s), 1 file checks)"});

  // A ticked NinjaTrader 8 format without the stock's file: one problem; CSV still checked.
  rep = Report();
  ex->check_actions({"nt8", "csv"});
  EXPECT_EQ(lines(), L{"fail 1 split/bonus adjustment(s) not as expected in the files"});
  EXPECT_EQ(only().detail, "NinjaTrader 8 SUSP: day before ex-date 09-12-2025 not found");
}

}  // namespace
}  // namespace kestrix::health::testing
