// A whole export, run after run: appending the new day, rewriting a stock whose past changed,
// the writer pool against direct writes, an interrupted export, a locked file, Stop, and an
// error that must leave nothing of the closing behind.
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/util/fs.hpp"
#include "export/export_run_fixture.hpp"
#include "support/fault_disk.hpp"

namespace kestrix::testing {
namespace {

using namespace export_runs;

TEST_F(ExportRunTest, NewDayIsAppendedAndEqualsAFreshExport) {
  for (auto [n_stocks, workers] : {std::pair{3, 8}, {51, 8}, {51, 1}}) {
    SCOPED_TRACE(fmt::format("{} stocks, {} workers", n_stocks, workers));
    TearDown();
    SetUp();
    settings.export_workers = workers;
    auto r = first_runs(n_stocks);
    EXPECT_EQ(r->export_(false)["symbols"], n_stocks);
    save_day(*r, 12, n_stocks);
    LogLines log;
    const auto result = r->export_(false);
    EXPECT_TRUE(logged(log, fmt::format("NSE export: {0} stocks, {0} updated with new bars only, 0 rewritten in full",
                                         n_stocks)));
    EXPECT_EQ(result["locked"], Record::array());
    EXPECT_EQ(result["changed"], Record::array());

    const std::string token = read_file(r->p.review_dir / "export_token.txt");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    EXPECT_EQ(r->store->get_meta("export_clean"), token);
    EXPECT_EQ(r->store->get_meta("notes_ready"), "1");
    EXPECT_EQ(r->store->get_meta("display_map").value_or("").substr(0, 20), R"({"S000": "S000", "S0)");

    const Files appended = exported(*r);
    EXPECT_FALSE(file(appended, "/S000.csv").empty());
    EXPECT_EQ(appended, fresh_export(r));
    EXPECT_EQ(r->export_(false)["skipped"], true);
  }
}

// Counts the openings for reading of one file.
struct ReadCount : FaultDisk {
  explicit ReadCount(fs::path f) : file(std::move(f)) {}
  int open(const Path& path, int flags, mode_t mode = 0, const Path& shown = {}) override {
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) == 0 && path == file) ++reads;
    return FaultDisk::open(path, flags, mode, shown);
  }
  const fs::path file;
  std::atomic<int> reads{0};
};

TEST_F(ExportRunTest, InterruptedExportAppendsNothingTwice) {
  auto r = first_runs(3);
  r->export_(false);
  const auto states = r->store->export_states();
  save_day(*r, 12, 3);
  r->export_(false);
  const Files after = exported(*r);
  const auto notes = r->store->notes_all({"S000", "S001", "S002"});
  ASSERT_FALSE(notes.empty());

  // A run killed after its appends: its states never stored, its token never drawn.
  std::vector<store::ExportStateRow> rows;
  for (const auto& [key, st] : states) rows.push_back({key, st.sig, st.last_date});
  r->store->save_export_states(rows, true);
  r->store->set_meta("export_clean", "0");
  LogLines log;
  {
    // The end of each file the append extends is read once, its last day kept for the write.
    ReadCount disk(ascii::csv_path(r->p.export_dir("csv"), "S000"));
    r->export_(true);
    EXPECT_EQ(disk.reads, 1);
  }
  EXPECT_TRUE(logged(log, "NSE export: 3 stocks, 3 updated with new bars only"));
  EXPECT_EQ(exported(*r), after);
  EXPECT_EQ(r->store->notes_all({"S000", "S001", "S002"}), notes);
}

TEST_F(ExportRunTest, LockedTextFileSkipsTheStockUntilItCanBeWritten) {
  auto r = first_runs(3);
  const fs::path held = ascii::csv_path(r->p.export_dir("csv"), "S001");
  std::optional<kestrix::testing::FaultDisk> disk(std::in_place);
  disk->fault = [&](std::string_view op, const fs::path& p) { return op == "open" && p == held ? EBUSY : 0; };
  LogLines log;
  const auto result = r->export_(false);
  disk.reset();
  EXPECT_TRUE(logged(log, "Could not write S001"));
  EXPECT_TRUE(log.with("ERROR").empty());  // a file held open is a warning, not an error
  EXPECT_EQ(result["locked"], Record::array({"S001"}));
  EXPECT_FALSE(result.contains("not_written"));
  EXPECT_TRUE(fs::exists(ascii::amibroker_path(r->p.export_dir("amibroker"), "S001")));  // its other files are written
  const auto state = r->store->export_states().at("S001");
  EXPECT_EQ(state.last_date, 0);
  const auto unwritten = pipeline::parse_unwritten(state.sig);
  ASSERT_TRUE(unwritten);
  EXPECT_FALSE(unwritten->nt8);
  EXPECT_EQ(r->store->get_meta("export_inputs"), "");
  EXPECT_EQ(r->store->get_meta("export_clean"), "0");
  EXPECT_FALSE(fs::exists(r->p.review_dir / "export_token.txt"));
  const std::string warning = result["warnings"].back();
  EXPECT_EQ(warning,
            "1 text file(s) were open in another program and were skipped (will be written on the next run): S001");

  LogLines again;
  const auto next = r->export_(false);
  EXPECT_EQ(next["locked"], Record::array());
  EXPECT_EQ(next["changed"], Record::array());
  EXPECT_TRUE(logged(again, "NSE export: 3 stocks, 0 updated with new bars only, 1 rewritten in full, 2 unchanged"));
  // Its NinjaTrader 8 file was written, so it needs no REIMPORT copy.
  EXPECT_EQ(exported(*r), fresh_export(r));
}

TEST_F(ExportRunTest, NewSplitRewritesThatStockWithAReimportCopy) {
  auto r = first_runs(3);
  r->export_(false);
  r->store->add_corp_actions({{stock(2), 20240110, "split", 0.2, "Split 1:5"}});
  LogLines log;
  const auto result = r->export_(false);
  EXPECT_EQ(result["changed"], Record::array({"S002"}));
  EXPECT_TRUE(logged(log, "NSE export: 3 stocks, 0 updated with new bars only, 1 rewritten in full, 2 unchanged"));
  bool reimport = false;
  for (const auto& [path, bytes] : exported(*r)) reimport |= path.find("REIMPORT") != std::string::npos && path.find("S002") != std::string::npos;
  EXPECT_TRUE(reimport);
  const Files now = exported(*r);
  EXPECT_EQ(file(now, "/S002.csv"), file(fresh_export(r), "/S002.csv"));
}

// An evening on a full disk: the stock rewritten whole for its new split keeps every old file
// byte for byte, the appends the disk refuses are cut back and never tried again whole in the
// same run, and the next export with room writes what was missing.
TEST_F(ExportRunTest, OnAFullDiskASplitStockKeepsItsOldFilesAndARefusedAppendIsNotRewrittenWhole) {
  tick({"nt8", "csv", "amibroker", "corvtool"});
  auto r = first_runs(3);
  r->export_(false);
  const Files before = exported(*r);
  save_day(*r, 12, 3);
  r->store->add_corp_actions({{stock(2), 20240110, "split", 0.2, "Split 1:5"}});
  std::mutex mu;
  std::map<fs::path, int> asked;  // GUARDED_BY(mu)
  std::optional<kestrix::testing::FaultDisk> disk(std::in_place);
  disk->room = [&](const fs::path& p, std::size_t) {
    std::lock_guard lock(mu);
    ++asked[p];
    return std::size_t{0};
  };
  const auto result = r->export_(false);
  disk.reset();
  EXPECT_GT(result.value("not_written", 0), 0);
  EXPECT_EQ(result["changed"], Record::array({"S002"}));
  for (const auto& [path, n] : asked) EXPECT_EQ(n, 1) << path << " was written again after a refusal";
  const Files after = exported(*r);
  for (const auto& [path, bytes] : before) {
    ASSERT_TRUE(after.contains(path)) << path << " is gone";
    EXPECT_EQ(after.at(path), bytes) << path;
  }
  for (const auto& [path, bytes] : after) EXPECT_TRUE(before.contains(path)) << path << " is new";

  const auto again = r->export_(false);
  EXPECT_FALSE(again.contains("not_written"));
  Files now = exported(*r);
  std::erase_if(now, [](const auto& kv) { return kv.first.find("REIMPORT") != std::string::npos; });
  Files fresh = fresh_export(r);
  std::erase_if(fresh, [](const auto& kv) { return kv.first.find("REIMPORT") != std::string::npos; });
  EXPECT_EQ(now, fresh);
}

// The temporary files that a killed export left beside the text files it was writing whole go
// with the next export, in every text folder, and so does the one of a killed write of the
// manual file in the data folder; a file of the user's own that merely looks alike stays.
TEST_F(ExportRunTest, KilledExportsTemporariesBesideTheTextFilesGoWithTheNextExport) {
  tick({"nt8", "csv"});
  auto r = first_runs(2);
  r->export_(false);
  const pid_t child = testing::gone_process_id();  // a writer that is surely gone
  ASSERT_GT(child, 0);
  const std::string gone = ".tmp." + std::to_string(child) + ".3.1a2b3c4d";
  const fs::path csv = r->p.export_dir("csv"), nt8 = r->p.export_dir("nt8");
  const std::vector<fs::path> left = {csv / (".S000.csv" + gone), nt8 / "DAILY" / (".S001.Last.txt" + gone),
                                      r->p.watchlist_dir("Lists") / (".LIST.txt" + gone),
                                      r->p.manual_actions_path.parent_path() /
                                          ("." + r->p.manual_actions_path.filename().string() + gone)};
  const fs::path own = csv / ".notes.tmp.keep";
  for (const auto& p : left) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "half";
  }
  std::ofstream(own) << "mine";
  save_day(*r, 12, 2);
  r->export_(false);
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(own));
}

TEST_F(ExportRunTest, BarsStoredBelowTheEndOfTheFilesRewriteTheirStocksWithAReimportCopy) {
  auto r = make_runner();
  for (std::size_t n = 1; n < 12; ++n)
    if (n != 3) save_day(*r, n, 3);
  r->export_(false);
  // An earlier start date brings S000's first day; S001's bar of a day that failed comes late.
  save(*r, DAYS[0], {bar(stock(0), 0, 99)});
  save(*r, DAYS[3], {bar(stock(1), 0, 98)});
  save_day(*r, 12, 3);
  ASSERT_EQ(r->store->late_bars().size(), 2u);

  auto stop = std::make_shared<util::Event>();
  r.reset();
  r = make_runner("NSE", [&](const std::string& m, int, int) {
    if (m.starts_with("Exporting")) stop->set();
  }, stop);
  r->export_(false);
  EXPECT_EQ(r->store->late_bars().size(), 2u) << "a stopped export keeps the record";

  r.reset();
  r = make_runner();
  LogLines log;
  const auto result = r->export_(false);
  EXPECT_TRUE(logged(log, "NSE: 2 stock(s) rewritten in full: bars were added at or before the last day of their "
                          "files"));
  EXPECT_TRUE(logged(log, "NSE export: 3 stocks, 1 updated with new bars only, 2 rewritten in full"));
  // Days added, no split or bonus: told apart, though both files' past changed.
  EXPECT_EQ(result["changed"], Record::array());
  EXPECT_EQ(result["days_added"], Record::array({"S000", "S001"}));
  const std::string review = util::read_file(r->p.review_dir / "history_changed_since_last_export.txt");
  EXPECT_NE(review.find("S000"), std::string::npos) << review;
  EXPECT_NE(review.find("S001"), std::string::npos) << review;
  EXPECT_TRUE(r->store->late_bars().empty());
  Files now = exported(*r);
  std::set<std::string> reimport;
  for (const auto& [path, bytes] : now)
    if (path.find("REIMPORT/") != std::string::npos && path.ends_with(".Last.txt"))
      reimport.insert(fs::path(path).stem().stem().string());
  EXPECT_EQ(reimport, (std::set<std::string>{"S000", "S001"}));
  std::erase_if(now, [](const auto& kv) { return kv.first.find("REIMPORT") != std::string::npos; });
  EXPECT_EQ(now, fresh_export(r));
  EXPECT_EQ(r->export_(false)["skipped"], true);
}

TEST_F(ExportRunTest, NewDaysStoredNewestFirstAreStillAppended) {
  auto r = first_runs(3, 10);
  r->export_(false);
  save_day(*r, 11, 3);  // the download stores the newest day first
  save_day(*r, 10, 3);
  ASSERT_EQ(r->store->late_bars().size(), 3u);
  LogLines log;
  r->export_(false);
  EXPECT_TRUE(logged(log, "NSE export: 3 stocks, 3 updated with new bars only, 0 rewritten in full"));
  EXPECT_TRUE(r->store->late_bars().empty());
  EXPECT_EQ(exported(*r), fresh_export(r));
}

TEST_F(ExportRunTest, AnEarlierStartDateAndADayFetchedLateReachEveryFormatAtTheNextUpdate) {
  // The fake clock's evening is Monday 8 July 2024: the days up to Friday 5 July are due.
  settings.indices = false;
  fx->serve("/api/corporates-corporateActions", FakeResponse::json("[]"));
  fx->serve("/nsearchives/content/equities/symbolchange.csv", FakeResponse::ok("SYMBOL,OLD,NEW,DATE\n"));
  const std::int64_t failed = 20240626;
  for (auto d : weekdays(20240610, 20240705)) fx->serve_nse_day(d, rows(static_cast<double>(d % 1000)));
  for (const auto& path : {FakeExchange::nse_old_path(failed), FakeExchange::nse_udiff_path(failed)})
    fx->serve(path, FakeResponse::with_status(500));
  settings.start_date = "2024-06-17";
  auto r = make_runner();
  r->run_all();
  ASSERT_EQ(r->store->day_status()[failed], "error");
  ASSERT_EQ(r->store->first_ok_day(), 20240617);
  const Files first = exported(*r);

  fx->serve_nse_day(failed, rows(static_cast<double>(failed % 1000)));
  settings.start_date = "2024-06-10";
  r.reset();
  r = make_runner();
  LogLines log;
  const auto result = r->run_all();
  EXPECT_EQ(result["new_days"], 6);
  EXPECT_TRUE(logged(log, "NSE: 2 stock(s) rewritten in full: bars were added at or before the last day of their "
                          "files"));
  Files now = exported(*r);
  std::erase_if(now, [](const auto& kv) { return kv.first.find("REIMPORT") != std::string::npos; });
  EXPECT_NE(now, first);
  // Every format of both stocks holds every day: the files are those of a fresh export.
  for (const auto& f : {"csv", "amibroker", "corvtool", "nt8", "metastock"}) {
    const std::string folder = fs::relative(r->p.export_dir(f), r->p.export_root()).string() + "/";
    EXPECT_TRUE(std::any_of(now.begin(), now.end(), [&](const auto& kv) { return kv.first.starts_with(folder); }))
        << folder;
  }
  EXPECT_EQ(now, fresh_export(r));
}

TEST_F(ExportRunTest, StopAfterTheFirstStockKeepsWhatWasNotReached) {
  auto stop = std::make_shared<util::Event>();
  ProgressLog progress;
  auto r = first_runs(3);
  r->export_(false);
  const auto inputs = r->store->get_meta("export_inputs");
  const auto display = r->store->get_meta("display_map");
  const auto before = r->store->export_states();
  const std::size_t ms_files = snapshot(r->p.export_dir("metastock")).size();
  save_day(*r, 12, 3);
  r.reset();

  auto cb = progress.callback();
  r = make_runner("NSE", [&](const std::string& m, int i, int n) {
    cb(m, i, n);
    if (m.starts_with("Exporting")) stop->set();
  }, stop);
  const auto result = r->export_(false);
  EXPECT_EQ(result["symbols"], 1);
  EXPECT_EQ(result["quality"], Record::object());
  EXPECT_EQ(snapshot(r->p.export_dir("metastock")).size(), ms_files);
  const auto states = r->store->export_states();
  EXPECT_EQ(states.at("S000").last_date, DAYS[12]);
  EXPECT_EQ(states.at("S001"), before.at("S001"));
  EXPECT_TRUE(r->store->get_meta("export_fp"));
  EXPECT_EQ(r->store->get_meta("export_inputs"), inputs);
  EXPECT_EQ(r->store->get_meta("display_map"), display);
  EXPECT_EQ(r->store->get_meta("export_clean"), "0");
  const auto calls = progress.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().message, "Export finished");
  EXPECT_EQ(calls.back().i, 3);
  EXPECT_EQ(calls.back().n, 3);
}

TEST_F(ExportRunTest, WriterErrorEndsTheExportWithNothingOfTheClosingStored) {
  for (int n_stocks : {3, 51}) {
    SCOPED_TRACE(n_stocks);
    TearDown();
    SetUp();
    tick({"csv", "corvtool"});
    settings.corvtool.delimiter = ";;";
    auto r = first_runs(n_stocks);
    EXPECT_THROW(r->export_(false), std::invalid_argument);
    EXPECT_TRUE(r->store->export_states().empty());
    for (auto key : {"export_fp", "export_inputs", "display_map"}) EXPECT_FALSE(r->store->get_meta(key)) << key;
    EXPECT_EQ(r->store->get_meta("export_clean"), "0");
    EXPECT_FALSE(fs::exists(r->p.review_dir / "export_token.txt"));
  }
}

// The start date moved back: the days before the first exported one go to the front of every
// file, which appending never reaches, so each stock is rewritten; the export after that appends again.
TEST_F(ExportRunTest, DaysAddedBeforeTheFirstExportedDayRewriteEveryStock) {
  auto r = make_runner();
  for (std::size_t n = 3; n < 11; ++n) save_day(*r, n, 3);
  r->export_(false);
  for (std::size_t n = 0; n < 3; ++n) save_day(*r, n, 3);
  LogLines log;
  r->export_(false);
  EXPECT_TRUE(logged(log, "NSE: 3 stock(s) rewritten in full: bars were added at or before the last day of their files"));
  EXPECT_TRUE(logged(log, "NSE export: 3 stocks, 0 updated with new bars only, 3 rewritten in full"));

  save_day(*r, 11, 3);
  LogLines next;
  r->export_(false);
  EXPECT_TRUE(logged(next, "NSE export: 3 stocks, 3 updated with new bars only, 0 rewritten in full"));
  // The rewritten stocks keep their REIMPORT copies for NinjaTrader 8; the rest is a fresh export.
  auto now = exported(*r);
  std::erase_if(now, [](const auto& kv) { return kv.first.find("REIMPORT") != std::string::npos; });
  EXPECT_EQ(now, fresh_export(r));
}

}  // namespace
}  // namespace kestrix::testing
