// Whole exports run after run: a database of 13 weekdays of small stocks, the exported files as
// bytes by path, and a fresh export of the same database to compare them with.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/exporters/ascii.hpp"
#include "export/export_fixture.hpp"
#include "support/files.hpp"
#include "support/tree_snapshot.hpp"

namespace kestrix::testing::export_runs {

namespace fs = std::filesystem;
namespace ascii = exporters::ascii;
using Files = Tree;
using pipeline::Record;

const std::vector<std::int64_t> DAYS = weekdays(20240101, 20240117);  // 13 weekdays
constexpr std::int64_t BONUS_DAY = 20240108;

// Every file below root, by path relative to it; nothing before the first export.
inline Files snapshot(const fs::path& root) { return snapshot_tree(root); }

// Whether a line of the log holds text; the log itself otherwise, for the failure message.
inline ::testing::AssertionResult logged(const LogLines& log, std::string_view text) {
  if (!log.with(text).empty()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& line : log.lines()) all += line + "\n";
  return ::testing::AssertionFailure() << "not logged: " << text << "\n" << all;
}

// The one exported file whose path ends with `tail`.
inline const std::string& file(const Files& files, std::string_view tail) {
  for (const auto& [path, bytes] : files)
    if (path.ends_with(tail)) return bytes;
  throw std::out_of_range(std::string(tail));
}

inline std::string stock(int i) { return fmt::format("S{:03}", i); }

class ExportRunTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    tick({"metastock", "nt8", "csv", "amibroker", "corvtool"});
  }

  // Day `n` (0-based) of n_stocks stocks; S001 had a 1:1 bonus before BONUS_DAY, and S000
  // a bar with its high below its close on the 13th day (a range fix to note).
  void save_day(pipeline::Runner& r, std::size_t n, int n_stocks) {
    std::vector<bhavcopy::DayRow> rows;
    for (int i = 0; i < n_stocks; ++i) {
      double close = 100 + i + static_cast<double>(n);
      if (i == 1 && DAYS[n] >= BONUS_DAY) close /= 2;
      auto row = bar(stock(i), 0, close);
      if (i == 0 && n == 12) row.high = close - 1;
      rows.push_back(row);
    }
    save(r, DAYS[n], rows);
  }

  std::unique_ptr<pipeline::Runner> first_runs(int n_stocks, std::size_t days = 12) {
    auto r = make_runner();
    for (std::size_t n = 0; n < days; ++n) save_day(*r, n, n_stocks);
    r->store->add_corp_actions({{stock(1), BONUS_DAY, "bonus", 0.5, "Bonus 1:1"}});
    return r;
  }

  // The export folders of a fresh export of r's database into an empty data folder.
  Files fresh_export(std::unique_ptr<pipeline::Runner>& r) {
    const fs::path db = r->p.db_path, rel = fs::relative(db, dir);
    r.reset();
    const fs::path other = dir / "fresh";
    fs::create_directories((other / rel).parent_path());
    fs::copy_file(db, other / rel);
    config::Settings kept = settings;
    settings.data_dir = other.string();
    auto f = make_runner();
    f->export_(true);
    Files out = snapshot(f->p.export_root());
    settings = kept;
    r = make_runner();
    return out;
  }

  // The same, with no format's own folder set (export_dirs): every format in the data folder.
  Files fresh_export_in_data_folder(std::unique_ptr<pipeline::Runner>& r) {
    const auto kept = settings.export_dirs;
    settings.export_dirs = {};
    Files out = fresh_export(r);
    settings.export_dirs = kept;
    return out;
  }

  Files exported(pipeline::Runner& r) {
    Files out = snapshot(r.p.export_root());
    std::erase_if(out, [](const auto& kv) { return kv.first.starts_with("fresh"); });
    return out;
  }
};

}  // namespace kestrix::testing::export_runs
