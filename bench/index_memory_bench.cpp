// Peak memory of a 60 MB NSE index file of short rows: read alone, and as the index file of a
// whole `--update` run of the program against the fake exchange.
//
// The reader runs in a child process of its own, so that its peak resident size belongs to that
// one read; the program's peak is its own maximum resident size, as wait4 reports it.
//
// Usage: bench_index_memory [MB]   (default 60)
#define KESTRIX_HEAP_METER_DEFINE
#include "child_memory.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrix/store/config.hpp"
#include "kestrix/indices/indices.hpp"
#include "kestrix/util/fs.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_website.hpp"

namespace fs = std::filesystem;

namespace {

using kestrix::bench::max_rss_kb;
using Figures = kestrix::bench::MemoryFigures;

// A day file of one header and rows of `row` up to `bytes` bytes.
std::string short_rows(std::string_view row, std::size_t bytes) {
  std::string text = "Index Name,Index Date,Open Index Value,High Index Value,Low Index Value,Closing Index Value\n";
  text.reserve(bytes + 64);
  while (text.size() < bytes) (text += row) += '\n';
  return text;
}

// Reads the text in a child process of its own.
bool measure_reader(const std::string& text, Figures& out) {
  return kestrix::bench::measure_in_child(
      [&] { return kestrix::indices::parse_nse_index_file(text, 20250829).size(); }, out);
}

std::int64_t ymd(std::chrono::sys_days d) {
  const std::chrono::year_month_day x{d};
  return int(x.year()) * 10000 + unsigned(x.month()) * 100 + unsigned(x.day());
}

// The program's `--update` of one NSE day whose index file is `index_file`: its exit status and
// its peak resident size in kB.
std::pair<int, long> measure_run(const std::string& index_file) {
  using namespace std::chrono;
  kestrix::testing::FakeExchange fx;
  kestrix::testing::ScopedExchangeEnv env(fx);
  kestrix::testing::FakeWebsite site(fx);
  kestrix::testing::ScopedWebsiteEnv site_env(site);
  const fs::path dir = kestrix::util::make_private_temp_dir("bench-index-");
  setenv("APPDATA", (dir / "appdata").c_str(), 1);

  auto day = floor<days>(system_clock::now() + hours(5) + minutes(30));
  while (weekday{day}.c_encoding() == 0 || weekday{day}.c_encoding() == 6) day -= days(1);
  const std::int64_t d = ymd(day);
  fx.serve_nse_day(d, {{.symbol = "ABC", .open = 10, .high = 11, .low = 9, .close = 10.5, .volume = 1000,
                        .isin = "INE000A01010", .name = "ABC LTD"}});
  fx.serve(kestrix::testing::nse_index_path(d), kestrix::testing::FakeResponse::ok(index_file));

  kestrix::config::Settings s;
  s.data_dir = (dir / "data").string();
  s.exchanges["NSE"] = true;
  s.exchanges["BSE"] = false;
  s.start_date = fmt::format("{:04}-{:02}-{:02}", d / 10000, d / 100 % 100, d % 100);
  s.publish_hour_ist = 0;
  s.download_speed = "Maximum";
  s.indices = true;
  s.usage_stats = false;
  for (auto& [key, on] : s.exports) on = key == "csv";
  s.save();

  const pid_t pid = fork();
  if (pid == 0) {
    execl(KESTRIX_EXE, KESTRIX_EXE, "--update", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, u.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  const std::size_t bytes = mb * 1'000'000;
  fmt::print("{:<44} {:>10} {:>6} {:>14} {:>15}\n", "index file (reader alone)", "bytes", "rows", "peak heap",
             "peak RSS added");
  for (const char* row : {"A", "A,1", "Nifty 50,29-08-2025,1,2,0.5,1.5"}) {
    const std::string text = short_rows(row, bytes);
    Figures f;
    if (!measure_reader(text, f)) {
      fmt::print("rows \"{}\": could not be measured\n", row);
      continue;
    }
    fmt::print("{:<44} {:>10} {:>6} {:>11.1f} MB {:>12.1f} MB\n", fmt::format("rows \"{}\"", row), text.size(), f.rows,
               static_cast<double>(f.heap_peak) / 1e6, static_cast<double>(f.rss_peak_kb - f.rss_before_kb) / 1e3);
  }
  const auto [status, rss_kb] = measure_run(short_rows("A", bytes));
  fmt::print("\n--update with that file of rows \"A\" as the day's index file: exit status {}, peak RSS {:.1f} MB\n",
             status, static_cast<double>(rss_kb) / 1e3);
  return 0;
}
