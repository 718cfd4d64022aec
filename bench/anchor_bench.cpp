// A full export of the real program against the drive's own limit for the same bytes (the
// anchor): how close the export comes to writing its files with parallel writers and making them
// durable once.
//
// Usage: bench_anchor --dir WORK --program PROGRAM [--program PROGRAM2 ...] [--rounds R]
//                     [--threads N] [--formats csv,nt8] [--cases fresh,deleted] [--cold]
//
// WORK/data holds an NSE database (kestrix.sqlite, as bench_export --dir WORK makes it; the
// export folders need not be there). The bench writes WORK/app/KESTRIX_Tool/settings.json
// (NSE alone, the given formats ticked, indices off) and, for each round and case:
//   - the export: `PROGRAM --export` with APPDATA=WORK/app, timed from its start to its end, and
//     then one sync() of every file system, timed too: "--export + sync". The real program is
//     timed rather than the export step inside this process, so that the builds compared are the
//     programs themselves, each as the user runs it (its start, its database, its closing flush
//     before it stores the states); the program has made its files durable before it ends, so
//     the sync after it finds little left and is there only to hold a build that did not to the
//     same mark.
//   - the anchor: the files the export wrote (new or changed below WORK/data/exports/NSE) are
//     read into memory, then written at the same paths below an empty folder WORK/anchor of the
//     same file system by N threads (file i on thread i mod N; N the export's writer pool, the
//     default settings' export_workers of this build unless --threads says otherwise), each
//     opened, written whole in one write and closed, and made durable by one syncfs(2) of the
//     folder's file system; timed from the first write to the end of the syncfs (its writing
//     part is shown apart). The folders are made before the clock starts, and the copy is removed
//     and synced afterwards, untimed.
// The cases, as a user meets a full export of every stock:
//   - fresh: empty export folders after a settings change (the export folder removed and the
//     stored export fingerprint cleared, so that the export rewrites everything from nothing);
//   - deleted: the stocks folder deleted, the export states kept.
// Rounds alternate the order: in odd rounds the export runs first, in even ones the anchor (with
// the files that the case's export wrote in the round before, read back from the tree before the
// case removes them). Every step starts after a sync(), so that it pays for its own writes only.
// Each export starts with its database in the system's file cache, read through once untimed, as
// the anchor starts with its bytes in memory: a machine that gives back its idle memory (a
// virtual machine's proactive reclaim) takes the database's pages out between steps, and the
// export's time then follows how much of it went. --cold leaves the cache as it is.
// Printed: each step's seconds, and per case the medians over the rounds of the export, the
// anchor and their ratio (the median of the rounds' ratios), with the spread of each.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "export_files.hpp"
#include "kestrix/export/export.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

namespace fs = std::filesystem;
using namespace kestrix;
using bench::Clock;
using bench::seconds_since;
using bench::timed_sync;

namespace {

// One file as the anchor writes it: its path below the export root, and its bytes.
struct Copy {
  fs::path rel;
  std::string bytes;
};

std::vector<Copy> read_copies(const fs::path& root, const std::vector<fs::path>& rel) {
  std::vector<Copy> out;
  out.reserve(rel.size());
  for (const auto& r : rel) out.push_back({r, util::read_file(root / r)});
  return out;
}

struct Anchor {
  double seconds = 0;  // the first write to the end of the syncfs
  double writing = 0;  // of it, until the last writer ended
  std::uintmax_t bytes = 0;
};

// The anchor's write of the copies below an empty folder `out` with n threads and one syncfs.
Anchor anchor_write(const fs::path& out, const std::vector<Copy>& files, int n) {
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);
  for (const auto& f : files) fs::create_directories((out / f.rel).parent_path());
  ::sync();
  Anchor a;
  for (const auto& f : files) a.bytes += f.bytes.size();
  std::vector<std::string> errors(static_cast<std::size_t>(n));
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < n; ++t)
      threads.emplace_back([&, t] {
        for (std::size_t i = static_cast<std::size_t>(t); i < files.size(); i += static_cast<std::size_t>(n)) {
          const fs::path file = out / files[i].rel;
          const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) {
            errors[static_cast<std::size_t>(t)] = "cannot open " + file.string();
            return;
          }
          const std::string& b = files[i].bytes;
          for (std::size_t done = 0; done < b.size();) {
            const ssize_t w = ::write(fd, b.data() + done, b.size() - done);
            if (w <= 0) {
              errors[static_cast<std::size_t>(t)] = "cannot write " + file.string();
              ::close(fd);
              return;
            }
            done += static_cast<std::size_t>(w);
          }
          ::close(fd);
        }
      });
  }
  a.writing = seconds_since(t0);
  const int dfd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::syncfs(dfd) != 0) throw std::runtime_error("cannot sync " + out.string());
  ::close(dfd);
  a.seconds = seconds_since(t0);
  for (const auto& e : errors)
    if (!e.empty()) throw std::runtime_error(e);
  fs::remove_all(out);
  ::sync();
  return a;
}

struct Export {
  double seconds = 0;  // the program's run
  double synced = 0;   // and the sync after it
  int status = 0;
};

Export run_export(const std::string& program, const fs::path& app, const fs::path& log) {
  std::fflush(stdout);
  Export e;
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("APPDATA", app.c_str(), 1);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execl(program.c_str(), program.c_str(), "--export", static_cast<char*>(nullptr));
    std::perror("execl");
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  e.seconds = seconds_since(t0);
  e.synced = e.seconds + timed_sync();
  e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return e;
}

// What the program's log says of one run (the lines added from byte `from` on): its summary
// line, and the seconds from the start of the run to that line (the symbols, folders and the
// per-stock loop) and from there to the end of the exchange's export (the closing).
struct Logged {
  std::string summary;
  double stocks = 0, closing = 0;
};

double log_time(const std::string& line) {
  // "2026-12-25 21:46:35,389 INFO ...": the seconds of the day
  if (line.size() < 23 || line[19] != ',') return -1;
  return std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 + std::stoi(line.substr(17, 2)) +
         std::stoi(line.substr(20, 3)) / 1000.0;
}

Logged logged(const fs::path& log, std::uintmax_t from) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  std::string line;
  Logged out;
  double start = -1, summary = -1, done = -1;
  while (std::getline(in, line)) {
    if (line.find(" started (") != std::string::npos) start = log_time(line);
    if (const auto at = line.find("NSE export: "); at != std::string::npos) {
      out.summary = line.substr(at);
      summary = log_time(line);
    }
    if (line.find("NSE done: ") != std::string::npos) done = log_time(line);
  }
  if (start >= 0 && summary >= start) out.stocks = summary - start;
  if (summary >= 0 && done >= summary) out.closing = done - summary;
  return out;
}

void write_settings(const fs::path& app, const fs::path& data, const std::vector<std::string>& formats) {
  fs::create_directories(app / "KESTRIX_Tool");
  std::string exports;
  for (const char* f : {"metastock", "nt8", "amibroker", "csv", "corvtool"}) {
    if (!exports.empty()) exports += ", ";
    exports += fmt::format("\"{}\": {}", f, std::find(formats.begin(), formats.end(), f) != formats.end());
  }
  std::ofstream(app / "KESTRIX_Tool" / "settings.json")
      << fmt::format(R"({{"data_dir": "{}", "start_date": "1995-01-02", "exchanges": {{"NSE": true, "BSE": false}},
 "download_speed": "Maximum", "publish_hour_ist": 0, "indices": false, "usage_stats": false,
 "exports": {{{}}}, "disclaimer_accepted": true}}
)",
                     data.string(), exports);
}

struct Spread {
  double median = 0, lo = 0, hi = 0;
};
Spread spread(const std::vector<double>& v) {
  if (v.empty()) return {};
  return {bench::median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}
std::string shown(const Spread& s, const char* unit) {
  return fmt::format("{:.2f}{} ({:.2f}-{:.2f})", s.median, unit, s.lo, s.hi);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  std::vector<std::string> programs;
  int rounds = 3;
  int threads = pipeline::worker_count(config::Settings{});
  std::vector<std::string> formats = {"csv", "nt8"};
  std::vector<std::string> cases = {"fresh", "deleted"};
  bool cold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--dir" && more) work = argv[++i];
    else if (a == "--program" && more) programs.push_back(fs::absolute(argv[++i]).string());
    else if (a == "--rounds" && more) rounds = std::max(1, std::stoi(argv[++i]));
    else if (a == "--threads" && more) threads = std::max(1, std::stoi(argv[++i]));
    else if (a == "--formats" && more) formats = util::split(argv[++i], ",");
    else if (a == "--cases" && more) cases = util::split(argv[++i], ",");
    else if (a == "--cold") cold = true;
    else {
      std::fprintf(stderr,
                   "usage: bench_anchor --dir WORK --program PROGRAM [--program PROGRAM2 ...] [--rounds R] "
                   "[--threads N] [--formats csv,nt8] [--cases fresh,deleted] [--cold]\n");
      return 2;
    }
  }
  for (const auto& c : cases)
    if (c != "fresh" && c != "deleted") {
      std::fprintf(stderr, "unknown case %s\n", c.c_str());
      return 2;
    }
  if (work.empty() || programs.empty()) {
    std::fprintf(stderr, "--dir and --program are needed\n");
    return 2;
  }
  work = fs::absolute(work);
  const fs::path data = work / "data", app = work / "app", anchor_dir = work / "anchor";
  config::Settings s;
  s.data_dir = data.string();
  const config::ExchangePaths p = s.paths("NSE");
  if (!fs::exists(p.db_path)) {
    std::fprintf(stderr, "no database %s\n", p.db_path.c_str());
    return 2;
  }
  write_settings(app, data, formats);
  const fs::path root = p.export_root();
  fmt::print("folder {}, formats {}, anchor of {} threads, {} hardware threads, {} rounds, database {}\n",
             work.string(), util::join(formats, "+"), threads, std::thread::hardware_concurrency(), rounds,
             cold ? "as the cache holds it" : "read into the cache before each export");
  for (std::size_t k = 0; k < programs.size(); ++k) fmt::print("program {}: {}\n", k + 1, programs[k]);
  fmt::print("\n");

  // Per case: the files its export wrote (below root), from its last export.
  std::map<std::string, std::vector<fs::path>> written;
  // Per case and program: every round's figures.
  std::map<std::string, std::vector<std::vector<Export>>> exports;
  std::map<std::string, std::vector<Anchor>> anchors;
  for (const auto& c : cases) exports[c].resize(programs.size());

  const auto prepare = [&](const std::string& c) {
    std::error_code ec;
    if (c == "fresh") {
      fs::remove_all(root, ec);
      store::Store(p.db_path).set_meta("export_fp", "");
    } else {
      fs::remove_all(root / "Stocks", ec);
    }
    ::sync();
  };
  const auto export_step = [&](const std::string& c, std::size_t k, int round) {
    prepare(c);
    if (!cold)
      for (const fs::path& f : {p.db_path, fs::path(p.db_path.string() + "-wal")}) {
        std::error_code ec;
        if (fs::exists(f, ec)) (void)util::read_file(f);
      }
    const bench::Snapshot before = bench::snapshot(root);
    const fs::path log = work / fmt::format("export-{}-{}-{}.out", c, k + 1, round);
    const fs::path program_log = data / "logs" / "kestrix.log";
    std::error_code ec;
    const std::uintmax_t log_from = fs::exists(program_log, ec) ? fs::file_size(program_log, ec) : 0;
    const Export e = run_export(programs[k], app, log);
    const Logged said = logged(program_log, log_from);
    const bench::Snapshot after = bench::snapshot(root);
    std::vector<fs::path> rel;
    std::uintmax_t bytes = 0;
    for (const auto& f : bench::written_files(before, after)) {
      rel.push_back(f.lexically_relative(root));
      bytes += after.at(f).size;
    }
    fmt::print("  {:<8} export of program {}: {:6.2f} s, +sync {:6.2f} s (start to summary {:.2f} s, closing {:.2f} s), "
               "exit {}, {} files, {} bytes\n    {}\n",
               c, k + 1, e.seconds, e.synced, said.stocks, said.closing, e.status, rel.size(), bytes, said.summary);
    if (e.status != 0) throw std::runtime_error("the export failed: see " + log.string());
    if (written.contains(c) && written[c] != rel)
      fmt::print("  note: this export wrote other files than the case's export before\n");
    written[c] = std::move(rel);
    exports[c][k].push_back(e);
  };
  const auto anchor_step = [&](const std::string& c) {
    const std::vector<Copy> files = read_copies(root, written.at(c));
    const Anchor a = anchor_write(anchor_dir, files, threads);
    fmt::print("  {:<8} anchor: {:6.2f} s (writing {:.2f} s), {} files, {} bytes\n", c, a.seconds, a.writing,
               files.size(), a.bytes);
    anchors[c].push_back(a);
  };

  try {
    for (int round = 1; round <= rounds; ++round) {
      fmt::print("round {} of {}\n", round, rounds);
      for (const auto& c : cases) {
        // The anchor needs the case's files: in the first round its export comes first.
        const bool export_first = round % 2 == 1 || !written.contains(c);
        if (!export_first) anchor_step(c);
        for (std::size_t j = 0; j < programs.size(); ++j) {
          // The programs take turns too.
          const std::size_t k = round % 2 == 1 ? j : programs.size() - 1 - j;
          export_step(c, k, round);
        }
        if (export_first) anchor_step(c);
      }
    }
  } catch (const std::exception& err) {
    std::fprintf(stderr, "error: %s\n", err.what());
    return 1;
  }

  fmt::print("\nmedians of {} rounds (lowest-highest)\n", rounds);
  for (const auto& c : cases) {
    std::vector<double> a, aw;
    for (const auto& x : anchors[c]) {
      a.push_back(x.seconds);
      aw.push_back(x.writing);
    }
    fmt::print("{:<8} anchor {} (writing {})\n", c, shown(spread(a), " s"), shown(spread(aw), " s"));
    for (std::size_t k = 0; k < programs.size(); ++k) {
      std::vector<double> e, ratio;
      const auto& rows = exports[c][k];
      for (std::size_t r = 0; r < rows.size(); ++r) {
        e.push_back(rows[r].synced);
        if (r < anchors[c].size()) ratio.push_back(rows[r].synced / anchors[c][r].seconds);
      }
      fmt::print("{:<8} program {}: --export + sync {}, ratio to the anchor {}\n", c, k + 1, shown(spread(e), " s"),
                 shown(spread(ratio), "x"));
    }
  }
  return 0;
}
