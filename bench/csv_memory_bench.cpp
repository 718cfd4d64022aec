// Peak memory of reading daily files: the hostile zip of one row of eight million commas
// (8 KB zipped, 8 MB of text) and a real daily file of about 0.5 MB.
//
// Each file is read in a child process of its own, so that the peak resident size belongs to
// that one read; the peak heap (bytes live through operator new) is measured as well.
//
// Usage: bench_csv_memory [file ...]   (default: the two files named above)
#define KESTRIX_HEAP_METER_DEFINE
#include "child_memory.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrix/exchange/bhavcopy.hpp"
#include "kestrix/util/fs.hpp"

namespace fs = std::filesystem;

namespace {

using kestrix::bench::max_rss_kb;
using Figures = kestrix::bench::MemoryFigures;

// Reads the file in a child process of its own.
bool measure(const fs::path& file, Figures& out) {
  const std::string blob = kestrix::util::read_file(file);
  return kestrix::bench::measure_in_child(
      [&]() -> std::size_t {
        try {
          return kestrix::bhavcopy::parse(blob, 20250829).size();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s: %s\n", file.c_str(), e.what());
          return 0;
        }
      },
      out);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) {
    files.push_back(fs::path(KESTRIX_SOURCE_DIR) / "tests/data/hostile/nse_zip_8KB_one_row_8M_commas.zip");
    files.push_back(fs::path(KESTRIX_SOURCE_DIR) /
                    "../shared/realdata/nse_udiff/BhavCopy_NSE_CM_0_0_0_20250829_F_0000.csv");
  }
  fmt::print("{:<48} {:>10} {:>8} {:>14} {:>14}\n", "file", "bytes", "rows", "peak heap", "peak RSS added");
  for (const auto& file : files) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      fmt::print("{:<48} absent, skipped\n", file.filename().string());
      continue;
    }
    Figures f;
    if (!measure(file, f)) {
      fmt::print("{:<48} could not be measured\n", file.filename().string());
      continue;
    }
    fmt::print("{:<48} {:>10} {:>8} {:>11.1f} MB {:>11.1f} MB\n", file.filename().string(), fs::file_size(file), f.rows,
               static_cast<double>(f.heap_peak) / 1e6, static_cast<double>(f.rss_peak_kb - f.rss_before_kb) / 1e3);
  }
  return 0;
}
