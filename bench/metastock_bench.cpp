// Writes a whole MetaStock tree in full (default 4,000 stocks of 7,500 bars, about 840 MB)
// and the same number of bytes as one plain file, and prints bars per second and the ratio.
//
// Usage: bench_metastock [stocks [bars [folder]]]   (folder: where to write; default a new
// temporary folder, removed afterwards)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/ms_layout.hpp"

namespace fs = std::filesystem;
namespace ms = kestrix::exporters::metastock;
using kestrix::bars::Bars;

namespace {

// Dates step through months of 28 days, so each one is a valid yyyymmdd value in rising order, at
// 336 bars a year. With n = 7500 the last bar falls on 20170424.
Bars history(std::size_t n) {
  std::vector<std::int64_t> d, v;
  std::vector<double> o, h, l, c;
  std::int64_t y = 1995, m = 1, day = 1;
  for (std::size_t i = 0; i < n; ++i) {
    d.push_back(y * 10000 + m * 100 + day);
    if (++day > 28) {
      day = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
    // The price climbs from 100.00 to 149.95 and starts over every 1,000 bars. The factors below
    // keep each bar consistent: low 0.98x, open x, close 1.01x, high 1.02x.
    const double x = 100.0 + static_cast<double>(i % 1000) * 0.05;
    o.push_back(x);
    h.push_back(x * 1.02);
    l.push_back(x * 0.98);
    c.push_back(x * 1.01);
    v.push_back(static_cast<std::int64_t>(10000 + 7 * i));
  }
  return Bars{d, o, h, l, c, v};
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t stocks = argc > 1 ? std::stoul(argv[1]) : 4000;
  const std::size_t nbars = argc > 2 ? std::stoul(argv[2]) : 7500;
  fs::path dir;
  bool own_dir = false;
  if (argc > 3) {
    dir = argv[3];
    fs::create_directories(dir);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "kestrix-ms-bench-XXXXXX").string();
    // mkdtemp fills in the X's inside tmpl itself, so tmpl holds the real folder name only after
    // this call.
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
    own_dir = true;
  }

  std::vector<std::string> symbols;
  // The zero-padded index keeps symbols unique although the letter repeats every 26; i = 27 gives
  // B00027.
  for (std::size_t i = 0; i < stocks; ++i) symbols.push_back(fmt::format("{}{:05d}", static_cast<char>('A' + i % 26), i));
  // All stocks share this one history, built before the clock starts so that generating it is not
  // timed.
  const Bars bars = history(nbars);

  auto layout = kestrix::exporters::ms_layout::Layout::fresh(symbols, 1000);
  auto placed = layout.place(symbols, 1500);
  ms::WriterOptions opt;
  opt.assign = placed.assign;
  opt.folders = layout.folder_names();

  auto t0 = std::chrono::steady_clock::now();
  {
    // The inner block destroys the writer before t_ms is read, so its cleanup counts as writing
    // time.
    ms::MetaStockWriter w(dir / "MetaStock", symbols, 1000, opt);
    for (const auto& s : symbols) w.add(s, "Stock " + s, bars);
    w.finish(true);
  }
  const double t_ms = seconds_since(t0);

  // Computed, not measured from the tree: 28 bytes per bar plus one extra 28-byte record per
  // stock. The defaults give 4000 * 28 * 7501 = 840,112,000 bytes.
  const std::size_t bytes = stocks * 28 * (nbars + 1);
  const std::string block(28 * (nbars + 1), '\x42');
  t0 = std::chrono::steady_clock::now();
  {
    // Leaving this block closes the stream, so its last buffered bytes are written before t_plain
    // is taken.
    std::ofstream out(dir / "plain.bin", std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < stocks; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const double t_plain = seconds_since(t0);

  const double total_bars = static_cast<double>(stocks) * static_cast<double>(nbars);
  fmt::print("MetaStock full write: {} stocks x {} bars = {:.0f} bars, {:.1f} MB\n", stocks, nbars, total_bars,
             static_cast<double>(bytes) / 1e6);
  fmt::print("  MetaStock tree: {:.3f} s, {:.0f} bars/s\n", t_ms, total_bars / t_ms);
  fmt::print("  one plain file: {:.3f} s, {:.1f} MB/s\n", t_plain, static_cast<double>(bytes) / 1e6 / t_plain);
  fmt::print("  ratio tree / plain file: {:.2f}\n", t_ms / t_plain);

  // A folder named on the command line is kept, with the tree and plain.bin in it.
  if (own_dir) fs::remove_all(dir);
  return 0;
}
