// The preparation of the per-stock loop (export token, cut-off day, recent bars, writer pool),
// the text writes with their append guard, and the per-stock span, name and signature.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <tuple>
#include <vector>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/platform/machine.hpp"
#include "export/export_fixture.hpp"
#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::testing {
namespace {

namespace fs = std::filesystem;
namespace ascii = exporters::ascii;
using pipeline::ExportRun;
using pipeline::TextEnds;
using pipeline::TextWrites;
using pipeline::ALL_TEXT;

// Builds bars in which just the days differ: the four prices are 10 and the volume is 7
// throughout. The tests can then tell by the dates alone which bars were written.
bars::Bars make(std::vector<std::int64_t> days) {
  std::vector<double> px(days.size(), 10.0);
  std::vector<std::int64_t> vol(days.size(), 7);
  return {days, px, px, px, px, vol};
}

class ExportWriteTest : public ExportTest {
 protected:
  // An export of n stocks S000.. with the given text formats, each in dir/<fmt>.
  void setup(ExportRun& e, std::vector<std::string> fmts, int n = 3) {
    // The argument is moved into text_fmts and copied from there to fmts, so the loop below has to
    // read e.fmts; the argument itself is used up.
    e.fmts = e.text_fmts = std::move(fmts);
    for (const auto& f : e.fmts) {
      e.dirs.set(f, dir / f);
      fs::create_directories(dir / f);
    }
    for (int i = 0; i < n; ++i) {
      // Three digits with leading zeros keep the names in number order when they are sorted as
      // text, from S000 to S059 for 60 stocks.
      const std::string k = fmt::format("S{:03}", i);
      e.symbols.push_back(k);
      e.display.set(k, k);
    }
  }
};

TEST_F(ExportWriteTest, TokenIsARandomVersion4Uuid) {
  // The token is 32 hex digits without dashes. The 13th must be 4, the version, and the 17th one
  // of 8, 9, a or b, the variant: 12 + 1 + 3 + 1 + 15 digits.
  const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string t = pipeline::new_export_token();
    EXPECT_TRUE(std::regex_match(t, form)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// _export_prepare compares the token in the store with the one in the review folder. When they
// agree, the last export ended properly and its files are as it left them, so e.clean is set.
TEST_F(ExportWriteTest, TokenDecidesCleanAndIsInvalidatedAtOnce) {
  auto r = make_runner();
  const fs::path token = r->p.review_dir / "export_token.txt";
  struct Case {
    const char* what;
    const char* meta;  // null: absent
    const char* file;  // null: no file
    bool clean;
  };
  // The second case has a space and a line end around the token, so the file's text is trimmed
  // before the comparison. Equal texts are not enough: 0 is the mark of an export under way, and
  // an empty or non-ASCII value does not count as a token even when both sides hold it.
  const Case cases[] = {
      {"first export", nullptr, nullptr, false},
      {"same token", "0123456789abcdef0123456789abcdef", " 0123456789abcdef0123456789abcdef\r\n", true},
      {"edited file", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdee", false},
      {"file gone", "0123456789abcdef0123456789abcdef", nullptr, false},
      {"stopped export", "0", "0", false},
      {"empty meta", "", "", false},
      {"not ASCII", "\xc3\xa9", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    // The cases share one review folder, so the file of the case before has to go first.
    fs::remove(token);
    if (c.file) {
      fs::create_directories(token.parent_path());
      std::ofstream(token, std::ios::binary) << c.file;
    }
    // The cases also share one store, and each prepare leaves 0 in it. A null therefore means an
    // absent entry in the first case alone, which has to stay first.
    if (c.meta) r->store->set_meta("export_clean", c.meta);
    ExportRun e;
    r->_export_prepare(e);
    EXPECT_EQ(e.clean, c.clean) << c.what;
    EXPECT_EQ(e.token_file, token);
    // The mark is set during preparation, whatever the outcome was. An export that stops after
    // this point leaves no matching token, so the next one does not take the files for finished.
    EXPECT_EQ(r->store->get_meta("export_clean"), "0") << c.what;
  }
}

TEST_F(ExportWriteTest, CutoffNotesAndRecentBars) {
  auto r = make_runner();
  const auto days = weekdays(20240101, 20240116);  // 12 weekdays
  // Nine saved days are one short of the ten needed, so the first prepare gives 0 as the cut-off.
  for (std::size_t i = 0; i < 9; ++i) save(*r, days[i], {bar("ABC", 0)});
  {
    ExportRun e;
    r->_export_prepare(e);
    EXPECT_EQ(e.cutoff, 0);  // fewer than 10 days
  }
  for (std::size_t i = 9; i < days.size(); ++i) save(*r, days[i], {bar("ABC", 0)});
  r->store->set_meta("notes_ready", "1");
  struct Case {
    bool full;
    bool with_states;
    bool notes_ready;
    bool recent;
  };
  // Recent bars are read in the last case, where the export is not full and a stock has a stored
  // state; lacking either condition gives a null pointer. A full export also leaves notes_ready
  // false, though the store holds 1 throughout.
  for (const auto& c : {Case{true, true, false, false}, Case{false, false, true, false}, Case{false, true, true, true}}) {
    ExportRun e;
    e.full = c.full;
    if (c.with_states) e.states["ABC"] = {"sig", days[10]};
    r->_export_prepare(e);
    r->_export_recent(e);
    // The twelve weekdays run from 1 to 16 January 2024, and the tenth from the end has index 12 -
    // 10 = 2, which is 3 January.
    EXPECT_EQ(e.cutoff, days[2]);  // the 10th most recent of 12
    EXPECT_EQ(e.notes_ready, c.notes_ready);
    ASSERT_EQ(e.recent_all != nullptr, c.recent);
    if (c.recent) {
      // Prepare has to run before _export_recent, since the recent bars start at the cut-off it
      // found.
      EXPECT_EQ(e.recent_all->since(), days[2]);
    }
  }
}

// The limit lies between 50 and 51 stocks: 50 are written directly, even with 8 workers set. A
// setting of 0 or below is raised to 1, which also means no pool.
TEST_F(ExportWriteTest, PoolOnlyForMoreThanFiftyStocksAndMoreThanOneWorker) {
  struct Case {
    int workers, stocks;
    bool pooled;
    int threads;
  };
  for (const auto& c : {Case{8, 50, false, 8}, Case{8, 51, true, 8}, Case{1, 500, false, 1}, Case{0, 500, false, 1},
                        Case{-3, 500, false, 1}}) {
    settings.export_workers = c.workers;
    ExportRun e;
    setup(e, {"csv"}, c.stocks);
    // The writer decides on a pool when it is built, so the stocks and the worker setting must be
    // in place by then.
    TextWrites w(e, settings, "NSE");
    EXPECT_EQ(w.pooled(), c.pooled) << c.workers << " " << c.stocks;
    EXPECT_EQ(w.workers(), c.threads);
  }
}

// The readers follow the cores this process may run on (its CPU affinity, as a container or
// taskset gives it), not those the machine has; none without a pool of writers.
TEST_F(ExportWriteTest, ReadersTakeALittleOverHalfTheCoresTheProcessMayRunOn) {
  // Keeps the mask the test started with, both to choose cores from and to put back at the end.
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  // The allowed cores need not be numbered from 0 without gaps, so the cases take the first few of
  // this list instead of assuming core numbers.
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  struct Case {
    int cores, workers;
    std::size_t stocks;
    int readers;
  };
  // 4 cores give 3 readers, 8 give 5 and 15 give 9, while a single core still gets 2. The last two
  // cases have no pool of writers, one for having just 50 stocks and the other for its single
  // worker, so they get 0.
  for (const Case& c : {Case{1, 8, 500, 2}, Case{2, 8, 500, 2}, Case{4, 8, 500, 3}, Case{8, 8, 500, 5},
                        Case{15, 8, 500, 9}, Case{2, 8, 50, 0}, Case{4, 1, 500, 0}}) {
    // A case that asks for more cores than the process has cannot be set up and is passed over.
    if (c.cores > static_cast<int>(cpus.size())) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int k = 0; k < c.cores; ++k) CPU_SET(cpus[static_cast<std::size_t>(k)], &some);
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    settings.export_workers = c.workers;
    EXPECT_EQ(platform::usable_cores(), c.cores);
    EXPECT_EQ(pipeline::reader_threads(settings, c.stocks), c.readers) << c.cores << " cores";
  }
  // The mask outlives the test, so later tests in this process would otherwise run with the few
  // cores of the last case.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// Reading ahead hands out, in the export's order, what the export's thread would read and check
// itself; a stock it was not given, or one passed over, is the caller's to read.
TEST_F(ExportWriteTest, ReadAheadHandsOutCheckedHistoriesInOrder) {
  auto r = make_runner();
  const auto days = weekdays(20240101, 20240112);
  for (std::size_t i = 0; i < days.size(); ++i)
    save(*r, days[i], {bar("A", 0, 100 + static_cast<double>(i)), bar("B", 0, 50), bar("C", 0, 20)});
  using pipeline::ReadAhead;
  const auto piece = [](std::string sym) { return std::vector<corpactions::SymbolPiece>{{sym, 0, corpactions::OPEN_END}}; };
  // The factor takes effect on the seventh day, so A's first close of 100 becomes 100 x 0.5 = 50,
  // while bars from that day on keep their price.
  const corpactions::ExDateFactors halve{{days[6], 0.5}};
  // The number in front is the stock's place in the export. The gaps at 1, 4 and 6 stand for
  // stocks the reader was not given. A comes twice, with and without the event, to show that
  // events belong to a job and not to a symbol.
  std::vector<ReadAhead::Job> jobs = {{0, piece("A"), halve}, {2, piece("C"), {}}, {3, piece("NONE"), {}},
                                      {5, piece("B"), {}}, {7, piece("A"), {}}};
  // The expected result is worked out here as the export's own thread would do it, from the same
  // store, pieces and events.
  const auto want = [&](const ReadAhead::Job& j) {
    return pipeline::checked_history(r->store->bars_for(j.pieces, settings.series), j.events);
  };
  // One reader and three must give the same answers, as histories are handed out by place and not
  // by which reader is done first.
  for (int threads : {1, 3}) {
    ReadAhead ahead(r->store->path(), settings.series, jobs, threads, "NSE");
    pipeline::CheckedHistory got;
    ASSERT_TRUE(ahead.take(0, got));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.c.to_vector(), want(jobs[0])->first.c.to_vector());
    EXPECT_EQ(got->first.c[0], 50);  // halved before the ex-date
    // False means this place is not a job. Asking must not use up the job waiting at place 2,
    // which is taken next.
    EXPECT_FALSE(ahead.take(1, got));
    ASSERT_TRUE(ahead.take(2, got));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.c.to_vector(), want(jobs[1])->first.c.to_vector());
    EXPECT_EQ(got->second.size(), want(jobs[1])->second.size());
    ASSERT_TRUE(ahead.take(3, got));
    // The two answers mean different things: take returned true because the job was handled, and
    // the history is empty because the store has no bars for NONE. The caller need not read that
    // stock again.
    EXPECT_FALSE(got);  // nothing stored
    // Asking for 7 discards the job at 5, so a stock the export decides to skip does not hold up
    // the ones after it.
    ASSERT_TRUE(ahead.take(7, got));  // 5 passed over
    EXPECT_EQ(got->first.c.to_vector(), want(jobs[4])->first.c.to_vector());
    EXPECT_FALSE(ahead.take(8, got));
  }
  // Stopped before anything was taken: the readers end.
  { ReadAhead ahead(r->store->path(), settings.series, jobs, 2, "NSE"); }
  // A reader's error comes out of take.
  const fs::path other = dir / "other.sqlite";
  { store::Store blank(other); }
  {
    ::sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    // The file stays a database that can be opened, but reading bars from it fails. The error thus
    // arises inside a reader and not while the store is being opened.
    sqlite3_exec(db, "DROP TABLE bars", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ReadAhead broken(other, settings.series, jobs, 2, "NSE");
  pipeline::CheckedHistory got;
  EXPECT_THROW(broken.take(0, got), store::StoreError);
  // A missing file is noticed while ReadAhead is being built, before a take is asked for.
  EXPECT_THROW(ReadAhead(dir / "missing.sqlite", settings.series, jobs, 2, "NSE"), store::StoreError);
}

// After an export that did not end properly, a file may already hold days that are about to be
// appended. newer drops the bars up to the last day read from the file, so that they are not
// written twice.
TEST_F(ExportWriteTest, AppendGuardKeepsOnlyBarsAfterTheEndReadAfterAnUncleanEnd) {
  ExportRun e;
  setup(e, {"csv", "amibroker"});
  TextWrites w(e, settings, "NSE");
  const auto part = make({20240104, 20240105, 20240108});
  TextEnds ends;
  // Just csv gets an end. AmiBroker has none on purpose, to show that without a known end the bars
  // pass unfiltered.
  ends.set("csv", 20240105);

  // Of 4, 5 and 8 January the bar of the 8th remains, as the end day itself is already in the
  // file.
  EXPECT_EQ(w.newer("csv", part, true, ends).d.size(), 1u);        // after 2024-01-05
  EXPECT_EQ(w.newer("csv", part, false, ends).d.size(), 3u);       // a whole write
  EXPECT_EQ(w.newer("amibroker", part, true, ends).d.size(), 3u);  // no day at its end
  e.clean = true;
  EXPECT_EQ(w.newer("csv", part, true, ends).d.size(), 3u);  // the end is not asked

  // An interrupted run wrote the CSV file but not the AmiBroker one: each gets the day once, by
  // the ends read as the export reads them.
  e.clean = false;
  ascii::write_csv(dir / "csv", "S000", make({20240103, 20240104, 20240105}));
  ascii::write_amibroker(dir / "amibroker", "S000", make({20240103, 20240104}));
  TextEnds read;
  // The ends differ by format: the CSV file stops at 5 January and the AmiBroker file at the 4th.
  // One shared end would either repeat a day in the first or leave a gap in the second.
  for (const char* f : {"csv", "amibroker"})
    read.set(f, ascii::file_end(e.path(f, "S000", settings), f, nullptr, 1).last_date());
  const std::string csv_before = read_file(dir / "csv" / "S000.csv");
  // Appends 5 January to both formats. The CSV file must stay the same byte for byte, while the
  // AmiBroker file gains the day. The callback is called for a refused file, which would be a
  // failure here.
  w.write_text("S000", make({20240105}), true, [](auto&&...) { ADD_FAILURE() << "a file refused"; }, ALL_TEXT, read);
  EXPECT_EQ(read_file(dir / "csv" / "S000.csv"), csv_before);
  EXPECT_EQ(ascii::file_end(dir / "amibroker" / "S000.txt", "amibroker", nullptr, 12).dates,
            (std::vector<std::int64_t>{20240103, 20240104, 20240105}));
}

TEST_F(ExportWriteTest, RefusedFilesAreRecordedAndTheStocksOtherFilesWritten) {
  for (int stocks : {3, 60}) {  // directly, then on the pool
    SCOPED_TRACE(stocks);
    std::error_code ec;
    // Files of the round before would make the existence checks below pass or fail for the wrong
    // reason.
    for (auto f : {"csv", "nt8", "amibroker", "corvtool"}) fs::remove_all(dir / f, ec);
    ExportRun e;
    setup(e, {"csv", "amibroker", "corvtool"}, stocks);
    // S001's CSV file is held by another program; S002's CorvTool file is on a read-only disk.
    std::optional<kestrix::testing::FaultDisk> disk(std::in_place);
    // Returns the error number for an operation on a path, with 0 letting it through. Opening is
    // the one step refused, for one file each of S001 and S002.
    disk->fault = [&](std::string_view op, const fs::path& p) {
      if (op != "open") return 0;
      if (p == dir / "csv" / "S001.csv") return EBUSY;
      return p == dir / "corvtool" / "S002.txt" ? EROFS : 0;
    };
    LogLines log;
    {
      TextWrites w(e, settings, "NSE");
      for (const auto& sym : e.symbols) w.submit_write(sym, make({20240104, 20240105}), false);
      // Waits for writes still in the pool. The failures are complete after this call, and the
      // faulty disk may go only then, or a late write would meet the real disk and succeed.
      w.finish();
      disk.reset();
      // A file held by another program counts as locked, and its stock is listed by symbol. The
      // read-only disk appears among the failures but not here, because there is no program to
      // close.
      EXPECT_EQ(w.locked_files(), (std::vector<std::string>{"S001"}));
      ASSERT_EQ(w.failures().size(), 2u);
      // The failures come in the order of the stocks, also when pool threads wrote them.
      const auto& held = w.failures()[0];
      EXPECT_EQ(std::tie(held.sym, held.fmt, held.file, held.held_open),
                std::make_tuple(std::string("S001"), std::string("csv"), dir / "csv" / "S001.csv", true));
      const auto& refused = w.failures()[1];
      EXPECT_EQ(std::tie(refused.sym, refused.fmt, refused.held_open),
                std::make_tuple(std::string("S002"), std::string("corvtool"), false));
      EXPECT_EQ(refused.code, std::errc::read_only_file_system);
    }
    const auto warned = log.with("WARNING Could not write S001: ");
    ASSERT_EQ(warned.size(), 1u);
    if (stocks > 50)  // a writer thread's lines carry the exchange of its name
      for (const auto& entry : log.entries())
        if (entry.message.starts_with("Could not write")) {
          EXPECT_EQ(entry.exch, "NSE");
        }
    // A refusal costs one file: S001 still gets its CorvTool and AmiBroker files, and S002 its CSV
    // file.
    for (const auto& sym : e.symbols) {
      EXPECT_EQ(fs::exists(dir / "csv" / (sym + ".csv")), sym != "S001") << sym;
      EXPECT_EQ(fs::exists(dir / "corvtool" / (sym + ".txt")), sym != "S002") << sym;
      EXPECT_EQ(ascii::file_end(dir / "amibroker" / (sym + ".txt"), "amibroker", nullptr, 12).dates.size(), 2u) << sym;
    }
  }
}

TEST_F(ExportWriteTest, OtherErrorsEndTheExportWithAndWithoutAPool) {
  // A delimiter of two characters is a wrong setting, not a refused file. It must therefore come
  // out as an exception and not be recorded as a failure of one stock.
  settings.corvtool.delimiter = ";;";
  for (int stocks : {3, 60}) {
    SCOPED_TRACE(stocks);
    ExportRun e;
    setup(e, {"csv", "corvtool"}, stocks);
    TextWrites w(e, settings, "NSE");
    // The error may come out of submit_write or, from the pool, out of finish, so both calls stand
    // inside the checked step.
    auto all = [&] {
      for (const auto& sym : e.symbols) w.submit_write(sym, make({20240104}), false);
      w.finish();
    };
    EXPECT_THROW(all(), std::invalid_argument);
    EXPECT_TRUE(w.locked_files().empty());
    EXPECT_NO_THROW(w.finish());  // raised once
    if (stocks > 50) {  // pooled writes go in batches; one stock's error leaves the others' CSV files written
      for (const auto& sym : e.symbols) EXPECT_TRUE(fs::exists(dir / "csv" / (sym + ".csv"))) << sym;
    }
  }
}

TEST_F(ExportWriteTest, SpanNameAndSignature) {
  auto r = make_runner();
  save(*r, 20240104, {bar("ABC", 0, 100, "", "ABC Industries")});
  ExportRun e;
  // The stored days of each symbol: OLD ends on 1 June 2023 and ABC starts on the next day. GONE
  // has no entry, meaning it has no bars.
  e.ranges = {{"OLD", {20200101, 20230601}}, {"ABC", {20230602, 20240104}}};
  e.pieces.set("ABC", {{"GONE", 0, 20200101}, {"OLD", 0, 20230602}, {"ABC", 0, corpactions::OPEN_END}});
  e.pieces.set("X", {{"OLD", 20230601, corpactions::OPEN_END}});
  // The span runs from the earliest to the latest day over the pieces. GONE adds nothing, OLD
  // gives the start 20200101 and ABC the end 20240104.
  EXPECT_EQ(e.span("ABC"), (std::pair<std::int64_t, std::int64_t>{20200101, 20240104}));
  // The piece starts on 20230601, so OLD's range is cut to its last day and both ends of the span
  // are the same.
  EXPECT_EQ(e.span("X"), (std::pair<std::int64_t, std::int64_t>{20230601, 20230601}));

  EXPECT_EQ(e.name_of(*r->store, "ABC"), "ABC Industries");
  save(*r, 20240105, {bar("ABC", 0, 100, "", "Renamed")});
  EXPECT_EQ(e.name_of(*r->store, "ABC"), "ABC Industries");  // asked once per export
  // A stock without a name in the store is given its own symbol.
  EXPECT_EQ(e.name_of(*r->store, "NONAME"), "NONAME");

  const corpactions::ExDateFactors events{{20200101, 0.5}, {20220105, 0.2}, {20240104, 0.5}, {20240105, 0.1}};
  // Only events that can change a bar in the span belong in the signature. One on the first day,
  // 20200101, has no earlier bar to adjust, and one on 20240105 lies after the last. The event on
  // the last day stays, because it adjusts the bars before it.
  const std::string sig = pipeline::export_signature(events, 20200101, 20240104, e.pieces.at("X"), "X");
  EXPECT_EQ(sig, "[[[20220105, 0.2], [20240104, 0.5]], [[\"OLD\", 20230601, 99999999]], \"X\"]");
  // With events, span and pieces alike, another symbol alone must give another signature.
  EXPECT_NE(pipeline::export_signature({}, 0, 0, {}, "X"), pipeline::export_signature({}, 0, 0, {}, "Y"));
}

}  // namespace
}  // namespace kestrix::testing
