// Full export and daily append speed of the four text formats.
//
// Usage: bench_text_export [stocks=4000] [bars=7500] [folder]
// Writes every stock's whole history in the CSV, AmiBroker, CorvTool and NinjaTrader 8
// formats (one format at a time, its files removed afterwards), then appends one day to every
// file, and prints megabytes per second and the time relative to writing the same number of
// bytes as one plain file in the same folder. The files reach the disk before an export's state
// is stored, so the writing is also timed with its flush, two ways: one syncfs(2) of the file
// system, and (on a second full write) an fdatasync(2) of every file; "x synced" holds the
// write with the faster flush against the plain file written and synced (fdatasync), "x synced,
// unflushed" the write alone against the same.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kestrix/exporters/ascii.hpp"

namespace {

namespace fs = std::filesystem;
namespace ascii = kestrix::exporters::ascii;
using kestrix::bars::Bars;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Trading days from 3 January 1994, Monday to Friday.
std::vector<std::int64_t> trading_days(std::size_t n) {
  std::vector<std::int64_t> out;
  std::chrono::sys_days day = std::chrono::year_month_day{std::chrono::year{1994}, std::chrono::January, std::chrono::day{3}};
  while (out.size() < n) {
    const std::chrono::weekday wd{day};
    if (wd != std::chrono::Saturday && wd != std::chrono::Sunday) {
      const std::chrono::year_month_day ymd{day};
      out.push_back(int{ymd.year()} * 10000LL + unsigned{ymd.month()} * 100 + unsigned{ymd.day()});
    }
    day += std::chrono::days{1};
  }
  return out;
}

// A random walk with consistent bars; some stocks trade below 1 (four decimals in NT8).
Bars stock(std::mt19937_64& rng, const std::vector<std::int64_t>& days) {
  const std::size_t n = days.size();
  std::vector<double> o(n), h(n), l(n), c(n);
  std::vector<std::int64_t> v(n);
  std::normal_distribution<double> step(0.0, 0.02);
  std::uniform_real_distribution<double> u(0.0, 0.01);
  double px = std::exp(std::uniform_real_distribution<double>(-2, 8)(rng));
  for (std::size_t i = 0; i < n; ++i) {
    o[i] = px;
    px *= std::exp(step(rng));
    c[i] = px;
    h[i] = std::max(o[i], c[i]) * (1 + u(rng));
    l[i] = std::min(o[i], c[i]) * (1 - u(rng));
    v[i] = static_cast<std::int64_t>(std::uniform_int_distribution<int>(0, 5'000'000)(rng));
  }
  return Bars{days, o, h, l, c, v};
}

Bars last_bar(const Bars& b) {
  const std::size_t i = b.size() - 1;
  return Bars{b.d.slice(i, 1), b.o.slice(i, 1), b.h.slice(i, 1), b.l.slice(i, 1), b.c.slice(i, 1), b.v.slice(i, 1)};
}

std::uintmax_t folder_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(dir)) total += e.file_size();
  return total;
}

// Seconds of one syncfs(2) of the file system that holds dir.
double timed_syncfs(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + dir.string());
  const auto t0 = Clock::now();
  if (::syncfs(fd) != 0) throw std::runtime_error("syncfs failed");
  const double s = seconds_since(t0);
  ::close(fd);
  return s;
}

// Seconds of an fdatasync(2) of every file in dir.
double timed_fdatasync_each(const fs::path& dir) {
  const auto t0 = Clock::now();
  for (const auto& e : fs::directory_iterator(dir)) {
    const int fd = ::open(e.path().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) throw std::runtime_error("cannot sync " + e.path().string());
    ::close(fd);
  }
  return seconds_since(t0);
}

// Seconds to write `bytes` bytes as one file in 1 MiB writes, with an fdatasync at its end when
// synced.
double plain_write(const fs::path& path, std::uintmax_t bytes, bool synced = false) {
  const std::string chunk(1 << 20, 'x');
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  for (std::uintmax_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, chunk.size()));
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("short write");
    left -= n;
  }
  if (synced && ::fdatasync(fd) != 0) throw std::runtime_error("cannot sync " + path.string());
  ::close(fd);
  const double s = seconds_since(t0);
  fs::remove(path);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t stocks = argc > 1 ? std::stoul(argv[1]) : 4000;
  const std::size_t nbars = argc > 2 ? std::stoul(argv[2]) : 7500;
  fs::path root;
  if (argc > 3) {
    root = argv[3];
    fs::create_directories(root);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "kestrix-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    root = tmpl;
  }

  const auto days = trading_days(nbars + 1);
  const std::vector<std::int64_t> history(days.begin(), days.end() - 1);
  std::mt19937_64 rng(1);
  std::vector<Bars> all, today;
  for (std::size_t s = 0; s < stocks; ++s) {
    const Bars full = stock(rng, days);
    all.push_back(Bars{full.d.slice(0, nbars), full.o.slice(0, nbars), full.h.slice(0, nbars),
                       full.l.slice(0, nbars), full.c.slice(0, nbars), full.v.slice(0, nbars)});
    today.push_back(last_bar(full));
  }
  std::vector<std::string> symbols;
  for (std::size_t s = 0; s < stocks; ++s) symbols.push_back(fmt::format("SYM{:05}", s));

  const kestrix::config::CorvToolFormat cv;
  using Writer = std::function<void(const fs::path&, const std::string&, const Bars&, bool)>;
  const std::pair<std::string, Writer> formats[] = {
      {"CSV", [](const fs::path& o, const std::string& s, const Bars& b, bool a) { ascii::write_csv(o, s, b, a); }},
      {"AmiBroker",
       [](const fs::path& o, const std::string& s, const Bars& b, bool a) { ascii::write_amibroker(o, s, b, a); }},
      {"CorvTool",
       [&](const fs::path& o, const std::string& s, const Bars& b, bool a) { ascii::write_corvtool(o, s, b, cv, a); }},
      {"NinjaTrader8",
       [](const fs::path& o, const std::string& s, const Bars& b, bool a) { ascii::write_nt8(o, s, b, a); }},
  };

  fmt::print("{} stocks x {} bars, folder {}\n", stocks, nbars, root.string());
  fmt::print("{:<13} {:>10} {:>9} {:>9} {:>10} {:>13} {:>12} {:>9} {:>11} {:>9} {:>20}\n", "format", "MB", "seconds",
             "MB/s", "plain MB/s", "x plain file", "append ms", "syncfs s", "fdatasync s", "x synced",
             "x synced, unflushed");
  for (const auto& [name, write] : formats) {
    const fs::path out = root / name;
    fs::create_directories(out);
    ::sync();
    auto t0 = Clock::now();
    for (std::size_t s = 0; s < stocks; ++s) write(out, symbols[s], all[s], false);
    const double secs = seconds_since(t0);
    const double syncfs_secs = timed_syncfs(out);
    // The same files written whole again (each replaced), then each one synced.
    t0 = Clock::now();
    for (std::size_t s = 0; s < stocks; ++s) write(out, symbols[s], all[s], false);
    const double again_secs = seconds_since(t0);
    const double fdatasync_secs = timed_fdatasync_each(out);
    const std::uintmax_t bytes = folder_bytes(out);
    t0 = Clock::now();
    for (std::size_t s = 0; s < stocks; ++s) write(out, symbols[s], today[s], true);
    const double append_secs = seconds_since(t0);
    fs::remove_all(out);
    ::sync();
    const double plain = plain_write(root / "plain.bin", bytes);
    ::sync();
    const double plain_synced = plain_write(root / "plain.bin", bytes, true);
    const double mb = static_cast<double>(bytes) / 1e6;
    const double best = std::min(secs + syncfs_secs, again_secs + fdatasync_secs);
    fmt::print("{:<13} {:>10.1f} {:>9.2f} {:>9.1f} {:>10.1f} {:>13.2f} {:>12.1f} {:>9.2f} {:>11.2f} {:>9.2f} {:>20.2f}\n",
               name, mb, secs, mb / secs, mb / plain, secs / plain, append_secs * 1e3, syncfs_secs, fdatasync_secs,
               best / plain_synced, secs / plain_synced);
  }
  if (argc <= 3) fs::remove_all(root);
  return 0;
}
