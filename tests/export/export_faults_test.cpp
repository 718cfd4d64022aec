// Exports under faults, as a user's machine gives them: the files a charting program imports
// each evening (AmiBroker's latest-day file, NinjaTrader 8's DAILY set) stay those of a fresh
// export whatever the export rewrote; a folder that refuses its files ends the export in an
// error and the next export writes what was missing; a disk that fills during an export costs
// no file that was there before; a killed writer's temporary file goes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <thread>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/exporters/ascii.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/nt8.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "export/export_run_fixture.hpp"
#include "support/fault_disk.hpp"
#include "support/full_disk.hpp"
#include "support/tree_snapshot.hpp"

namespace kestrix::testing {
namespace {

using namespace export_runs;

// The files that the export's writers write, which a full disk below refuses: those of the
// export folders and the review files; not the state files the run keeps beside them (the
// manual corporate-action template, the quality report).
std::function<bool(const fs::path&)> export_files(const pipeline::Runner& r) {
  return [exports = r.p.export_root(), review = r.p.review_dir](const fs::path& p) {
    const auto below = [&p](const fs::path& dir) { return p.string().starts_with(dir.string() + "/"); };
    return below(exports) || (below(review) && p.filename() != "quality_report.csv");
  };
}

// While it lives, every file written below one of `folders` (a file or a folder) is refused
// with errno `err`.
class Refused {
 public:
  Refused(std::vector<fs::path> folders, int err) {
    disk_.fault = [folders = std::move(folders), err](std::string_view op, const fs::path& p) {
      if (op != "open") return 0;
      for (const auto& f : folders)
        if (p == f || p.string().starts_with(f.string() + "/")) return err;
      return 0;
    };
  }
  Refused(const Refused&) = delete;
  Refused& operator=(const Refused&) = delete;

 private:
  kestrix::testing::FaultDisk disk_;
};

// The file symbols of the files in the NinjaTrader 8 REIMPORT folder.
std::set<std::string> reimported(const Files& files) {
  std::set<std::string> out;
  for (const auto& [path, bytes] : files)
    if (path.starts_with("Stocks/NinjaTrader8/REIMPORT/")) out.insert(fs::path(path).stem().stem().string());
  return out;
}

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(ExportRunTest, LatestDayFileListsEveryStockWhateverTheExportRewrote) {
  struct Case {
    const char* what;
    std::function<void(pipeline::Runner&)> before;  // what makes the re-export rewrite some stocks
    int rewritten;                                   // stocks the re-export writes whole
    bool held_open = false;                          // S002's CSV file held by another program at first
  };
  const Case cases[] = {
      {"two manual splits",
       [](pipeline::Runner& r) {
         std::ofstream(r.p.manual_actions_path, std::ios::app) << "S001,2024-01-10,0.5,\nS003,2024-01-11,0.2,\n";
       },
       2},
      {"the rebuild list",
       [this](pipeline::Runner&) {
         const fs::path list = accuracy::rebuild_path(settings, "NSE");
         fs::create_directories(list.parent_path());
         std::ofstream(list) << R"(["S002"])";
       },
       1},
      {"a file held open in the export before", [](pipeline::Runner&) {}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    tick({"csv", "amibroker"});
    auto r = first_runs(5);
    {
      std::optional<Refused> busy;
      if (c.held_open) busy.emplace(std::vector{ascii::csv_path(r->p.export_dir("csv"), stock(2))}, EBUSY);
      EXPECT_EQ(r->export_(false)["locked"].size(), c.held_open ? 1u : 0u);
    }
    c.before(*r);
    LogLines log;
    r->export_(true);  // no new day: only the stocks rewritten have bars to write
    EXPECT_TRUE(logged(log, fmt::format("{} rewritten in full", c.rewritten)));
    const std::string latest = file(exported(*r), "_latest_day.txt");
    EXPECT_EQ(lines_of(latest), 6u) << latest;
    EXPECT_EQ(latest, file(fresh_export(r), "_latest_day.txt"));
  }
}

TEST_F(ExportRunTest, LatestDayFileWhenTheNewestDaysHoldNoExportedBar) {
  // The last ten days hold only SME rows, which this export leaves out: no stock has a bar since
  // the cut-off day, and the newest exported day is the second.
  tick({"csv", "amibroker"});
  auto r = make_runner();
  for (std::size_t n = 0; n < 12; ++n) {
    const std::string series = n < 2 ? "EQ" : "SM";
    save(*r, DAYS[n], {bar("S000", 0, 10, "", "", "", series), bar("S001", 0, 20, "", "", "", series)});
  }
  r->export_(false);
  const fs::path latest = r->p.export_dir("amibroker") / "_latest_day.txt";
  fs::remove(latest);
  LogLines log;
  r->export_(true);
  // Nothing new since the last export: no stock is said to have new bars.
  EXPECT_TRUE(logged(log, "NSE export: 2 stocks, 0 updated with new bars only, 0 rewritten in full, 2 unchanged"));
  EXPECT_EQ(read_file(latest), "Ticker,Date,Open,High,Low,Close,Volume\r\nS000,20240102,10.0000,10.0000,10.0000,"
                               "10.0000,10\r\nS001,20240102,20.0000,20.0000,20.0000,20.0000,10\r\n");
  EXPECT_EQ(read_file(latest), file(fresh_export(r), "_latest_day.txt"));
}

TEST_F(ExportRunTest, AStockMissingAnyOfItsTextFilesIsWrittenWhole) {
  for (const char* fmt_key : {"csv", "nt8", "amibroker", "corvtool"}) {
    SCOPED_TRACE(fmt_key);
    TearDown();
    SetUp();
    tick({"nt8", "csv", "amibroker", "corvtool"});
    auto r = first_runs(5);
    r->export_(false);
    // S002's file of this format goes; NinjaTrader 8 keeps it in a folder of the layout.
    std::vector<fs::path> gone;
    for (const auto& entry : fs::recursive_directory_iterator(r->p.export_dir(fmt_key))) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.starts_with(stock(2) + ".") &&
          entry.path().parent_path().filename() != exporters::nt8::DAILY)
        gone.push_back(entry.path());
    }
    ASSERT_EQ(gone.size(), 1u);
    fs::remove(gone[0]);
    save_day(*r, 12, 5);
    LogLines log;
    r->export_(false);
    EXPECT_TRUE(logged(log, "NSE export: 5 stocks, 4 updated with new bars only, 1 rewritten in full"));
    EXPECT_TRUE(fs::exists(gone[0]));
    EXPECT_EQ(exported(*r), fresh_export(r));
  }
}

TEST_F(ExportRunTest, DailyFilesHoldTheLastTenBarsAfterAnAppend) {
  // Which of the 13 days each stock traded: every day; two missed days in the last ten; a
  // long pause that leaves it 7 bars since the cut-off day and 10 in all; listed on day 11;
  // stopped trading before the cut-off day.
  const std::vector<std::function<bool(std::size_t)>> traded = {
      [](std::size_t) { return true; },
      [](std::size_t n) { return n != 9 && n != 11; },
      [](std::size_t n) { return n <= 8 || n == 12; },
      [](std::size_t n) { return n >= 11; },
      [](std::size_t n) { return n <= 2; },
  };
  auto r = make_runner();
  const auto save_days = [&](std::size_t from, std::size_t to) {
    for (std::size_t n = from; n < to; ++n) {
      std::vector<bhavcopy::DayRow> rows;
      for (std::size_t i = 0; i < traded.size(); ++i)
        if (traded[i](n)) rows.push_back(bar(stock(static_cast<int>(i)), 0, 100 + static_cast<double>(10 * i + n)));
      save(*r, DAYS[n], rows);
    }
  };
  save_days(0, 12);
  r->export_(false);
  save_days(12, 13);
  LogLines log;
  r->export_(false);
  // The stock that stopped trading gets no bar: it is not counted as updated.
  EXPECT_TRUE(logged(log, "NSE export: 5 stocks, 4 updated with new bars only, 0 rewritten in full, 1 unchanged"));

  const Files appended = exported(*r);
  EXPECT_EQ(lines_of(file(appended, "DAILY/S002.Last.txt")), 10u);
  EXPECT_EQ(lines_of(file(appended, "DAILY/S001.Last.txt")), 10u);
  EXPECT_FALSE(appended.contains("Stocks/NinjaTrader8/DAILY/S004.Last.txt"));
  EXPECT_EQ(appended, fresh_export(r));
}

TEST_F(ExportRunTest, RefusedFolderEndsInAnErrorAndTheNextExportWritesWhatIsMissing) {
  settings.export_workers = 8;  // 51 stocks: written on the writer pool
  auto r = first_runs(51);
  r->export_(false);
  save_day(*r, 12, 51);
  r->store->add_corp_actions({{stock(2), 20240110, "split", 0.2, "Split 1:5"}});
  const fs::path csv = r->p.export_dir("csv"), reimport = r->p.export_dir("nt8") / "REIMPORT";
  {
    const Refused read_only({csv, reimport}, EROFS);
    LogLines log;
    const auto result = r->export_(false);
    EXPECT_EQ(result["not_written"], 52);  // every CSV file and S002's REIMPORT copy
    EXPECT_EQ(result["locked"], Record::array());
    EXPECT_EQ(result["changed"], Record::array({"S002"}));
    const std::string summary =
        "NSE: 52 file(s) could not be written (first: exports/NSE/Stocks/CSV/S000.csv: Read-only file system); "
        "they are written on the next run";
    EXPECT_EQ(log.with("ERROR " + summary).size(), 1u);
    EXPECT_EQ(log.with("WARNING Could not write ").size() + log.with("WARNING NinjaTrader REIMPORT file for").size(),
              pipeline::UNWRITTEN_LINES);
    EXPECT_EQ(log.with("WARNING ... and 32 more").size(), 1u);
    EXPECT_EQ(result["warnings"].back(), summary);
    EXPECT_EQ(r->store->get_meta("export_inputs"), "");
    EXPECT_EQ(r->store->get_meta("export_clean"), "0");
    EXPECT_EQ(r->store->export_states().at(stock(0)).last_date, 0);
    // The other formats have the new day.
    const fs::path ami = ascii::amibroker_path(r->p.export_dir("amibroker"), stock(0));
    EXPECT_EQ(ascii::file_end(ami, "amibroker", nullptr, 1).dates, std::vector<std::int64_t>{DAYS[12]});
  }
  LogLines log;
  const auto result = r->export_(false);
  EXPECT_TRUE(logged(log, "NSE export: 51 stocks, 0 updated with new bars only, 51 rewritten in full"));
  EXPECT_FALSE(result.contains("not_written"));
  EXPECT_EQ(result["changed"], Record::array());  // S002's split was reported by the run that met it
  EXPECT_TRUE(log.with("ERROR").empty());
  EXPECT_NE(r->store->get_meta("export_clean"), "0");
  Files now = exported(*r);
  EXPECT_EQ(reimported(now), std::set<std::string>{stock(2)});  // its copy was among the files refused
  std::erase_if(now, [](const auto& kv) { return kv.first.find("REIMPORT") != std::string::npos; });
  EXPECT_EQ(now, fresh_export(r));
}

std::string all_lines(const LogLines& log) {
  std::string out;
  for (const auto& line : log.lines()) out += line + "\n";
  return out;
}

// The fresh export's tree, with the REIMPORT copy of every NinjaTrader 8 file that `after`
// holds in REIMPORT: a copy is whole when it is the stock's file of the fresh export.
Files with_reimports(Files fresh, const Files& after) {
  const std::string reimport = "Stocks/NinjaTrader8/REIMPORT/";
  Files copies;
  for (const auto& [path, bytes] : after) {
    if (!path.starts_with(reimport)) continue;
    const std::string name = path.substr(reimport.size());
    for (const auto& [p, b] : fresh)
      if (p.starts_with("Stocks/NinjaTrader8/") && p.ends_with("/" + name) && p.find("/DAILY/") == std::string::npos)
        copies[path] = b;
  }
  fresh.merge(copies);
  return fresh;
}

Files without_reimports(Files files) {
  std::erase_if(files, [](const auto& kv) { return kv.first.find("REIMPORT") != std::string::npos; });
  return files;
}

// The tree `now` against a fresh export's, one line per file that differs; "" when equal.
std::string differences(const Files& fresh, const Files& now) { return compare_trees(fresh, now).describe(fresh, now); }

// The files of one stock in the export tree: its text files in every format (NinjaTrader 8's
// DAILY set included) and its data file in each MetaStock tree, as the trees' MASTERs list them.
Files files_of(const Files& tree, const fs::path& root, const std::string& sym) {
  Files out;
  for (const auto& [path, bytes] : tree) {
    const fs::path p(path);
    if (p.filename().string().starts_with(sym + ".")) out[path] = bytes;
    if (p.filename() != "MASTER") continue;
    for (const auto& e : exporters::metastock::read_folder_entries(root / p.parent_path()))
      if (e.sym == sym) {
        const std::string data = (p.parent_path() / fmt::format("F{}.DAT", e.fno)).string();
        if (tree.contains(data)) out[data] = tree.at(data);
      }
  }
  return out;
}

// A disk that fills during a first export, or at any point of an evening's export with every
// format ticked, costs no file: every file that was there before is still there, with its old
// bytes or those of a fresh export, and a file made new is a fresh export's. A stock rewritten
// whole for a new split keeps its old files. The next export, with room, leaves the tree of a
// fresh export (and REIMPORT copies of the stocks whose NinjaTrader 8 files were refused).
TEST_F(ExportRunTest, DiskThatFillsDuringAnExportCostsNoFile) {
  struct Case {
    const char* what;
    bool exported_before;   // the export that meets the full disk is an evening's, after one with room
    bool split;             // S002 has a new split: it is rewritten whole in every format
    std::uint64_t room;     // bytes the disk takes ...
    double share = 0;       // ... or this share of what the export writes with room
  };
  const Case cases[] = {
      {"first export, disk full from the start", false, false, 0},
      {"first export, half of it", false, false, 0, 0.5},
      {"evening, disk full from the start", true, false, 0},
      {"evening, 4 KB left", true, false, 4 << 10},
      {"evening, 40 KB left", true, false, 40 << 10},
      {"evening, 400 KB left", true, false, 400 << 10},
      {"evening, a tenth of it", true, false, 0, 0.1},
      {"evening, a third of it", true, false, 0, 0.33},
      {"evening, two thirds of it", true, false, 0, 0.67},
      {"evening, all but the end", true, false, 0, 0.95},
      {"evening with a new split, disk full from the start", true, true, 0},
      {"evening with a new split, 4 KB left", true, true, 4 << 10},
      {"evening with a new split, half of it", true, true, 0, 0.5},
  };
  const auto prepare = [this](const Case& c) {
    TearDown();
    SetUp();
    settings.export_workers = 8;  // 51 stocks: written on the writer pool
    auto r = first_runs(51);
    r->store->save_watchlist("NIFTY50", {stock(0), stock(2), stock(7)});
    if (c.exported_before) {
      r->export_(false);
      save_day(*r, 12, 51);
      if (c.split) r->store->add_corp_actions({{stock(2), DAYS[12], "split", 0.2, "Split 1:5"}});
    }
    return r;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint64_t room = c.room;
    if (c.share > 0) {  // what this export writes when it has room
      auto probe = prepare(c);
      FullDisk disk(std::uint64_t{1} << 40, export_files(*probe));
      probe->export_(false);
      room = static_cast<std::uint64_t>(static_cast<double>(disk.taken()) * c.share);
    }
    auto r = prepare(c);
    const Files before = exported(*r), review_before = snapshot_tree(r->p.review_dir);
    const Files fresh = fresh_export(r);
    {
      FullDisk disk(room, export_files(*r));
      const auto result = r->export_(false);
      // A refused stock file leaves its stock not written; a refused list or review file keeps
      // its old bytes and counts as not written too.
      if (disk.refused() > 0) {
        EXPECT_TRUE(result.value("not_written", 0) > 0 || !result["warnings"].empty());
      }
      if (room == 0) {
        EXPECT_GT(result.value("not_written", 0), 0);
      }
      if (c.share > 0 || room == 0) {
        EXPECT_GT(disk.refused(), 0u);
      }
    }
    const Files after = exported(*r);
    EXPECT_EQ(harm_done(before, after, with_reimports(fresh, after)), "");
    const Files review_after = snapshot_tree(r->p.review_dir);  // its files say what this run met
    EXPECT_EQ(compare_trees(review_before, review_after).gone, std::vector<std::string>{});
    if (c.split && room == 0) {
      const Files old = files_of(before, r->p.export_root(), stock(2));
      EXPECT_GE(old.size(), 7u);  // four text formats, its DAILY file, two MetaStock trees
      EXPECT_EQ(differences(old, files_of(after, r->p.export_root(), stock(2))), "");
    }

    LogLines log;
    const auto result = r->export_(false);
    EXPECT_FALSE(result.contains("not_written"));
    EXPECT_EQ(result.value("locked", Record::array()), Record::array());
    EXPECT_TRUE(log.with("ERROR").empty());
    EXPECT_EQ(differences(fresh, without_reimports(exported(*r))), "") << result.dump() << "\n" << all_lines(log);
  }
}

TEST_F(ExportRunTest, MetaStockFoldersTheDiskRefusesAreAnErrorNotAProgramHoldingThem) {
  tick({"metastock"});
  auto r = first_runs(3);
  {
    LogLines log;
    FullDisk disk(0, export_files(*r));
    const auto result = r->export_(false);
    // The folder's three stocks, and the review files the full disk refused as well.
    EXPECT_GT(result.value("not_written", 0), 3);
    EXPECT_TRUE(logged(log, "ERROR NSE: 3 list or review file(s) could not be written (first: "
                            "corporate_actions_to_review.csv: No space left on device); they are written on the next run"))
        << all_lines(log);
    EXPECT_EQ(result["locked"], Record::array());  // no other program is named
    const std::string warnings = result["warnings"].dump();
    EXPECT_NE(warnings.find("MetaStock folder 01_S-S could not be written (No space left on device) and was not updated"),
              std::string::npos)
        << warnings;
    EXPECT_EQ(warnings.find("in use by another program"), std::string::npos) << warnings;
    EXPECT_TRUE(logged(log, "ERROR NSE: MetaStock folder(s) 01_S-S could not be written (No space left on device); they "
                            "are written on the next run"));
  }
  const auto result = r->export_(false);
  EXPECT_FALSE(result.contains("not_written"));
  EXPECT_EQ(result["warnings"], Record::array());
}

// An evening's MetaStock export on a full disk, into the stock tree and a watchlist's tree:
// both folders are errors that name the folder and the cause, their stocks count as not
// written, and every file of both trees is as it was.
TEST_F(ExportRunTest, MetaStockTreesTheDiskRefusesInTheEveningKeepTheirFilesAndAreErrors) {
  tick({"metastock"});
  auto r = first_runs(3);
  r->store->save_watchlist("NIFTY50", {stock(0), stock(2)});
  r->export_(false);
  const Files before = exported(*r);
  ASSERT_TRUE(before.contains("Watchlists/MetaStock/WL_NIFTY50/MASTER"));
  save_day(*r, 12, 3);
  const Files fresh = fresh_export(r);
  {
    LogLines log;
    FullDisk disk(0, export_files(*r));
    const auto result = r->export_(false);
    EXPECT_GE(result.value("not_written", 0), 3);
    EXPECT_EQ(result["locked"], Record::array());
    EXPECT_EQ(result["warnings"].dump().find("in use by another program"), std::string::npos) << result["warnings"];
    for (const char* folder : {"01_S-S", "WL_NIFTY50"}) {
      SCOPED_TRACE(folder);
      bool named = false;
      for (const auto& line : log.with("ERROR NSE: "))
        named = named || (line.find(folder) != std::string::npos && line.find("No space left on device") != std::string::npos);
      EXPECT_TRUE(named) << log.with("ERROR").size() << " error line(s)";
    }
  }
  const Files after = exported(*r);
  EXPECT_EQ(harm_done(before, after, fresh), "");
  r->export_(false);
  EXPECT_EQ(differences(fresh, exported(*r)), "");
}

TEST_F(ExportRunTest, KilledWritersTemporaryBesideAWholeFileIsGoneAfterTheNextExport) {
  auto r = first_runs(2);
  r->export_(false);
  const fs::path stale = r->p.review_dir / ".quality_report.csv.tmp.123";
  std::ofstream(stale) << "half a report";
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
  r->export_(true);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(r->p.review_dir / "quality_report.csv"));
}

// What a backup made of hard links (or a charting program holding a file open) reads of one
// exported file after later exports.
struct Held {
  std::string old;  // the bytes when it was linked
  ino_t inode = 0;
};

// Whether `now`, read from the link or descriptor of a file that held `was.old`, is that file's
// old bytes, or the same file extended in place (the live file at its path, with new bars after
// the old ones; a MetaStock data file's record count at bytes 2-3 grown with them). Never
// another file's bytes.
::testing::AssertionResult own_bytes(const std::string& path, const Held& was, const std::string& now,
                                     const fs::path& live) {
  if (now == was.old) return ::testing::AssertionSuccess();
  struct stat st {};
  if (::stat(live.c_str(), &st) != 0 || st.st_ino != was.inode)
    return ::testing::AssertionFailure() << path << ": its old file now holds other bytes, and is not the file there";
  const std::string name = fs::path(path).filename().string();
  const bool data_file = name.starts_with("F") && (name.ends_with(".DAT") || name.ends_with(".MWD"));
  const bool extended = now.size() > was.old.size() &&
                        (data_file ? now.compare(4, was.old.size() - 4, was.old, 4) == 0 && now.size() % 28 == 0
                                   : now.starts_with(was.old));
  if (extended && now == read_file(live)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << ": changed in place, not extended";
}

// An evening with a new day and then one with a new split, with every exported file of every
// format hard-linked into a backup folder and some of them held open: every link and every open
// descriptor reads its file's old bytes or that file extended in place.
TEST_F(ExportRunTest, HardLinkedBackupAndOpenFilesKeepTheirOwnBytes) {
  settings.export_workers = 4;  // 60 stocks: written on the writer pool, DAILY too
  auto r = first_runs(60, 9);
  r->store->save_watchlist("NIFTY50", {stock(0), stock(2), stock(7)});
  r->export_(false);
  save_day(*r, 9, 60);  // an earlier split: a REIMPORT file to link
  r->store->add_corp_actions({{stock(3), DAYS[4], "split", 0.5, "Split 1:2"}});
  r->export_(false);
  const fs::path root = r->p.export_root(), backup = dir / "backup";
  std::map<std::string, Held> linked;
  std::vector<std::pair<std::string, util::UniqueFd>> open;
  const auto link_all = [&] {
    fs::remove_all(backup);
    linked.clear();
    open.clear();
    for (const auto& [path, bytes] : snapshot(root)) {
      fs::create_directories((backup / path).parent_path());
      fs::create_hard_link(root / path, backup / path);
      struct stat st {};
      ASSERT_EQ(::stat((root / path).c_str(), &st), 0);
      linked[path] = {bytes, st.st_ino};
      const bool hold = path.ends_with("/DAILY/" + stock(0) + ".Last.txt") || path.ends_with("/MASTER") ||
                        path.ends_with("/F1.DAT") || path.ends_with("/" + stock(2) + ".csv") ||
                        path.ends_with("_latest_day.txt") || path.ends_with("NIFTY50.txt");
      if (hold) open.emplace_back(path, util::UniqueFd(::open((root / path).c_str(), O_RDONLY | O_CLOEXEC)));
    }
  };
  const auto check = [&](const char* evening) {
    SCOPED_TRACE(evening);
    for (const auto& [path, was] : linked) EXPECT_TRUE(own_bytes(path, was, read_file(backup / path), root / path));
    for (const auto& [path, fd] : open) {
      std::string now(1 << 20, '\0');
      now.resize(static_cast<std::size_t>(::pread(fd.get(), now.data(), now.size(), 0)));
      EXPECT_TRUE(own_bytes(path, linked.at(path), now, root / path));
    }
  };
  link_all();
  ASSERT_GT(linked.size(), 300u);
  for (const char* kind : {"Stocks/MetaStock/", "Stocks/NinjaTrader8/DAILY/", "Stocks/NinjaTrader8/REIMPORT/",
                           "Stocks/CSV/", "Stocks/AmiBroker/", "Stocks/CorvTool/", "Watchlists/MetaStock/",
                           "Watchlists/Lists/"})
    EXPECT_TRUE(std::any_of(linked.begin(), linked.end(), [&](const auto& kv) { return kv.first.starts_with(kind); }))
        << kind;
  ASSERT_GE(open.size(), 6u);

  save_day(*r, 10, 60);
  r->export_(false);
  check("a new day");
  EXPECT_NE(file(exported(*r), "DAILY/" + stock(5) + ".Last.txt"), linked.at("Stocks/NinjaTrader8/DAILY/" + stock(5) + ".Last.txt").old);

  link_all();
  save_day(*r, 11, 60);
  r->store->add_corp_actions({{stock(2), DAYS[6], "split", 0.2, "Split 1:5"}});
  LogLines log;
  r->export_(false);
  EXPECT_TRUE(logged(log, "1 rewritten in full"));
  check("a new split");
}

// A CSV stock file that is a link to a file elsewhere: a split's rewrite writes the file the
// link points to, and the link stays a link.
TEST_F(ExportRunTest, AStockFileThatIsALinkStaysALinkThroughARewrite) {
  tick({"csv"});
  auto r = first_runs(3, 11);
  r->export_(false);
  const fs::path csv = ascii::csv_path(r->p.export_dir("csv"), stock(2)), elsewhere = dir / "elsewhere" / "mine.csv";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(csv, elsewhere);
  fs::create_symlink(fs::relative(elsewhere, csv.parent_path()), csv);
  save_day(*r, 11, 3);
  r->store->add_corp_actions({{stock(2), DAYS[6], "split", 0.2, "Split 1:5"}});
  r->export_(false);
  EXPECT_TRUE(fs::is_symlink(csv));
  const std::string want = file(fresh_export(r), "CSV/" + stock(2) + ".csv");
  EXPECT_EQ(read_file(elsewhere), want);
  EXPECT_NE(want.find(fmt::format("{:04}-{:02}-{:02}", DAYS[11] / 10000, DAYS[11] / 100 % 100, DAYS[11] % 100)),
            std::string::npos);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(elsewhere.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"mine.csv"});
}

// Runs an export on a thread of its own. Should it still run after `limit` (it waits on one of
// the pipes), the pipes are opened at both ends and closed again, over and over, until it ends,
// so that a fault that returns fails the test instead of hanging the suite.
bool export_ends_in_time(pipeline::Runner& r, const fs::path& pipe, Record& result, std::chrono::seconds limit) {
  std::promise<Record> done;
  auto ended = done.get_future();
  std::thread t([&] {
    try {
      done.set_value(r.export_(false));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  const bool in_time = ended.wait_for(limit) == std::future_status::ready;
  if (!in_time) {
    const auto old = std::signal(SIGPIPE, SIG_IGN);  // a write after the far end closed fails instead
    while (ended.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
    std::signal(SIGPIPE, old);
  }
  t.join();
  result = ended.get();
  return in_time;
}

// The paths whose bytes differ between two trees, or that only one of them holds.
std::vector<std::string> differing(const Files& a, const Files& b) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : a)
    if (!b.contains(path) || b.at(path) != bytes) out.push_back(path);
  for (const auto& [path, bytes] : b)
    if (!a.contains(path)) out.push_back(path);
  return out;
}

// The file of stock(2) that a format keeps (NinjaTrader 8's own, not its DAILY copy; MetaStock's
// data file as the folder's index lists it).
fs::path file_of(pipeline::Runner& r, std::string_view fmt_key) {
  const fs::path root = r.p.export_dir(fmt_key);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path& p = entry.path();
    if (fmt_key == "metastock" && p.filename() == "MASTER") {
      for (const auto& e : exporters::metastock::read_folder_entries(p.parent_path()))
        if (e.sym == stock(2)) return exporters::metastock::_data_path(p.parent_path(), e.fno);
    } else if (fmt_key != "metastock" && entry.is_regular_file() && p.filename().string().starts_with(stock(2) + ".") &&
               p.parent_path().filename() != exporters::nt8::DAILY && p.parent_path().filename() != "REIMPORT") {
      return p;
    }
  }
  throw std::out_of_range(fmt::format("no {} file of {}", fmt_key, stock(2)));
}

// A named pipe in place of a stock's file, in every format: the export never opens it (an open
// or a read of it would wait for a writer for good) and ends with an error that names it and
// says what to do, the stock is counted as refused (neither updated nor rewritten), left out in
// that format and written in the others, every other stock is written, and the pipe stays. Once
// it is gone, the next export writes what was missing.
TEST_F(ExportRunTest, APipeInAStocksPlaceIsNamedAndLeftAloneAndTheOthersAreWritten) {
  for (const char* fmt_key : {"csv", "amibroker", "corvtool", "nt8", "metastock"}) {
    SCOPED_TRACE(fmt_key);
    TearDown();
    SetUp();
    auto r = first_runs(4);
    r->export_(false);
    const fs::path pipe = file_of(*r, fmt_key);
    fs::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    save_day(*r, 12, 4);
    LogLines log;
    Record result;
    ASSERT_TRUE(export_ends_in_time(*r, pipe, result, std::chrono::seconds(20))) << "the export waited on the pipe";
    EXPECT_EQ(result.value("not_written", 0), 1) << result.dump();
    EXPECT_EQ(result.value("refused", 0), 1) << result.dump();
    EXPECT_TRUE(logged(log, "INFO NSE export: 4 stocks, 3 updated with new bars only, 0 rewritten in full, 1 with a "
                            "file refused (see below)"));
    EXPECT_TRUE(logged(log, fmt::format("ERROR NSE: {} could not be written: it is a named pipe, not a file; remove "
                                        "it; the next run writes the file",
                                        fs::relative(pipe, settings.data_dir).generic_string())));
    EXPECT_FALSE(logged(log, "file(s) could not be written")) << "the pipe is not among files written next run";
    EXPECT_TRUE(fs::is_fifo(pipe));
    // Every other format as a fresh export writes it, and in this one every other stock's file.
    const std::string fmt_dir = fs::relative(r->p.export_dir(fmt_key), r->p.export_root()).generic_string() + "/";
    Files now = exported(*r);
    const Files fresh = fresh_export(r);
    for (const auto& [path, bytes] : fresh) {
      if (!path.starts_with(fmt_dir) || fs::path(path).filename().string().starts_with(stock(3) + ".")) {
        EXPECT_TRUE(now[path] == bytes) << path;
      }
    }
    if (std::string_view(fmt_key) == "metastock") {
      for (const auto& e : exporters::metastock::read_folder_entries(pipe.parent_path())) {
        if (e.sym == stock(2)) continue;
        const auto tail = exporters::metastock::metastock_tail(exporters::metastock::_data_path(pipe.parent_path(), e.fno), 1);
        EXPECT_EQ(tail.size() == 1 ? tail[0].date : 0, DAYS[12]) << e.sym;
      }
    }
    fs::remove(pipe);
    const auto next = r->export_(false);
    EXPECT_FALSE(next.contains("not_written")) << next.dump();
    fs::remove_all(dir / "fresh");
    Files after = exported(*r);
    // A NinjaTrader 8 file not written is written whole with its REIMPORT copy, as after any refusal.
    if (std::string_view(fmt_key) == "nt8") {
      EXPECT_EQ(reimported(after), std::set<std::string>{stock(2)});
      std::erase_if(after, [](const auto& kv) { return kv.first.find("REIMPORT") != std::string::npos; });
    }
    EXPECT_EQ(differing(after, fresh_export(r)), std::vector<std::string>{});
  }
}

// A watchlist and a stock whose file names are 250 bytes long are written in every format
// whose name fits; a file name longer than the file system allows (the watchlist's NinjaTrader
// 8 list) is an error that names it, the export is not complete, and every other file is
// written.
TEST_F(ExportRunTest, LongNamesAreWrittenAndNamesTooLongAreErrors) {
  tick({"csv", "nt8"});
  auto r = first_runs(3);
  const std::string list(246, 'W'), long_sym(246, 'L');
  save(*r, DAYS[0], {bar(long_sym, 0, 50)});
  save(*r, DAYS[1], {bar(long_sym, 1, 51)});
  r->store->save_watchlist(list, {stock(0), long_sym});
  LogLines log;
  const auto result = r->export_(false);
  const fs::path lists = r->p.watchlist_dir("Lists");
  EXPECT_EQ(read_file(lists / (list + ".txt")), long_sym + "\r\n" + stock(0) + "\r\n");
  EXPECT_TRUE(fs::exists(ascii::csv_path(r->p.export_dir("csv"), long_sym)));
  EXPECT_EQ(ascii::csv_path(r->p.export_dir("csv"), long_sym).filename().string().size(), 250u);
  EXPECT_EQ(result.value("not_written", 0), 1) << result.dump();
  EXPECT_TRUE(logged(log, "ERROR NSE: 1 list file(s) could not be written: the name is longer than the file system "
                          "allows (first: NinjaTrader 8 DAILY set and lists (exports/NSE/Watchlists/NinjaTrader8/" +
                              list + "-NT8-Symbol-Import-List.txt))"));
  // The NinjaTrader 8 files after that list are written all the same.
  EXPECT_TRUE(fs::exists(r->p.export_dir("nt8") / "Symbol-Mapping.txt"));
  EXPECT_TRUE(fs::exists(r->p.export_dir("nt8") / "README_NT8.txt"));
}

}  // namespace
}  // namespace kestrix::testing
