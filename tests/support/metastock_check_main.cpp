// Reads MetaStock folders as a charting program opens them, for checks of exported trees:
//
//   metastock_check FOLDER...
//
// For each folder: MASTER must be there (and EMASTER beside it), every stock that MASTER and
// XMASTER list must have its data file, of the size its header gives, with every record's date
// and close readable, dates rising, and the first and last date that the index lists. Prints
// one line per folder ("ok FOLDER: N stocks" or "error FOLDER: what"); the exit status is 1 when
// any folder has an error, 2 on a wrong command line.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrix/exporters/metastock.hpp"

namespace fs = std::filesystem;
namespace ms = kestrix::exporters::metastock;

namespace {

// What is wrong with one stock's data file; "" when nothing.
std::string data_file_error(const fs::path& folder, const ms::IndexEntry& e) {
  const fs::path file = ms::_data_path(folder, e.fno);
  if (!fs::exists(file)) return file.filename().string() + " of " + e.sym + " is missing";
  if (!ms::_file_ok(file)) return file.filename().string() + " of " + e.sym + " is cut short or inconsistent";
  const auto rows = ms::metastock_tail(file, 70000);
  if (rows.empty()) return file.filename().string() + " of " + e.sym + " holds no bar";
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].date <= rows[i - 1].date) return file.filename().string() + " of " + e.sym + " has dates out of order";
  if (rows.front().date != e.first || rows.back().date != e.last)
    return file.filename().string() + " of " + e.sym + " holds " + std::to_string(rows.front().date) + "-" +
           std::to_string(rows.back().date) + ", the index lists " + std::to_string(e.first) + "-" +
           std::to_string(e.last);
  return "";
}

// What is wrong with one folder; "" when nothing. n is the number of stocks it lists.
std::string folder_error(const fs::path& folder, std::size_t& n) {
  if (!fs::exists(folder / "MASTER")) return "MASTER is missing";
  if (!fs::exists(folder / "EMASTER")) return "EMASTER is missing";
  // An entry EMASTER alone lists is none a charting program opens.
  std::vector<ms::IndexEntry> entries;
  for (const auto& raw : ms::read_raw_entries(folder))
    if (!raw.master.empty() || !raw.xmaster.empty()) entries.push_back(raw.entry);
  n = entries.size();
  for (const auto& e : entries)
    if (std::string why = data_file_error(folder, e); !why.empty()) return why;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: metastock_check FOLDER...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path folder = argv[i];
    std::size_t n = 0;
    std::string why;
    try {
      why = folder_error(folder, n);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (why.empty()) {
      std::printf("ok %s: %zu stocks\n", folder.c_str(), n);
    } else {
      std::printf("error %s: %s\n", folder.c_str(), why.c_str());
      status = 1;
    }
  }
  return status;
}
