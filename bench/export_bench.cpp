// A whole export run over a large database (default 4,000 stocks of 7,500 bars, made here
// through the store, with some splits and renames), on the default writer pool:
//   1. CSV and NinjaTrader 8 in full, into empty export folders (as after a settings change);
//   2. CSV and NinjaTrader 8 again after their stock folders were deleted (every stock has a
//      stored state, yet every stock is written whole);
//   3. all five formats in full, into empty export folders;
//   4. all five formats with one new day, the first after the full one, with the one-time check
//      of the text files' ends (its mark is cleared before, so that every round runs it);
//   5. all five formats with one more new day, three times.
// For each it prints the seconds of the export, the export followed by one sync(), stocks per
// second, the peak memory of the process (peak resident size; and the peak of its anonymous
// part, without the database file's pages that SQLite maps), and the export with its sync
// against writing the same bytes from memory as plain files in the same file system followed by
// one sync() ("x synced", the goal's measure). A full export's bytes are its files; a one-day
// export's bytes are, for each file it changed, what the file grew by, or the whole file when it
// was written anew. Every step starts after a sync(), so that it pays only for its own writes.
//
// Each export runs in a new process of its own (this program started again), so that its peak
// memory and its heap are its own. With --rounds R the steps run R times and the medians of each
// step's figures close the output.
//
// Usage: bench_export [--stocks N] [--bars M] [--dir FOLDER] [--new-days K] [--rounds R]
// (FOLDER: where the database and the exports go; default a new temporary folder, removed
// afterwards. A database already in FOLDER is used as it is. With K, only K one-day exports run,
// on the exports already in FOLDER when there are any.)
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/store/config.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/writeback.hpp"
#include "export_files.hpp"

namespace fs = std::filesystem;
using namespace kestrix;
using bench::Clock;
using bench::median;
using bench::seconds_since;
using bench::timed_sync;
using bench::Snapshot;

namespace {

// Every SPLIT_EVERY-th stock had a 1:2 split half-way through its history; every
// RENAME_EVERY-th stock traded under another symbol for its first two thirds.
constexpr std::size_t SPLIT_EVERY = 40;
constexpr std::size_t RENAME_EVERY = 50;

std::string symbol(std::size_t i) { return fmt::format("S{:05}", i); }
std::string old_symbol(std::size_t i) { return fmt::format("R{:05}", i); }

// Weekdays from 1995-01-02 on.
std::vector<std::int64_t> trading_days(std::size_t n) {
  std::vector<std::int64_t> out;
  for (std::int64_t d = 19950102; out.size() < n; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) out.push_back(d);
  return out;
}

double tick(double x) { return std::max(0.05, std::round(x * 20) / 20); }

// One day's row of stock i, moving on from the previous close `px` (updated).
bhavcopy::DayRow make_row(std::mt19937_64& rng, std::size_t i, std::int64_t date, double& px, bool renamed) {
  std::normal_distribution<double> step(0.0, 0.02);
  std::uniform_real_distribution<double> u(0.0, 0.01);
  bhavcopy::DayRow r;
  r.symbol = renamed ? old_symbol(i) : symbol(i);
  r.series = "EQ";
  r.date = date;
  r.prev = px;
  r.open = tick(px);
  px = tick(px * std::exp(step(rng)));
  r.close = px;
  r.high = tick(std::max(r.open, r.close) * (1 + u(rng)));
  r.low = tick(std::min(r.open, r.close) * (1 - u(rng)));
  r.volume = std::uniform_int_distribution<std::int64_t>(0, 5'000'000)(rng);
  r.isin = fmt::format("INE{:06}01", i);
  r.name = "Company " + std::to_string(i) + " Limited";
  return r;
}

// The database: `bars` days of `stocks` stocks, saved day by day as the download saves them.
void build(const fs::path& db, std::size_t stocks, std::size_t bars) {
  const auto days = trading_days(bars);
  const std::int64_t split_day = days[bars / 2], rename_day = days[bars * 2 / 3];
  store::Store st(db);
  st.set_auto_checkpoint(false);
  st.hold_bars(true);
  std::mt19937_64 rng(7);
  std::vector<double> px(stocks);
  for (auto& p : px) p = tick(std::exp(std::uniform_real_distribution<double>(0, 8)(rng)));
  for (std::size_t k = 0; k < days.size(); ++k) {
    bhavcopy::ParsedDay rows;
    rows.reserve(stocks);
    for (std::size_t i = 0; i < stocks; ++i) {
      if (i % SPLIT_EVERY == 0 && days[k] == split_day) px[i] = tick(px[i] / 2);
      rows.push_back(make_row(rng, i, days[k], px[i], i % RENAME_EVERY == 1 && days[k] < rename_day));
    }
    st.save_day(days[k], rows, false);
    if ((k + 1) % 20 == 0) st.commit();
    if ((k + 1) % 150 == 0) st.checkpoint();
  }
  st.commit();
  st.checkpoint();
  std::vector<store::CorpAction> splits;
  for (std::size_t i = 0; i < stocks; i += SPLIT_EVERY) splits.push_back({symbol(i), split_day, "split", 0.5, ""});
  st.add_corp_actions(splits);
  std::vector<corpactions::SymbolChange> renames;
  for (std::size_t i = 1; i < stocks; i += RENAME_EVERY) renames.push_back({old_symbol(i), symbol(i), rename_day});
  st.set_symbol_changes(renames);
}

// One more day after the newest stored one, each stock moving on from its last close.
void add_day(const fs::path& db, std::size_t stocks) {
  store::Store st(db);
  const std::int64_t last = st.last_ok_day().value();
  std::int64_t day = util::add_days(last, 1);
  while (util::weekday(day) >= 5) day = util::add_days(day, 1);
  std::mt19937_64 rng(static_cast<std::uint64_t>(day));
  bhavcopy::ParsedDay rows;
  for (std::size_t i = 0; i < stocks; ++i) {
    const auto closes = st.closes(symbol(i), last, last);
    double px = closes.empty() ? 100 : closes.back().close;
    rows.push_back(make_row(rng, i, day, px, false));
  }
  st.save_day(day, rows);
}

// ---- Figures of one child process ---------------------------------------------------------------

struct Figures {
  double seconds = 0;
  long long written = 0;
  long peak_anon_kb = 0;
  char summary[240] = {};
};

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  return 0;
}

// Runs one job ("build", "add-day", "two" or "five") in a new process of this program, started
// afresh so that its memory is its own (a forked copy of this process would inherit its heap);
// hands back the job's figures and its peak resident size in kB.
bool in_child(const std::string& job, const std::vector<std::string>& args, Figures& out, long& peak_rss_kb) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<std::string> words = {"bench_export", "--job", job, "--job-fd", std::to_string(fds[1])};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    std::perror("execv");
    _exit(127);
  }
  close(fds[1]);
  const bool got = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  close(fds[0]);
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  peak_rss_kb = u.ru_maxrss;
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The child's side: runs fn and writes its figures to fd.
int child_main(int fd, const std::function<void(Figures&)>& fn) {
  Figures f;
  int code = 0;
  try {
    fn(f);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    code = 1;
  }
  const bool ok = write(fd, &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  close(fd);
  return ok ? code : 1;
}

// One export of the settings' ticked formats, timed, with the anonymous resident size sampled
// while it runs and the export's summary line caught from the log.
void run_export(const config::Settings& s, Figures& f) {
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      f.peak_anon_kb = std::max(f.peak_anon_kb, status_kb("RssAnon:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const int handler = logging::add_handler([&](const logging::Record& r) {
    if (r.message.find(" export: ") != std::string_view::npos) {
      const std::size_t n = std::min(r.message.size(), sizeof f.summary - 1);
      std::memcpy(f.summary, r.message.data(), n);
    }
  });
  try {
    // Held as the run without a window holds it: every file written asks about the folder.
    const util::FolderGuard held = config::hold_data_folder(s);
    pipeline::Runner runner(s);
    const auto t0 = Clock::now();
    const auto result = runner.export_(false);
    f.seconds = seconds_since(t0);
    f.written = result.value("symbols", 0LL);
    if (!result.value("locked", nlohmann::ordered_json::array()).empty())
      std::fprintf(stderr, "locked: %s\n", result["locked"].dump().c_str());
  } catch (...) {
    done = true;
    sampler.join();
    throw;
  }
  done = true;
  sampler.join();
  logging::remove_handler(handler);
  maintenance::wait_for_checks();
}

// ---- The plain write ------------------------------------------------------------------------------

// The bytes an export wrote, as file sizes: every file of `after` that is new or changed; a
// file that grew counts with what it grew by.
std::vector<std::uintmax_t> written_sizes(const Snapshot& before, const Snapshot& after) {
  std::vector<std::uintmax_t> out;
  for (const auto& path : bench::written_files(before, after)) {
    const auto& now = after.at(path);
    const auto it = before.find(path);
    out.push_back(it != before.end() && now.size > it->second.size ? now.size - it->second.size : now.size);
  }
  return out;
}

struct Plain {
  double seconds = 0;  // writing and the sync after it
  std::uintmax_t bytes = 0;
};

// Writes files of the given sizes one after the other into a new folder below dir and syncs:
// the seconds of both. The folder is removed afterwards, untimed.
Plain plain_write(const fs::path& dir, const std::vector<std::uintmax_t>& sizes) {
  const fs::path out = dir / "plain";
  fs::create_directories(out);
  Plain p;
  std::uintmax_t largest = 0;
  for (auto n : sizes) {
    p.bytes += n;
    largest = std::max(largest, n);
  }
  std::string text;
  text.reserve(largest);
  while (text.size() < largest) text += "20240117,1234.55,1250.00,1220.05,1241.30,4562113\n";
  ::sync();
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const fs::path file = out / fmt::format("{:06}.txt", i);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    for (std::uintmax_t done = 0; done < sizes[i];) {
      const ssize_t n = ::write(fd, text.data() + done, static_cast<std::size_t>(sizes[i] - done));
      if (n <= 0) throw std::runtime_error("cannot write " + file.string());
      done += static_cast<std::uintmax_t>(n);
    }
    ::close(fd);
  }
  ::sync();
  p.seconds = seconds_since(t0);
  fs::remove_all(out);
  ::sync();
  return p;
}

// The plain write of what an export wrote, folder by folder (the second level below the export
// root: one format's stock files, one list kind), one folder's copy on disk at a time, summed.
Plain plain_of_export(const fs::path& dir, const fs::path& root, const Snapshot& before, const Snapshot& after) {
  const auto part = [&](const fs::path& path) {
    const fs::path rel = fs::relative(path, root);
    auto it = rel.begin();
    std::string key = it->string();
    if (++it != rel.end()) key += "/" + it->string();
    return key;
  };
  std::map<std::string, std::pair<Snapshot, Snapshot>> parts;
  for (const auto& [path, st] : before) parts[part(path)].first[path] = st;
  for (const auto& [path, st] : after) parts[part(path)].second[path] = st;
  Plain total;
  for (const auto& [key, pair] : parts) {
    const Plain one = plain_write(dir, written_sizes(pair.first, pair.second));
    total.seconds += one.seconds;
    total.bytes += one.bytes;
  }
  return total;
}

// The figures of one step.
struct Row {
  double seconds = 0;  // the export
  double synced = 0;   // the export and the sync after it
  double per_second = 0;
  double peak_mb = 0, anon_mb = 0;
  double mb = 0;
  double plain = 0;  // the plain write with its sync
  double ratio() const { return synced / plain; }
};

void header() {
  fmt::print("{:<44} {:>8} {:>8} {:>9} {:>8} {:>8} {:>8} {:>8} {:>9}\n", "export", "seconds", "+sync s",
             "stocks/s", "peak MB", "anon MB", "MB", "plain s", "x synced");
}

void print_row(const std::string& name, const Row& r) {
  fmt::print("{:<44} {:>8.2f} {:>8.2f} {:>9.0f} {:>8.0f} {:>8.0f} {:>8.1f} {:>8.2f} {:>9.2f}\n", name, r.seconds,
             r.synced, r.per_second, r.peak_mb, r.anon_mb, r.mb, r.plain, r.ratio());
  std::fflush(stdout);
}

// Each figure of the rows, its median over them; the ratio from the medians of its parts would
// not be the median ratio, so it is taken apart.
void print_median(const std::string& name, const std::vector<Row>& rows) {
  const auto of = [&](double Row::*f) {
    std::vector<double> v;
    for (const auto& r : rows) v.push_back(r.*f);
    return median(v);
  };
  std::vector<double> ratios;
  for (const auto& r : rows) ratios.push_back(r.ratio());
  fmt::print("{:<44} {:>8.2f} {:>8.2f} {:>9.0f} {:>8.0f} {:>8.0f} {:>8.1f} {:>8.2f} {:>9.2f}\n", name,
             of(&Row::seconds), of(&Row::synced), of(&Row::per_second), of(&Row::peak_mb), of(&Row::anon_mb),
             of(&Row::mb), of(&Row::plain), median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
  kestrix::util::WritebackThread writeback;  // as the program does, while this is the only thread
  std::size_t stocks = 4000, nbars = 7500;
  std::size_t new_days = 0;  // 0: every step; else only this many one-day exports
  int rounds = 1;
  fs::path root;
  std::string job;  // set in a child process: its one job
  int job_fd = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--job" && i + 1 < argc) {
      job = argv[++i];
    } else if (a == "--job-fd" && i + 1 < argc) {
      job_fd = std::stoi(argv[++i]);
    } else if (a == "--stocks" && i + 1 < argc) {
      stocks = std::stoul(argv[++i]);
    } else if (a == "--bars" && i + 1 < argc) {
      nbars = std::stoul(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--new-days" && i + 1 < argc) {
      new_days = std::stoul(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bench_export [--stocks N] [--bars M] [--dir FOLDER] [--new-days K] [--rounds R]\n");
      return 2;
    }
  }
  if (stocks < 2 || nbars < 20) {
    std::fprintf(stderr, "at least 2 stocks of 20 bars\n");
    return 2;
  }
  if (!job.empty()) {
    config::Settings s;
    s.data_dir = (root / "data").string();
    const fs::path db = s.paths("NSE").db_path;
    const auto formats = [&](std::initializer_list<std::string_view> fmts) {
      for (auto& [key, on] : s.exports) on = std::find(fmts.begin(), fmts.end(), key) != fmts.end();
    };
    if (job == "two") formats({"csv", "nt8"});
    if (job == "five") formats({"metastock", "nt8", "amibroker", "csv", "corvtool"});
    return child_main(job_fd, [&](Figures& out) {
      if (job == "build") build(db, stocks, nbars);
      if (job == "add-day") add_day(db, stocks);
      if (job == "two" || job == "five") run_export(s, out);
    });
  }
  const bool own_root = root.empty();
  if (own_root) {
    std::string tmpl = (fs::temp_directory_path() / "kestrix-export-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    root = tmpl;
  }
  fs::create_directories(root);

  config::Settings s;
  s.data_dir = (root / "data").string();
  const config::ExchangePaths p = s.paths("NSE");
  const fs::path db = p.db_path;

  Figures f;
  long peak = 0;
  const std::vector<std::string> child_args = {"--stocks", std::to_string(stocks), "--bars", std::to_string(nbars),
                                               "--dir", root.string()};
  fmt::print("{} stocks x {} bars ({} with a split, {} renamed), writer pool of {}, {} hardware threads, folder {}\n",
             stocks, nbars, (stocks + SPLIT_EVERY - 1) / SPLIT_EVERY, (stocks + RENAME_EVERY - 2) / RENAME_EVERY,
             s.export_workers, std::thread::hardware_concurrency(), root.string());
  auto t0 = Clock::now();
  std::error_code ec;
  if (fs::exists(db, ec)) {
    fmt::print("database kept from an earlier run: {:.0f} MB\n\n", static_cast<double>(fs::file_size(db, ec)) / 1e6);
  } else {
    if (!in_child("build", child_args, f, peak)) return 1;
    fmt::print("database made through the store: {:.0f} s, {:.0f} MB\n\n", seconds_since(t0),
               static_cast<double>(fs::file_size(db, ec)) / 1e6);
  }
  header();

  enum class Before { empty_folders, stock_folders_deleted, new_day, new_day_tail_check };
  struct Step {
    std::string name;
    std::string job;  // "two" or "five"
    Before before;
  };
  const std::string one_more = "one more new day, all five";
  const std::vector<Step> all_steps = {
      {"full, CSV + NinjaTrader 8", "two", Before::empty_folders},
      {"CSV + NinjaTrader 8, stock folders deleted", "two", Before::stock_folders_deleted},
      {"full, all five", "five", Before::empty_folders},
      {"one new day, all five (first after a full)", "five", Before::new_day_tail_check},
      {one_more, "five", Before::new_day},
      {one_more, "five", Before::new_day},
      {one_more, "five", Before::new_day}};
  std::vector<Step> steps = all_steps;
  if (new_days > 0) {
    steps.assign(new_days, Step{one_more, "five", Before::new_day});
    if (!fs::exists(p.export_root(), ec)) steps.insert(steps.begin(), Step{"full, all five", "five", Before::empty_folders});
    if (steps.size() > 1 && steps[0].before == Before::empty_folders) steps[1] = all_steps[3];
  }
  std::vector<std::string> names;                  // steps in order, each name once
  std::map<std::string, std::vector<Row>> by_name;  // every round's rows of a step
  for (int round = 0; round < rounds; ++round) {
    if (rounds > 1) fmt::print("round {} of {}\n", round + 1, rounds);
    for (const Step& step : steps) {
      if (step.before == Before::empty_folders) fs::remove_all(p.export_root(), ec);
      if (step.before == Before::stock_folders_deleted)
        for (const char* fmt_key : {"csv", "nt8"}) fs::remove_all(p.export_dir(fmt_key), ec);
      const bool new_day = step.before == Before::new_day || step.before == Before::new_day_tail_check;
      if (new_day && !in_child("add-day", child_args, f, peak)) return 1;
      if (step.before == Before::new_day_tail_check) store::Store(db).set_meta("tail_repair", "");
      ::sync();
      const Snapshot before = bench::snapshot(p.export_root());
      if (!in_child(step.job, child_args, f, peak)) return 1;
      Row r;
      r.seconds = f.seconds;
      r.synced = f.seconds + timed_sync();
      r.per_second = static_cast<double>(f.written) / f.seconds;
      r.peak_mb = static_cast<double>(peak) / 1024;
      r.anon_mb = static_cast<double>(f.peak_anon_kb) / 1024;
      const Snapshot after = bench::snapshot(p.export_root());
      const Plain plain = plain_of_export(root, p.export_root(), before, after);
      r.mb = static_cast<double>(plain.bytes) / 1e6;
      r.plain = plain.seconds;
      print_row(step.name, r);
      fmt::print("  {}\n", f.summary);
      if (!by_name.contains(step.name)) names.push_back(step.name);
      by_name[step.name].push_back(r);
    }
  }
  if (rounds > 1 || steps.size() > names.size()) {
    fmt::print("\nmedians over every run of a step\n");
    header();
    for (const auto& name : names) print_median(name, by_name[name]);
  }

  if (own_root) fs::remove_all(root, ec);
  return 0;
}
