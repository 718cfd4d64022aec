// A check context over a fresh NSE database in a private data folder, with helpers that store
// bars, days and splits, and write small export trees with the program's own writers.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/exporters/ascii.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/ms_layout.hpp"
#include "kestrix/exporters/nt8.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/util/dates.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"

namespace kestrix::health::testing {

namespace fs = std::filesystem;
namespace ascii = exporters::ascii;
namespace metastock = exporters::metastock;
namespace nt8 = exporters::nt8;
using Json = nlohmann::ordered_json;
using bars::Bars;
using Row = std::pair<std::int64_t, double>;  // date, close
using Rows = std::vector<Row>;
using Stocks = std::vector<std::pair<std::string, Rows>>;  // symbol -> its bars

// Bars whose four prices are the close; volume 1000.
inline Bars bars_of(const Rows& rows) {
  std::vector<std::int64_t> d, v;
  std::vector<double> c;
  for (const auto& [date, close] : rows) {
    d.push_back(date);
    c.push_back(close);
    v.push_back(1000);
  }
  return Bars{d, c, c, c, c, v};
}

// Weekdays from first on, n of them.
inline std::vector<std::int64_t> weekdays_from(std::int64_t first, std::size_t n) {
  std::vector<std::int64_t> out;
  for (std::int64_t d = first; out.size() < n; d = util::add_days(d, 1))
    if (util::weekday(d) < 5) out.push_back(d);
  return out;
}

// Rows on the given days with the given close.
inline Rows flat(const std::vector<std::int64_t>& days, double close) {
  Rows out;
  for (auto d : days) out.emplace_back(d, close);
  return out;
}

class ExportTree : public ::testing::Test {
 protected:
  ExportTree() {
    s.data_dir = tmp.path().string();
    s.start_date = "2025-01-01";
    s.extra_trading_days.clear();
    reopen();
  }

  // A new context over the same data folder (settings changes made since are seen). It only
  // reads, as a health check does; the test's data goes in through the run object w.
  Exchange& reopen(std::optional<std::uint64_t> seed = 7, int sample = SAMPLE) {
    ex.reset();
    if (!w) w = std::make_unique<pipeline::Runner>(s, nullptr, nullptr, nullptr, "NSE");
    ex = std::make_unique<Exchange>(s, "NSE", rep, Json::object(), std::chrono::system_clock::time_point{}, sample,
                                    seed, false, nullptr, clock);
    ex->open();
    return *ex;
  }

  void sql(const std::string& text) {
    char* err = nullptr;
    const int rc = sqlite3_exec(w->store->con(), text.c_str(), nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << text;
  }
  // Raw bars of one stock in one series, and each date marked an ok day.
  void stock(const std::string& sym, const Rows& rows, const std::string& series = "EQ") {
    sql("BEGIN");
    for (const auto& [d, c] : rows) {
      sql(fmt::format("INSERT OR REPLACE INTO bars (symbol, series, date, open, high, low, close, volume) "
                      "VALUES ('{}', '{}', {}, {}, {}, {}, {}, 1000)",
                      sym, series, d, c, c, c, c));
      sql(fmt::format("INSERT OR REPLACE INTO days (date, status, rows) VALUES ({}, 'ok', 1000)", d));
    }
    sql("COMMIT");
  }
  // A stored split or bonus (no subject, so its factor stands as stored).
  void event(const std::string& sym, std::int64_t ex_date, double factor, const char* kind = "split") {
    sql(fmt::format("INSERT INTO corp_actions (symbol, ex_date, kind, factor, subject) VALUES ('{}', {}, '{}', {}, '')",
                    sym, ex_date, kind, factor));
  }

  // The stocks folder of a format, created.
  fs::path dir(const std::string& fmt) {
    const fs::path d = ex->p.export_dir(fmt);
    fs::create_directories(d);
    return d;
  }
  // The stock's file in a text format ("csv", "amibroker", "corvtool"), written anew.
  fs::path text(const std::string& fmt, const std::string& sym, const Rows& rows) {
    const fs::path d = dir(fmt);
    if (fmt == "csv") ascii::write_csv(d, sym, bars_of(rows));
    else if (fmt == "amibroker") ascii::write_amibroker(d, sym, bars_of(rows));
    else ascii::write_corvtool(d, sym, bars_of(rows), s.corvtool);
    if (fmt == "csv") return ascii::csv_path(d, sym);
    if (fmt == "amibroker") return ascii::amibroker_path(d, sym);
    return ascii::corvtool_path(d, sym, s.corvtool);
  }
  // A MetaStock stocks tree written by the MetaStock writer, its folder indexes stored in meta.
  void metastock_tree(const std::vector<std::pair<std::string, Stocks>>& folders) {
    metastock::WriterOptions opt;
    metastock::OrderedMap<std::string> assign;
    std::vector<std::string> symbols;
    for (const auto& [folder, stocks] : folders)
      for (const auto& [sym, rows] : stocks) {
        assign.set(sym, folder);
        symbols.push_back(sym);
      }
    opt.assign = assign;
    opt.index_store = w->_ms_index();
    metastock::MetaStockWriter w(dir("metastock"), symbols, 1000, opt);
    for (const auto& [folder, stocks] : folders)
      for (const auto& [sym, rows] : stocks) w.add(sym, sym + " LTD", bars_of(rows));
    ASSERT_TRUE(w.finish().empty());
  }
  // The NinjaTrader 8 stocks written by the export object, its layout and names stored in meta.
  void nt8_tree(const Stocks& stocks) {
    exporters::ms_layout::Layout layout;
    nt8::NT8Export exp(dir("nt8"), "NSE", std::nullopt, layout);
    std::vector<std::string> symbols;
    for (const auto& [sym, rows] : stocks) symbols.push_back(sym);
    exp.place(symbols, 1000);
    for (const auto& [sym, rows] : stocks) exp.write(sym, bars_of(rows));
    w->store->set_meta("nt8_layout", layout.to_json());
    w->store->set_meta("nt8_names", exp.names_json());
  }
  void append_text(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << bytes;
  }

  // The findings, as "level title".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& f : rep.items()) out.push_back(f.level + " " + f.title);
    return out;
  }

  kestrix::testing::TempDir tmp;
  kestrix::testing::FakeClock clock;
  config::Settings s;
  Report rep;
  std::unique_ptr<pipeline::Runner> w;
  std::unique_ptr<Exchange> ex;
};

}  // namespace kestrix::health::testing
