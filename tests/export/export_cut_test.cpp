// Files whose end the disk lost part of: the shapes a power cut during an append leaves (a line
// cut inside a number, a line without its end, zeros up to a page boundary, the last line gone
// and the one before it cut, an empty file), those of a copy that stopped or of another kind of
// line break, and a bar an earlier version glued onto a cut line. The next export writes each such file whole, as a fresh export would, never
// gluing the new day onto the damaged line, and gives it no REIMPORT copy: its history did not
// change. The export's files reach the disk before its state is stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/util/writeback.hpp"
#include "export/export_run_fixture.hpp"
#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::testing {
namespace {

using namespace export_runs;

struct Shape {
  const char* name;
  // The file's new bytes from its bytes, the format's line end and field separator.
  std::function<std::string(const std::string& bytes, const std::string& eol, char sep)> cut;
};

// The bytes before the file's last line, and that line without its end.
std::pair<std::string, std::string> split_last(const std::string& bytes, const std::string& eol) {
  const std::string body = bytes.substr(0, bytes.size() - eol.size());
  const std::size_t nl = body.rfind('\n');
  return {body.substr(0, nl + 1), body.substr(nl + 1)};
}

// The line kept up to the first character of its field `from_end` places before the last
// (0: the volume, 1: the close, 4: the open).
std::string cut_in_field(const std::string& line, char sep, int from_end) {
  std::size_t at = line.size();
  for (int k = 0; k <= from_end; ++k) at = line.rfind(sep, at - 1);
  return line.substr(0, at + 2);
}

std::string zeros_to_page(std::string bytes) {
  bytes.resize((bytes.size() / 4096 + 1) * 4096, '\0');
  return bytes;
}

const std::vector<Shape> SHAPES = {
    {"cut in the open", [](const auto& b, const auto& eol, char sep) {
       auto [head, last] = split_last(b, eol);
       return head + cut_in_field(last, sep, 4);
     }},
    {"cut in the close", [](const auto& b, const auto& eol, char sep) {
       auto [head, last] = split_last(b, eol);
       return head + cut_in_field(last, sep, 1);
     }},
    {"without its line end", [](const auto& b, const auto& eol, char) { return b.substr(0, b.size() - eol.size()); }},
    {"cut in the volume, zeros to the page end", [](const auto& b, const auto& eol, char sep) {
       auto [head, last] = split_last(b, eol);
       return zeros_to_page(head + cut_in_field(last, sep, 0));
     }},
    {"whole, zeros to the page end", [](const auto& b, const auto&, char) { return zeros_to_page(b); }},
    {"last line gone, the one before cut", [](const auto& b, const auto& eol, char sep) {
       const auto [before, last] = split_last(b, eol);
       auto [head, prev] = split_last(before, eol);
       return head + cut_in_field(prev, sep, 1);
     }},
    {"empty", [](const auto&, const auto&, char) { return std::string(); }},
    // As an earlier version left a cut line: the next day glued onto it, whole.
    {"a bar glued after a cut one", [](const auto& b, const auto& eol, char sep) {
       auto [head, last] = split_last(b, eol);
       return head + cut_in_field(last, sep, 1) + last + eol;
     }},
    {"ended by a vertical tab", [](const auto& b, const auto& eol, char) {
       return b.substr(0, b.size() - eol.size()) + "\v";
     }},
    {"ended by U+0085", [](const auto& b, const auto& eol, char) {
       return b.substr(0, b.size() - eol.size()) + "\xC2\x85";
     }},
};

const std::vector<std::string> TEXT_FORMATS = {"csv", "nt8", "amibroker", "corvtool"};

// The stock's data file in a text format, wherever the format's layout puts it.
fs::path text_file(pipeline::Runner& r, const std::string& fmt, const std::string& sym) {
  const std::string folder = "Stocks/" + std::string(*config::platform_folder(fmt)) + "/";
  const std::string name = fmt == "csv" ? sym + ".csv" : fmt == "nt8" ? sym + ".Last.txt" : sym + ".txt";
  for (const auto& [path, bytes] : snapshot(r.p.export_root()))
    if (path.starts_with(folder) && (path.ends_with("/" + name)) && path.find("DAILY") == std::string::npos &&
        path.find("REIMPORT") == std::string::npos)
      return r.p.export_root() / path;
  throw std::out_of_range(folder + name);
}

std::set<std::string> reimport_files(const Files& files) {
  std::set<std::string> out;
  for (const auto& [path, bytes] : files)
    if (path.find("REIMPORT") != std::string::npos) out.insert(path);
  return out;
}

// The stocks' export states are still those of `before`: an export that failed stored none.
void expect_states_kept(pipeline::Runner& r, const auto& before) {
  const auto after = r.store->export_states();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [key, st] : before) EXPECT_EQ(after.at(key).last_date, st.last_date) << key;
}

// Every shape in every text format, one stock per shape (S001 ... ; S000 is left whole): the next
// export writes the cut files whole and appends to the others, says how many it found cut, and
// leaves every file as a fresh export makes it, with no REIMPORT copy of a repaired stock.
TEST_F(ExportRunTest, FilesCutByTheDiskAreWrittenWholeAndEqualAFreshExport) {
  const int n = static_cast<int>(SHAPES.size()) + 1;
  auto r = first_runs(n, 11);
  r->export_(false);
  save_day(*r, 11, n);
  r->export_(false);
  const std::set<std::string> copies_before = reimport_files(exported(*r));
  for (std::size_t k = 0; k < SHAPES.size(); ++k)
    for (const auto& fmt : TEXT_FORMATS) {
      const fs::path f = text_file(*r, fmt, stock(static_cast<int>(k) + 1));
      const std::string eol = fmt == "nt8" ? "\n" : "\r\n";
      util::write_file_atomic(f, SHAPES[k].cut(read_file(f), eol, fmt == "nt8" ? ';' : ','));
    }
  save_day(*r, 12, n);
  LogLines log;
  const auto res = r->export_(false);
  EXPECT_TRUE(logged(log, fmt::format("NSE export: {} stocks, 1 updated with new bars only, {} rewritten in full", n,
                                      SHAPES.size())));
  EXPECT_TRUE(logged(log, fmt::format("NSE: {} file(s) were found cut by an interrupted write", SHAPES.size() * 4)));
  EXPECT_EQ(log.with("found cut").size(), 1u);
  EXPECT_EQ(res["repaired"], SHAPES.size() * 4);
  EXPECT_EQ(res["changed"], Record::array());
  const Files now = exported(*r);
  EXPECT_EQ(reimport_files(now), copies_before) << "a repaired file is no history change";
  Files fresh = fresh_export(r);
  for (const auto& [path, bytes] : now) {
    if (path.find("REIMPORT") != std::string::npos) continue;
    const auto it = fresh.find(path);
    ASSERT_NE(it, fresh.end()) << path;
    EXPECT_TRUE(bytes == it->second) << path << " differs from a fresh export";
  }
  // Mended for good: the evening after appends to every file again.
  save_day(*r, 12, n);
  LogLines later;
  r->export_(false);
  EXPECT_TRUE(later.with("found cut").empty());
}

// A MetaStock data file that is not as its index says (records lost with the power: a size that
// is not whole records, a last record of zeros after its count was raised) is damaged: named
// with what is wrong, never called cut by an interrupted write, written whole, and the export
// ends as a fresh one.
TEST_F(ExportRunTest, DamagedMetaStockDataFilesAreNamedAndWrittenWhole) {
  tick({"metastock"});
  auto r = first_runs(3, 11);
  r->export_(false);
  save_day(*r, 11, 3);
  r->export_(false);
  std::vector<fs::path> data;
  for (const auto& entry : fs::recursive_directory_iterator(r->p.export_dir("metastock")))
    if (std::regex_match(entry.path().filename().string(), std::regex("F[0-9]+\\.DAT"))) data.push_back(entry.path());
  std::sort(data.begin(), data.end());
  ASSERT_GE(data.size(), 3u);
  // Two as an interrupted append leaves them (cut short; the count raised, the record never
  // written), one damaged otherwise (its last date in the year 6000).
  const std::string a = read_file(data[0]);
  util::write_file_atomic(data[0], a.substr(0, a.size() - 5));
  std::string b = read_file(data[1]) + std::string(exporters::metastock::REC_LEN, '\0');
  b[2] = static_cast<char>(b[2] + 1);
  util::write_file_atomic(data[1], b);
  std::string c = read_file(data[2]);
  c.replace(c.size() - exporters::metastock::REC_LEN, 4, exporters::metastock::_mbf1(60000712 - 19000000));
  util::write_file_atomic(data[2], c);
  const long records_c = static_cast<long>(c.size() / exporters::metastock::REC_LEN) - 1;
  save_day(*r, 12, 3);
  LogLines log;
  r->export_(false);
  const auto shown = [&](const fs::path& f) { return f.lexically_relative(r->s.data_dir).generic_string(); };
  EXPECT_TRUE(logged(log, fmt::format("NSE: 2 files of MetaStock folder {} were left half written by an interrupted run "
                                      "and are written whole",
                                      data[0].parent_path().filename().string())));
  EXPECT_TRUE(log.with(shown(data[0])).empty());
  EXPECT_TRUE(logged(log, fmt::format("NSE: MetaStock file {} is damaged: record {} of {} is dated 60000712; it is written "
                                      "whole",
                                      shown(data[2]), records_c, records_c)));
  EXPECT_TRUE(log.with("found cut").empty());
  EXPECT_TRUE(logged(log, "NSE export: 3 stocks, 0 updated with new bars only, 3 rewritten in full"));
  const Files now = exported(*r);
  EXPECT_TRUE(now == fresh_export(r)) << "the files differ from a fresh export";
}

// The files must be on the disk before the state that describes them: when the flush fails,
// the export ends in an error (status 1) and stores neither the stocks' states nor its marks,
// so the next export finds the files as they are and ends as a fresh one.
TEST_F(ExportRunTest, AFailedFlushLeavesTheExportStateAsItWas) {
  auto r = first_runs(3, 11);
  r->export_(false);
  const auto states = r->store->export_states();
  const auto clean = r->store->get_meta("export_clean");
  save_day(*r, 11, 3);
  {
    FaultDisk disk;
    disk.fault = [](std::string_view op, const fs::path&) { return op == "syncfs" ? EIO : 0; };
    LogLines log;
    const auto res = r->export_(false);
    EXPECT_TRUE(res.contains("not_saved"));
    EXPECT_TRUE(logged(log, "NSE: the exported files could not be saved to the disk"));
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ERROR"); }), 1);
  }
  expect_states_kept(*r, states);
  EXPECT_NE(r->store->get_meta("export_clean"), clean) << "the token is not renewed";
  EXPECT_EQ(r->store->get_meta("export_inputs"), "");
  save_day(*r, 12, 3);
  const auto res = r->export_(false);
  EXPECT_FALSE(res.contains("not_saved"));
  const Files now = exported(*r);
  EXPECT_TRUE(now == fresh_export(r)) << "the files differ from a fresh export";
}

// The system tells a write-back error once to each descriptor open when it came: the export's
// flushes look through descriptors held since before its first write, so that an error another
// flush saw first (the other exchange's export on the same drive) still fails this export.
TEST_F(ExportRunTest, AWriteBackErrorToldToAnotherFlushFirstStillFailsTheExport) {
  auto r = first_runs(3, 11);
  r->export_(false);
  const auto states = r->store->export_states();
  save_day(*r, 11, 3);
  {
    FaultDisk disk;
    std::once_flag lost;
    const std::string csv = r->p.export_dir("csv").string();
    disk.fault = [&](std::string_view op, const fs::path& file) {
      if (op == "write" && file.string().starts_with(csv)) std::call_once(lost, [&] { disk.lose_writes(EIO); });
      return 0;
    };
    LogLines log;
    const auto res = r->export_(false);
    EXPECT_TRUE(res.contains("not_saved"));
    EXPECT_TRUE(logged(log, "NSE: the exported files could not be saved to the disk"));
  }
  expect_states_kept(*r, states);
  EXPECT_EQ(r->store->get_meta("export_inputs"), "");
}

class ExportFlushTest : public ExportRunTest {
 protected:
  // Three stocks exported once, then a new day stored: the next export writes and flushes
  // files. states: the stocks' export states after the first export.
  std::unique_ptr<pipeline::Runner> a_new_day_after_an_export() {
    auto r = first_runs(3, 11);
    r->export_(false);
    states = r->store->export_states();
    save_day(*r, 11, 3);
    return r;
  }
  std::map<std::string, store::ExportState> states;
};

// The writeback thread's failed start of writing a file is no hint lost: it fails the export's
// flush as a failed syncfs does, with the same words, and the next export ends well.
TEST_F(ExportFlushTest, AWriteBackErrorOfTheWritebackThreadFailsTheFlushThatFollows) {
  auto r = a_new_day_after_an_export();
  {
    FaultDisk disk;
    util::WritebackThread writeback(disk);
    std::atomic<int> hinted{0};
    std::atomic<bool> flushed{false};
    // Only the starts before the flush fail: a file hinted after it (the closing's own) would
    // keep its error for the next evening's flush, whenever the thread got to it.
    disk.fault = [&](std::string_view op, const fs::path&) {
      if (op == "start_writeback" && !flushed) return ++hinted, EIO;
      if (op == "syncfs") {
        writeback.wait_until_idle();  // every hint taken up before the flush
        flushed = true;
      }
      return 0;
    };
    LogLines log;
    const auto res = r->export_(false);
    EXPECT_GT(hinted, 0);
    EXPECT_TRUE(res.contains("not_saved"));
    EXPECT_TRUE(logged(log, "NSE: the exported files could not be saved to the disk"));
  }
  expect_states_kept(*r, states);
  const auto res = r->export_(false);
  EXPECT_FALSE(res.contains("not_saved"));
  EXPECT_TRUE(exported(*r) == fresh_export(r)) << "the files differ from a fresh export";
}

// An export that writes many whole histories flushes its file systems while it writes them, so
// that the drive takes them down meanwhile; a failure of such a flush is the export's: the run
// ends not saved and stores no state, and the next export ends well.
TEST_F(ExportFlushTest, AFlushWhileManyWholeHistoriesAreWrittenFailsTheExportItMetItsErrorIn) {
  tick({"csv", "nt8"});
  const int n = static_cast<int>(pipeline::ROLLING_FLUSH_FROM);
  first_runs(n, 3).reset();
  std::mutex mu;
  std::condition_variable cv;
  bool flushed = false;         // a syncfs was asked
  bool flushed_in_loop = false;  // before half the stocks were handed to the writers
  // Half-way through the stocks, the export waits (a while at most) for a flush to come.
  auto r = make_runner("NSE", [&](const std::string& message, int i, int) {
    if (!message.starts_with("Exporting ") || i != n / 2) return;
    std::unique_lock lock(mu);
    flushed_in_loop = cv.wait_for(lock, std::chrono::seconds(10), [&] { return flushed; });
  });
  {
    FaultDisk disk;
    disk.fault = [&](std::string_view op, const fs::path&) {
      if (op != "syncfs") return 0;
      const std::lock_guard lock(mu);
      flushed = true;
      cv.notify_all();
      return EIO;
    };
    LogLines log;
    const auto res = r->export_(false);
    EXPECT_TRUE(res.contains("not_saved"));
    EXPECT_TRUE(logged(log, "NSE: the exported files could not be saved to the disk"));
  }
  EXPECT_TRUE(flushed_in_loop) << "no flush while the stocks' files were written";
  EXPECT_TRUE(r->store->export_states().empty());
  const auto res = r->export_(false);
  EXPECT_FALSE(res.contains("not_saved"));
  EXPECT_EQ(r->store->export_states().size(), static_cast<std::size_t>(n));
}

// The flush before the closing's: without rolling its only pass follows the stocks' files; a
// rolling one runs passes before that too and still one after; the first failure is its result
// and no pass follows it; an export that ends another way (an error) runs no pass more and
// leaves no thread behind.
TEST(EarlyFlush, PassesFollowTheStocksFilesAndTheFirstFailureIsTheResult) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool rolling;
    int fail_at;       // the pass that fails (1 = the first), 0 for none
    bool written;      // the stocks' files are written (else the flush is dropped unasked)
    int passes_before;  // passes at least, before the stocks' files were written
  };
  const Case cases[] = {
      {"one pass after the files", false, 0, true, 0},
      {"rolling, and a pass after", true, 0, true, 2},
      {"rolling, a failure ends it", true, 2, true, 2},
      {"the only pass fails", false, 1, true, 0},
      {"dropped without rolling", false, 0, false, 0},
      {"dropped while rolling", true, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> passes{0}, after_written{0};
    std::atomic<bool> written{false};
    const auto failure = pipeline::NotSaved{"/folder", std::make_error_code(std::errc::io_error)};
    int before = 0;  // passes when the export went on to its end
    {
      pipeline::EarlyFlush flush;
      flush.start(
          [&]() -> std::optional<pipeline::NotSaved> {
            const int k = ++passes;
            if (written) ++after_written;
            if (k == c.fail_at) return failure;
            return std::nullopt;
          },
          c.rolling, 1ms);
      ASSERT_TRUE(flush.started());
      for (int waited = 0; passes < c.passes_before && waited < 20'000; ++waited) std::this_thread::sleep_for(1ms);
      if (!c.rolling) std::this_thread::sleep_for(20ms);  // no pass comes unasked
      before = passes;
      EXPECT_GE(before, c.passes_before);
      if (!c.rolling) {
        EXPECT_EQ(before, 0);
      }
      if (c.written) {
        written = true;
        const auto result = flush.result();
        if (c.fail_at > 0) {
          ASSERT_TRUE(result);
          EXPECT_EQ(result->code, std::errc::io_error);
          EXPECT_EQ(passes, c.fail_at) << "no pass after the failure";
        } else {
          EXPECT_FALSE(result);
          EXPECT_GE(after_written, 1) << "a pass after the stocks' files";
          if (!c.rolling) {
            EXPECT_EQ(passes, 1);
          }
        }
      }
    }
    if (!c.written) {
      EXPECT_EQ(after_written, 0);
      EXPECT_LE(passes, before + 1) << "at most the pass under way ends";
    }
  }
}

}  // namespace
}  // namespace kestrix::testing
